// Single-precision matrix products on oneDNN's sgemm, in place of vDSP_mmul / cblas_sgemm, and the
// matrix transpose of vDSP_mtrans. All matrices are row-major and densely packed unless a leading
// dimension is given. oneDNN threads large products with OpenMP; small ones run on the caller's thread.
#pragma once

#include <cstddef>

namespace vdsp {

// C[M x N] = alpha * op(A) * op(B) + beta * C, op(X) = X or its transpose; lda/ldb/ldc are the row
// strides of the matrices as stored. Throws std::runtime_error when oneDNN rejects the arguments.
void sgemm(bool transposeA, bool transposeB, std::size_t M, std::size_t N, std::size_t K, float alpha,
           const float* A, std::size_t lda, const float* B, std::size_t ldb, float beta, float* C, std::size_t ldc);

// C[M x N] = A[M x K] * B[K x N] (vDSP_mmul).
void mmul(const float* A, const float* B, float* C, std::size_t M, std::size_t N, std::size_t K);

// y[M] = A[M x N] * x[N].
void mmulv(const float* A, const float* x, float* y, std::size_t M, std::size_t N);

// out[c * rows + r] = in[r * cols + c] (vDSP_mtrans); in and out must not overlap.
void mtrans(const float* in, float* out, std::size_t rows, std::size_t cols);

} // namespace vdsp
