// Products of a few rows with 8-bit codes (one scale and offset per weight row) on the AMX-BF16 tiles, in fp32
// arithmetic: the codes are read where they are stored and only the sums round. The integer tiles' digits
// (GemmAmxDigits.hpp) run these products first and faster; this form takes the rows longer than theirs.
#pragma once

#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"

#include <cstdint>

namespace coreml::mil::gemm {

// The input rows amxFewProduct takes: at most one tile's columns, and no fewer than 8. Every tile product
// costs the same up to 8 rows, so fewer rows gain nothing on the stored-row kernels, which do less work per
// row. (Measured, the 24-layer 1024 x 4096 stack of int8 rows per output channel: 8 rows 1.1x the stored-row
// kernels on eight threads and 1.3x on one, 12 rows 1.7x and 2.1x, 16 rows 2x; 7 rows even on eight threads
// and 1.15x on one; 4 rows 0.6x.)
inline constexpr std::int64_t kAmxFewMinRows = 8;
inline constexpr std::int64_t kAmxFewRows = 16;

// Whether amxFewProduct takes M rows against w with this kernel set: where amxFloatProductRuns, for
// kAmxFewMinRows to kAmxFewRows rows of 8-bit codes mapped by one scale and offset per row (codes with blocks along the rows or
// lookup tables keep the stored-row kernels).
bool amxFewProductRuns(const KernelSet& ks, const PackedWeight& w, std::int64_t M);

// y[M, w.N] = act(bias (zero when null) + x[M, w.K] · wᵀ), written whole, on the calling thread and the pool.
// Every output sums its products in one order whatever the thread count. Returns false, with y partly
// written, when an input is not finite or an offset is not whole or leaves a code less it past ±256 (the
// tiles cannot take those exactly): the caller then runs another kernel over the whole product.
bool amxFewProduct(const float* x, std::int64_t M, const PackedWeight& w, const float* bias, Activation act,
                   float* y);

} // namespace coreml::mil::gemm
