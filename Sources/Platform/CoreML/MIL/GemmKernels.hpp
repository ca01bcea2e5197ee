// The per-instruction-set pieces of weightProduct (Gemm.cpp drives them): widening a run of one weight row to
// fp32, and a block of dot products of up to `maxRows` input rows with kNR widened weight rows.
#pragma once

#include "Platform/CoreML/MIL/PackedWeight.hpp"

#include <cstdint>

namespace coreml::mil::gemm {

inline constexpr int kNR = 2;       // weight rows per dot block
inline constexpr int kAlign = 16;   // dot lengths are multiples of this

struct KernelSet {
    int maxRows;
    // out[0, count) = row n, elements [k0, k0 + count), as fp32.
    void (*widen)(const PackedWeight& w, std::int64_t n, std::int64_t k0, std::int64_t count, float* out);
    // y[m * ldy + j] += Σk x[m * ldx + k] · w[j * ldw + k] for m < rows, j < cols (<= kNR), k < length
    // (a multiple of kAlign).
    void (*dot)(const float* x, std::int64_t ldx, int rows, const float* w, std::int64_t ldw, int cols,
                std::int64_t length, float* y, std::int64_t ldy);
    // Integer products: out[m * ldo + j] = Σk u[m * ldu + k] · q[j * ldq + k] (u unsigned, q signed) for
    // m < rows, j < cols (<= kNR), k < length (a multiple of byteStep).
    int byteStep;
    void (*dotBytes)(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* q, std::int64_t ldq, int cols,
                     std::int64_t length, std::int32_t* out, std::int64_t ldo);
    // The largest |x[k]| for k < count, NaNs passed over.
    float (*absMax)(const float* x, std::int64_t count);
    // out[k] = p + 128 with p = x[k] · inv clamped to ±127 and rounded to nearest even, for k < count; returns Σ p.
    std::int32_t (*quantize)(const float* x, std::int64_t count, float inv, std::uint8_t* out);
};

// The scalar input quantisation (the AVX2 set uses it too).
float scalarAbsMax(const float* x, std::int64_t count);
std::int32_t scalarQuantize(const float* x, std::int64_t count, float inv, std::uint8_t* out);

const KernelSet& scalarKernels();
const KernelSet& avx2Kernels();
const KernelSet& avx512Kernels();

} // namespace coreml::mil::gemm
