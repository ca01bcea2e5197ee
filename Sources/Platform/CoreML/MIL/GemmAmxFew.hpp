// Products of a few rows with 8-bit codes (one scale and offset per weight row) on the AMX-BF16 tiles, in fp32
// arithmetic: the codes are read where they are stored and only the sums round.
#pragma once

#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"

#include <cstdint>

namespace coreml::mil::gemm {

// Most input rows amxFewProduct takes (one tile's columns).
inline constexpr std::int64_t kAmxFewRows = 16;

// Whether amxFewProduct takes M rows against w with this kernel set: where amxFloatProductRuns, for up to
// kAmxFewRows rows of 8-bit codes mapped by one scale and offset per row (codes with blocks along the rows or
// lookup tables keep the stored-row kernels).
bool amxFewProductRuns(const KernelSet& ks, const PackedWeight& w, std::int64_t M);

// y[M, w.N] = act(bias (zero when null) + x[M, w.K] · wᵀ), written whole, on the calling thread and the pool.
// Every output sums its products in one order whatever the thread count. Returns false, with y partly
// written, when an input is not finite or an offset is not a whole code (the tiles cannot take those
// exactly): the caller then runs another kernel over the whole product.
bool amxFewProduct(const float* x, std::int64_t M, const PackedWeight& w, const float* bias, Activation act,
                   float* y);

} // namespace coreml::mil::gemm
