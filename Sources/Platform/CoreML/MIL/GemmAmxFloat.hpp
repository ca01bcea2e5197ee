// The float product of many rows on AMX-BF16 tiles: inputs and weights split exactly into bf16 parts as they
// are packed, so that every product the tiles form is exact and only the fp32 sums round.
#pragma once

#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"

#include <cstdint>

namespace coreml::mil::gemm {

// AMX-BF16 in the CPU (with the AVX-512 instructions the packing uses), and the tile state granted to this
// process.
bool amxFloatsUsable();

// Whether amxFloatProduct runs with this kernel set: the AVX-512 one on a CPU where amxFloatsUsable, not
// narrowed by ONDREL_GEMM_KERNELS ("avx512" keeps the blocked kernel). It takes every weight form.
bool amxFloatProductRuns(const KernelSet& ks);

// y[M, w.N] = act(bias (zero when null) + x[M, w.K] · wᵀ), written whole, on the calling thread and the pool.
// Every output sums its products in one order whatever the thread count. Returns false, with y partly
// written, when an input or a weight is not finite (the tiles cannot take those): the caller then runs
// another kernel over the whole product.
bool amxFloatProduct(const float* x, std::int64_t M, const PackedWeight& w, const float* bias, Activation act,
                     float* y);

} // namespace coreml::mil::gemm
