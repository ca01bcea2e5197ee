#include "Platform/CoreML/MIL/Gemm.hpp"

#include "Platform/CoreML/MLModelError.hpp"

#include <algorithm>
#include <dnnl.h>

namespace coreml::mil {

void sgemm(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
           const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc) {
    if (M == 0 || N == 0) return;
    if (K == 0) {
        for (std::int64_t m = 0; m < M; ++m)
            for (std::int64_t n = 0; n < N; ++n) C[m * ldc + n] = beta == 0.0f ? 0.0f : beta * C[m * ldc + n];
        return;
    }
    const dnnl_status_t st = dnnl_sgemm(transA ? 'T' : 'N', transB ? 'T' : 'N', M, N, K, 1.0f, A, std::max<std::int64_t>(lda, 1),
                                        B, std::max<std::int64_t>(ldb, 1), beta, C, std::max<std::int64_t>(ldc, 1));
    if (st != dnnl_success)
        throw MLModelError(MLModelError::Kind::predictionFailed, "matrix product failed (oneDNN status " + std::to_string(st) + ")");
}

} // namespace coreml::mil
