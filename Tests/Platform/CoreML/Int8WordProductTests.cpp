// The AVX2 word products (16-bit input codes against the panels' 8-bit codes) against plain scalar forms, bit for bit.
#include "Platform/CoreML/MIL/Int8WordProducts.hpp"
#include "Int8Panels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

using namespace coreml::mil::gemm;

namespace word_products {

bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

// The contract of avx2PanelWords written plainly: each run's sum in 64-bit integers, made fp32 and added in order.
std::vector<float> referenceWords(const std::vector<std::int16_t>& u, std::int64_t ldu, int rows, std::int64_t K,
                                  const std::vector<std::int8_t>& panels, std::int64_t depth, std::int64_t count) {
    std::vector<float> out(static_cast<std::size_t>(count * rows * 64));
    for (std::int64_t p = 0; p < count; ++p)
        for (int m = 0; m < rows; ++m)
            for (std::int64_t j = 0; j < 64; ++j) {
                float sum = 0.0f;
                for (std::int64_t k0 = 0; k0 < K; k0 += kWordRun) {
                    std::int64_t run = 0;
                    for (std::int64_t k = k0; k < std::min(K, k0 + kWordRun); ++k)
                        run += std::int64_t{u[static_cast<std::size_t>(m * ldu + k)]} *
                               panels[static_cast<std::size_t>(p * depth * 64 + (k / 4) * 256 + j * 4 + k % 4)];
                    sum += static_cast<float>(run);
                }
                out[static_cast<std::size_t>((p * rows + m) * 64 + j)] = sum;
            }
    return out;
}

} // namespace word_products

using word_products::hasAvx2;
using word_products::referenceWords;

// Depths that end inside a quad, at a run's end and past it (several runs, the last short), 1 to 17 rows (every
// grouping of the columns, and blocks of rows), code rows further apart than the panels are deep, runs of panels;
// codes at the extremes (every product 32767 · -128 in one column) so that a run's sums reach the edge of 32 bits.
TEST(Int8WordProducts, PanelWordsGiveTheScalarBits) {
    if (!hasAvx2()) GTEST_SKIP() << "no AVX2 here";
    for (const std::int64_t K : {1, 3, 5, 64, 67, 511, 512, 1029, 1600}) {
        const std::int64_t depth = (K + 63) / 64 * 64, count = K < 100 ? 3 : 2, ldu = depth + 24;
        const std::vector<std::int8_t> panels =
            testCodePanels(K, depth, count, [](std::int64_t j, std::int64_t) { return j == 5; });
        for (int rows = 1; rows <= 17; ++rows) {
            SCOPED_TRACE("depth " + std::to_string(K) + ", rows " + std::to_string(rows));
            std::vector<std::int16_t> u(static_cast<std::size_t>(rows * ldu), 0);
            for (int m = 0; m < rows; ++m)
                for (std::int64_t k = 0; k < K; ++k)
                    u[static_cast<std::size_t>(m * ldu + k)] =
                        static_cast<std::int16_t>(m % 3 == 0 ? 32767 : (m * 17 + k * 29) % 65535 - 32767);
            std::vector<float> got(static_cast<std::size_t>(count * rows * 64), -1.0f);
            avx2PanelWords(u.data(), ldu, rows, K, panels.data(), depth, count, got.data());
            const std::vector<float> want = referenceWords(u, ldu, rows, K, panels, depth, count);
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(word_products::sameBits(got[i], want[i])) << "element " << i;
        }
    }
}

// Each row to its own scale, rounded to nearest even after the clamp, the codes past K zero, the code sums; rows of
// zeros give zero codes and scale; a row holding NaN or an infinity is refused (its codes would say nothing of it).
TEST(Int8WordProducts, QuantizeWordsMatchesTheScalarRounding) {
    if (!hasAvx2()) GTEST_SKIP() << "no AVX2 here";
    for (const std::int64_t K : {1, 7, 16, 33, 130}) {
        const std::int64_t depth = (K + 63) / 64 * 64, ldx = K + 3, ldc = depth + 8;
        for (const int rows : {1, 4, 7}) {
            SCOPED_TRACE("depth " + std::to_string(K) + ", rows " + std::to_string(rows));
            std::vector<float> x(static_cast<std::size_t>(rows * ldx), NAN); // NaN between the rows: never read
            for (int m = 0; m < rows; ++m)
                for (std::int64_t k = 0; k < K; ++k)
                    x[static_cast<std::size_t>(m * ldx + k)] =
                        m == 1 ? 0.0f : static_cast<float>((m * 13 + k * 7) % 23 - 11) * 0.37f * static_cast<float>(m + 1);
            std::vector<std::int16_t> codes(static_cast<std::size_t>(rows * ldc), 99);
            std::vector<float> scales(static_cast<std::size_t>(rows));
            std::vector<std::int32_t> sums(static_cast<std::size_t>(rows));
            ASSERT_TRUE(avx2QuantizeWords(x.data(), ldx, rows, K, depth, codes.data(), ldc, scales.data(), sums.data()));
            for (int m = 0; m < rows; ++m) {
                float amax = 0.0f;
                for (std::int64_t k = 0; k < K; ++k) amax = std::max(amax, std::fabs(x[static_cast<std::size_t>(m * ldx + k)]));
                const float inv = amax > 0.0f ? kWordCodeMax / amax : 0.0f;
                ASSERT_TRUE(word_products::sameBits(scales[static_cast<std::size_t>(m)], amax / kWordCodeMax)) << "row " << m;
                std::int32_t sum = 0;
                for (std::int64_t k = 0; k < depth; ++k) {
                    const float v = k < K ? x[static_cast<std::size_t>(m * ldx + k)] * inv : 0.0f;
                    const auto want = static_cast<std::int16_t>(std::nearbyint(std::clamp(v, -kWordCodeMax, kWordCodeMax)));
                    ASSERT_EQ(codes[static_cast<std::size_t>(m * ldc + k)], want) << "row " << m << ", k " << k;
                    sum += want;
                }
                ASSERT_EQ(sums[static_cast<std::size_t>(m)], sum) << "row " << m;
                if (m == 1) {
                    ASSERT_EQ(scales[1], 0.0f);
                }
            }
            for (const float odd : {NAN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
                std::vector<float> bad = x;
                bad[static_cast<std::size_t>((rows - 1) * ldx + K / 2)] = odd;
                EXPECT_FALSE(avx2QuantizeWords(bad.data(), ldx, rows, K, depth, codes.data(), ldc, scales.data(), sums.data()));
            }
        }
    }
}
