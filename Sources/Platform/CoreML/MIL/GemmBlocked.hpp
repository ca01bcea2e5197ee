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

// Input rows packed once for all the blocks of a product (several threads share them): `data` holds
// packedInputSize(rows, K) floats.
struct PackedInputs {
    const float* data;
    std::int64_t rows;
};

// The rows one packed input panel holds: blocks over PackedInputs start on a multiple of it.
inline constexpr std::int64_t kInputPanelRows = 14;

std::int64_t packedInputSize(std::int64_t M, std::int64_t K);

// Packs the input panels [p0, p1) (kInputPanelRows rows each) of x[M, K] into `packed`.
void packInputPanels(const float* x, std::int64_t M, std::int64_t K, std::int64_t p0, std::int64_t p1, float* packed);

// Rows [m0, m0 + rows) and columns [n0, n0 + cols) of y[M, w.N] = act(bias (zero when null) + x[M, w.K] · wᵀ),
// written whole, x read from `inputs` when given (else packed here). Every output sums its products in the
// same order wherever the block around it starts, so a product cut into blocks gives the same bits as the whole.
void blockedProduct(const KernelSet& ks, const float* x, const PackedInputs* inputs, const PackedWeight& w,
                    std::int64_t m0, std::int64_t rows, std::int64_t n0, std::int64_t cols, const float* bias,
                    Activation act, float* y);

// The columns a columnsProduct call takes at most.
inline constexpr std::int64_t kMostColumns = 512;

// Rows [m0, m0 + rows) of y[a.rows, cols] (rows ldy apart) = act(rowBias[m] (zero when null) + a · b), where a
// (a.rows x K) comes in packed input panels (packInputPanels over all of its rows; m0 on a panel's first row) and b
// is K x cols, rows ldb apart, read where it lies; cols is at most kMostColumns. Each output sums its products in k
// order, up to 256 at a time, and adds each such sum to its row's bias (the first) or to what the output holds, so
// it has the same bits whichever block of rows and columns holds it. (A convolution's weight times its input
// channels, position by position, without transposing either.)
void columnsProduct(const PackedInputs& a, std::int64_t m0, std::int64_t rows, std::int64_t K, const float* b, std::int64_t ldb,
                    std::int64_t cols, const float* rowBias, Activation act, float* y, std::int64_t ldy);

// What a product of two values adds to its outputs once they are whole: out = (values + product) · factor, each
// step rounded as an add and a mul op round it (values null: nothing added; a factor of 1: no multiplication).
struct ProductSum {
    const float* values = nullptr;
    std::int64_t ld = 0; // between rows of values
    float factor = 1.0f;
};

// C[M, N] (rows ldc apart) = A[M, K] (rows lda apart) · B, where B(k, n) = B[k * ldb + n], or B[n * ldb + k] when
// transB, then `sum` applied; K > 0. Packs both operands into the calling thread's buffers and runs blockedProduct's
// register-blocked kernel over them (AVX-512 only: see blockedProductRuns).
void valueProduct(bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
                  const float* B, std::int64_t ldb, float* C, std::int64_t ldc, const ProductSum& sum = {});

// Whether bf16ValueProduct runs here: AVX-512 with BF16.
bool bf16ValueProductRuns();

// valueProduct with A and B rounded to bf16 (8 bits of significand: each value off by at most 2^-9 of itself,
// ~0.2 % relative RMS on an attention-sized product), the products summed in floats (AVX-512 BF16's dot products of
// pairs), then `sum` applied; twice the pace of the float kernel. NaNs and infinities pass through as in floats.
void bf16ValueProduct(bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
                      const float* B, std::int64_t ldb, float* C, std::int64_t ldc, const ProductSum& sum = {});

// How many bf16 values bf16Panels writes for a K x N operand.
std::int64_t bf16PanelsSize(std::int64_t N, std::int64_t K);

// B (K x N, read as bf16ValueProduct reads it) rounded to bf16 into the panels its kernel reads, at `panels`: what
// bf16ValueProduct makes of B at every call, made once for an operand that stays the same.
void bf16Panels(bool transB, std::int64_t N, std::int64_t K, const float* B, std::int64_t ldb, std::uint16_t* panels);

// The second product of a pair: X (M x K, rows ldx apart) times Y (K x N, read as bf16ValueProduct reads B, or
// given by its bf16Panels when `panels` is set).
struct Bf16Addend {
    std::int64_t K = 0;
    const float* X = nullptr;
    std::int64_t ldx = 0;
    bool transY = false;
    const float* Y = nullptr;
    std::int64_t ldy = 0;
    const std::uint16_t* panels = nullptr;
};

// C[M, N] = (X · Y + A · B) · factor (a factor of 1: not multiplied): the bits of bf16ValueProduct of X and Y into C
// followed by bf16ValueProduct of A and B with C as its sum, but each block of outputs takes both products while it
// is in cache (the first product is never written whole and read back), and X is rounded once when it is A.
void bf16ValueProductPair(bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
                          const float* B, std::int64_t ldb, const Bf16Addend& addend, float* C, std::int64_t ldc, float factor);

} // namespace coreml::mil::gemm
