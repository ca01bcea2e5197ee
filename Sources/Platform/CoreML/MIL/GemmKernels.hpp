// The per-instruction-set pieces of weightProduct (Gemm.cpp drives them): widening a run of one weight row to
// fp32, and a block of dot products of up to `maxRows` input rows with kNR widened weight rows.
#pragma once

#include "Platform/CoreML/MIL/PackedWeight.hpp"

#include <cstdint>

namespace coreml::mil::gemm {

inline constexpr int kNR = 2;       // weight rows per dot block
inline constexpr int kAlign = 16;   // dot lengths are multiples of this
// The low digit's steps per step of the high one when an input is quantised to two 8-bit digits.
inline constexpr float kDigitBase = 254.0f;
// Elements of K a panel kernel's call sums before adding to the outputs (its piece of the panel, 128 KiB of fp32
// at 64 columns, stays in L2 for the input rows' blocks after the first).
inline constexpr std::int64_t kPanelRun = 512;

struct KernelSet {
    int maxRows;
    // out[0, count) = row n, elements [k0, k0 + count), as fp32.
    void (*widen)(const PackedWeight& w, std::int64_t n, std::int64_t k0, std::int64_t count, float* out);
    // y[m * ldy + j] += Σk x[m * ldx + k] · w[j * ldw + k] for m < rows, j < cols (<= kNR), k < length
    // (a multiple of kAlign).
    void (*dot)(const float* x, std::int64_t ldx, int rows, const float* w, std::int64_t ldw, int cols,
                std::int64_t length, float* y, std::int64_t ldy);
    // As `dot`, with weight rows n0 + j (j < cols <= storedCols) at elements [k0, k0 + length) (length a multiple
    // of kAlign, within K) read where they are stored and converted in registers, for the weights `readsStored`
    // accepts; null where the set has none.
    void (*dotStored)(const float* x, std::int64_t ldx, int rows, const PackedWeight& w, std::int64_t n0, int cols,
                      std::int64_t k0, std::int64_t length, float* y, std::int64_t ldy);
    // Integer products: out[m * ldo + j] = Σk u[m * ldu + k] · q[j * ldq + k] (u unsigned, q signed) for
    // m < rows, j < cols (<= kNR), k < length (a multiple of byteStep).
    int byteStep;
    void (*dotBytes)(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* q, std::int64_t ldq, int cols,
                     std::int64_t length, std::int32_t* out, std::int64_t ldo);
    // One row of integer products made floats again: y[j] = bias[j] (0 when null) + scale[j] · a · (p[j] - 128 ·
    // codeSum[j] - offset[j] · sum) for j < count, rounded as written (no fused steps) in every set.
    void (*rescale)(const std::int32_t* p, std::int64_t count, const float* scale, const float* offset, const std::int32_t* codeSum,
                    const float* bias, float a, float sum, float* y);
    // The largest |x[k]| for k < count, NaNs passed over.
    float (*absMax)(const float* x, std::int64_t count);
    // out[k] = p + 128 with p = x[k] · inv clamped to ±127 and rounded to nearest even, for k < count; returns Σ p.
    std::int32_t (*quantize)(const float* x, std::int64_t count, float inv, std::uint8_t* out);
    // Two 8-bit digits of each input, for products that need more than 8 bits of it: with c = x[k] · inv clamped
    // to ±127, p = c rounded to nearest even and d = (c - p) · kDigitBase rounded the same way (|d| <= 127),
    // hi[k] = p + 128 and lo[k] = d + 128, so that x ≈ (p + d / kDigitBase) / inv; Σ p into sums[0], Σ d into sums[1].
    void (*quantizeDigits)(const float* x, std::int64_t count, float inv, std::uint8_t* hi, std::uint8_t* lo,
                           std::int32_t* sums);
    // Most weight rows one dotStored call takes.
    int storedCols = kNR;
    // Small fp32 products (attention heads), without a library call's set-up: C[m * ldc + n] = Σk A[m * lda + k] ·
    // B(k, n) for m < M, n < N, k < K, with B(k, n) = B[k * ldb + n], or B[n * ldb + k] when transB. Null where
    // the set has none.
    void (*smallProduct)(bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
                         const float* B, std::int64_t ldb, float* C, std::int64_t ldc) = nullptr;
    // A panel's products of `rows` rows in two digits made floats in one pass: row i's high digit's products at
    // p + i · 64 and its low digit's at p + (rows + i) · 64 (their a and sum at a[i], sum[i] and a[rows + i],
    // sum[rows + i]); y[i · ldy + j] for j < count (<= 64) is rescale of the high digit over bias, then rescale of
    // the low digit over that, then the relu when `relu`, then residual[i · ldr + j] + factor · y when `residual`
    // is not null: the operations of those calls in their order, so the same bits. Null where the set has none.
    void (*rescaleDigits)(const std::int32_t* p, int rows, std::int64_t count, const float* scale, const float* offset,
                          const std::int32_t* codeSum, const float* bias, const float* a, const std::int32_t* sum, bool relu,
                          const float* residual, std::int64_t ldr, float factor, float* y, std::int64_t ldy) = nullptr;
    // Few-row products over column panel p of w (fp32Panels, fp16Panels): y[m * ldy + j] += Σk x[m * ldx + k] ·
    // w(p · kPanelColumns + j, k) for m < rows (any number), the panel's columns j below N, k < K. Each output is
    // summed in k's order from zero over runs of kPanelRun elements, each run's sum then added to y: the same
    // bits for a row whatever rows come with it. Null where the set has none.
    void (*dotPanels)(const float* x, std::int64_t ldx, std::int64_t rows, const PackedWeight& w, std::int64_t p, float* y,
                      std::int64_t ldy) = nullptr;
};

// Weights that dotStored reads: fp32 rows (whole floats apart), fp16 rows, and 8-bit codes with one scale and
// offset per row (applied once per output rather than per element).
inline bool readsStored(const PackedWeight& w) {
    return (w.form == PackedWeight::Form::fp32 && w.rowBytes % 4 == 0) || w.form == PackedWeight::Form::fp16 ||
           (w.form == PackedWeight::Form::codes8 && w.map == PackedWeight::Map::affine && w.blocksK == 1 && w.blockK >= w.K);
}

// The scalar input quantisation (the AVX2 set uses it too).
float scalarAbsMax(const float* x, std::int64_t count);
std::int32_t scalarQuantize(const float* x, std::int64_t count, float inv, std::uint8_t* out);
void scalarQuantizeDigits(const float* x, std::int64_t count, float inv, std::uint8_t* hi, std::uint8_t* lo,
                          std::int32_t* sums);
void scalarRescale(const std::int32_t* p, std::int64_t count, const float* scale, const float* offset, const std::int32_t* codeSum,
                   const float* bias, float a, float sum, float* y);

const KernelSet& scalarKernels();
const KernelSet& avx2Kernels();
const KernelSet& avx512Kernels();

} // namespace coreml::mil::gemm
