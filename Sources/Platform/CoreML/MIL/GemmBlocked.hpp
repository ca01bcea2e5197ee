// The AVX-512 float product of many rows: blocks of the input rows and of the weight rows (widened on the
// way) repacked into small per-thread buffers that a register-blocked kernel reads from cache.
#pragma once

#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"

#include <cstdint>

namespace coreml::mil::gemm {

// Whether blockedProduct runs with this kernel set (the AVX-512 one).
bool blockedProductRuns(const KernelSet& ks);

// Rows [m0, m0 + rows) and columns [n0, n0 + cols) of y[M, w.N] = act(bias (zero when null) + x[M, w.K] ·
// wᵀ), written whole. Every output sums its products in the same order wherever the block around it starts,
// so a product cut into blocks gives the same bits as the whole.
void blockedProduct(const KernelSet& ks, const float* x, const PackedWeight& w, std::int64_t m0,
                    std::int64_t rows, std::int64_t n0, std::int64_t cols, const float* bias, Activation act,
                    float* y);

} // namespace coreml::mil::gemm
