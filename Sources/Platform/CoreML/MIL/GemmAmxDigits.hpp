// Products of a few fp32 rows with 8-bit codes (one scale and whole offset per weight row) on the AMX-INT8 tiles,
// with the meaning of fp32 arithmetic: the codes are the tiles' operand as stored, the inputs are cut into
// 7-bit integer digits, every tile sum is an exact integer and each output is rounded once.
#pragma once

#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"

#include <cstdint>

namespace coreml::mil::gemm {

// The input rows amxDigitsProduct takes. Measured on the 24-layer 1024 x 4096 stack of int8 rows per output
// channel against the stored-row kernels (up to 7 rows) and the bf16 parts (8 to 16): on eight threads 2 rows
// 1.1x, 4 rows 1.15x, 7 rows 1.15x, 8 rows 1.25x, 12 rows 1.3x, 16 rows 1.4x; on one 2 rows even, 4 rows 1.1x,
// 7 rows 1.4x, 8 rows 1.1x, 16 rows 1.2x; uint8 rows with offsets alike or better. One row stays with the
// stored-row kernels: even on eight threads, 10% slower on one.
inline constexpr std::int64_t kAmxDigitsMinRows = 2;
inline constexpr std::int64_t kAmxDigitsRows = 16;

// Whether amxDigitsProduct takes M rows against w with this kernel set: the AVX-512 set (not forced to it by
// ONDREL_GEMM_KERNELS) on a CPU with AMX-INT8 that lets this process use the tiles, for kAmxDigitsMinRows to
// kAmxDigitsRows rows of 8-bit codes mapped by one scale and offset per row, at most 65536 long (codes with
// blocks along the rows or lookup tables keep the other kernels).
bool amxDigitsProductRuns(const KernelSet& ks, const PackedWeight& w, std::int64_t M);

// y[M, w.N] = act(bias (zero when null) + x[M, w.K] · wᵀ), written whole, on the calling thread and the pool.
// Every output is the same bits whatever the thread count. Returns false (y untouched when an input is the
// cause, partly written when an offset is) when an input is not finite or an offset is not a whole number:
// the caller then runs another kernel over the whole product.
bool amxDigitsProduct(const float* x, std::int64_t M, const PackedWeight& w, const float* bias, Activation act,
                      float* y);

} // namespace coreml::mil::gemm
