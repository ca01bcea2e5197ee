// Row-major single-precision matrix product C = A·B (+ beta·C) through oneDNN's dnnl_sgemm.
#pragma once

#include <cstdint>

namespace coreml::mil {

// A is M×K (or K×M when transA), B is K×N (or N×K when transB); leading dimensions in elements.
void sgemm(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
           const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc);

} // namespace coreml::mil
