/*
 * Implements the row-major products on oneDNN's sgemm and a cache-blocked transpose. mmul and
 * mmulv are sgemm calls with dense strides; mmulv treats x and y as one-column matrices.
 */
#include "Platform/Accelerate/Matrix.hpp"

#include <dnnl.h>

#include <stdexcept>
#include <string>

namespace vdsp {

void sgemm(bool transposeA, bool transposeB, std::size_t M, std::size_t N, std::size_t K, float alpha,
           const float* A, std::size_t lda, const float* B, std::size_t ldb, float beta, float* C, std::size_t ldc) {
    // Empty outputs return before oneDNN sees them. With K = 0 the product is empty, so C only
    // gets the beta scaling, and beta = 0 writes zeros without reading C, so stale NaNs in C do
    // not survive.
    if (M == 0 || N == 0) return;
    if (K == 0) {
        for (std::size_t i = 0; i < M; ++i)
            for (std::size_t j = 0; j < N; ++j) C[i * ldc + j] = beta == 0.0f ? 0.0f : beta * C[i * ldc + j];
        return;
    }
    const dnnl_status_t status =
        dnnl_sgemm(transposeA ? 'T' : 'N', transposeB ? 'T' : 'N', static_cast<dnnl_dim_t>(M),
                   static_cast<dnnl_dim_t>(N), static_cast<dnnl_dim_t>(K), alpha, A, static_cast<dnnl_dim_t>(lda), B,
                   static_cast<dnnl_dim_t>(ldb), beta, C, static_cast<dnnl_dim_t>(ldc));
    if (status != dnnl_success) throw std::runtime_error("sgemm failed with oneDNN status " + std::to_string(status));
}

void mmul(const float* A, const float* B, float* C, std::size_t M, std::size_t N, std::size_t K) {
    sgemm(false, false, M, N, K, 1.0f, A, K, B, N, 0.0f, C, N);
}

void mmulv(const float* A, const float* x, float* y, std::size_t M, std::size_t N) {
    sgemm(false, false, M, 1, N, 1.0f, A, N, x, 1, 0.0f, y, 1);
}

void mtrans(const float* in, float* out, std::size_t rows, std::size_t cols) {
    // 32 x 32 tiles keep both the rows being read and the columns being written in cache; the
    // inner bounds handle edge tiles that are not full.
    constexpr std::size_t block = 32;
    for (std::size_t r0 = 0; r0 < rows; r0 += block)
        for (std::size_t c0 = 0; c0 < cols; c0 += block)
            for (std::size_t r = r0; r < rows && r < r0 + block; ++r)
                for (std::size_t c = c0; c < cols && c < c0 + block; ++c) out[c * rows + r] = in[r * cols + c];
}

} // namespace vdsp
