// Few-row products over the 64-column panels of integer codes (Int8Matmul::panels) on CPUs without VNNI: each input
// row quantised once to 16-bit codes, multiplied by the panels' codes widened to 16 bits in registers, pairs of
// products summed into 32 bits (one instruction makes sixteen products). One 16-bit code holds an input as closely
// as the two 8-bit digits of the VNNI kernels, at half their products, and twice the products of fp32 arithmetic
// an instruction.
#pragma once

#include <cstdint>

namespace coreml::mil::gemm {

// Largest magnitude of a 16-bit input code.
inline constexpr float kWordCodeMax = 32767.0f;
// Inputs whose products are summed exactly in 32 bits before the sum is added to its output as fp32: with codes of
// at most 32767 and weight codes of at most 128 in magnitude, the sum of 512 products stays below 2^31.
inline constexpr std::int64_t kWordRun = 512;

// Rows m < rows of x (ldx apart, K long) as 16-bit codes: with a = max |x[m, k]| / kWordCodeMax (0 for a row of
// zeros), codes[m * ldc + k] = x / a rounded to nearest even (0 where a is 0) for k < K and 0 for K <= k < depth;
// scales[m] = a and sums[m] = Σk codes. Returns false, leaving the outputs unspecified, when a row holds a value
// that is not finite (its codes would say nothing of it). Needs AVX2.
bool avx2QuantizeWords(const float* x, std::int64_t ldx, int rows, std::int64_t K, std::int64_t depth, std::int16_t* codes,
                       std::int64_t ldc, float* scales, std::int32_t* sums);

// out[(p * rows + m) * 64 + j] = Σ over runs of kWordRun inputs, in k's order from 0.0f, of the run's exact integer
// sum Σk u[m * ldu + k] · code(p, j, k) made fp32, for panels p < count (panel p at panels + p * depth * 64, its code
// (j, k) at (k / 4) * 256 + j * 4 + k % 4), rows m < rows (any number), columns j < 64 and k < K (at most depth);
// the codes u[m * ldu + k] for K <= k < K rounded up to 4 must be zero. |u| <= 32767. Needs AVX2.
void avx2PanelWords(const std::int16_t* u, std::int64_t ldu, int rows, std::int64_t K, const std::int8_t* panels,
                    std::int64_t depth, std::int64_t count, float* out);

} // namespace coreml::mil::gemm
