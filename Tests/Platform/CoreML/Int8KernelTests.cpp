// The integer products of input rows with a weight's 64-column panels, one row, few rows and blocks of many: every kernel
// set the CPU runs (forced through ONDREL_GEMM_KERNELS) makes exactly the integers of a plain sum over the codes.
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Int8Panels.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/Foundation/Environment.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

using namespace coreml::mil::gemm;

TEST(Int8Kernels, EverySetMakesThePlainSumsOfTheCodes) {
    // Codes and inputs reach both ends of their ranges side by side (a saturating byte product would clip
    // those pairs); depths of one step, of several, and longer than a kernel's run without filling its last
    // one, each with its own run of panels; every row count to 17 (each grouping of rows a kernel makes, 2: one
    // row's two digits, 14: a 7-row product's, the tiles' 16) and more up to the most a call takes (a block
    // kernel's blocks may be longer than the other kernels' calls).
    struct Case {
        int rows;
        std::int64_t depth, count;
    };
    std::vector<Case> cases;
    for (const auto& [depth, count] : {std::pair<std::int64_t, std::int64_t>{64, 1}, {192, 2}, {1088, 3}})
        for (const int rows : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23, 30, kPanelMaxRows, 45,
                               kBlockMaxRows})
            cases.push_back({rows, depth, count});
    const std::pair<const char*, Int8Kernels> sets[] = {{"scalar", Int8Kernels::scalar},
                                                        {"avx2", Int8Kernels::avx2},
                                                        {"avxvnni", Int8Kernels::avxVnni},
                                                        {"avx512", Int8Kernels::vnni},
                                                        {"amx", Int8Kernels::amx}};
    for (const Case& c : cases) {
        const std::int64_t N = c.count * 64, ldu = c.depth + 64; // input rows further apart than the depth
        std::vector<std::int8_t> codes(static_cast<std::size_t>(N * c.depth)), panels(codes.size());
        for (std::int64_t n = 0; n < N; ++n)
            for (std::int64_t k = 0; k < c.depth; ++k) {
                const std::int64_t i = n * c.depth + k;
                const int v = (n + k) % 5 == 0       ? -128
                              : (n + 2 * k) % 7 == 0 ? 127
                                                     : static_cast<int>((i * 37 + 11) % 256) - 128;
                codes[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(v);
                const std::int64_t p = n / 64, j = n % 64;
                panels[static_cast<std::size_t>(p * c.depth * 64 + (k / 4) * 256 + j * 4 + k % 4)] =
                    static_cast<std::int8_t>(v);
            }
        std::vector<std::uint8_t> u(static_cast<std::size_t>(c.rows * ldu), 77);
        for (int m = 0; m < c.rows; ++m)
            for (std::int64_t k = 0; k < c.depth; ++k)
                u[static_cast<std::size_t>(m * ldu + k)] =
                    static_cast<std::uint8_t>(k % 3 == 0    ? 255
                                              : k % 11 == 0 ? 0
                                                            : (m * 31 + k * 7) % 256);
        std::vector<std::int32_t> expected(static_cast<std::size_t>(c.count * c.rows * 64));
        for (std::int64_t n = 0; n < N; ++n)
            for (int m = 0; m < c.rows; ++m) {
                std::int32_t s = 0;
                for (std::int64_t k = 0; k < c.depth; ++k)
                    s += u[static_cast<std::size_t>(m * ldu + k)] *
                         codes[static_cast<std::size_t>(n * c.depth + k)];
                expected[static_cast<std::size_t>(((n / 64) * c.rows + m) * 64 + n % 64)] = s;
            }
        for (const auto& [name, set] : sets) {
            foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", name);
            if (set == Int8Kernels::scalar) {
                ASSERT_EQ(int8Kernels(), set); // every CPU runs it: the override took
            }
            if (int8Kernels() != set) continue; // the CPU or the system lacks this set
            SCOPED_TRACE(std::string(name) + " / rows " + std::to_string(c.rows) + " depth " +
                         std::to_string(c.depth) + " panels " + std::to_string(c.count));
            for (const auto& [kind, products] : {std::pair{"one row", oneRowProducts(set)}, std::pair{"few rows", panelProducts(set)},
                                                 std::pair{"block of many rows", blockProducts(set)}}) {
                const bool block = products == blockProducts(set);
                if (c.rows > (block ? blockRows(set) : kPanelMaxRows)) continue;
                SCOPED_TRACE(kind);
                std::vector<std::int32_t> out(expected.size(), -1);
                products(u.data(), ldu, c.rows, panels.data(), c.depth, c.count, out.data());
                for (std::size_t i = 0; i < out.size(); ++i)
                    ASSERT_EQ(out[i], expected[i]) << "element " << i;
            }
        }
    }
}

namespace {

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

// The vector quantisation and rescale of the integer products on CPUs without VNNI against the scalar functions, bit
// for bit: lengths around the vector width and its multiples (the tails go their own way), values past the clamp,
// ties of the rounding, NaN and infinities among ordinary inputs, and rows of the digits' rescale further apart than
// their width.
TEST(Int8Kernels, Avx2QuantizeAndRescaleGiveTheScalarBits) {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
    const std::int64_t lengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 64, 67, 1029};
    const float specials[] = {0.5f, -0.5f, 1.5f, 2.5f, -2.5f, 126.5f, -127.5f, 300.0f, -1e30f, -0.0f,
                              std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e-30f};
    for (const std::int64_t n : lengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        std::vector<float> x(static_cast<std::size_t>(n));
        for (std::int64_t k = 0; k < n; ++k)
            x[static_cast<std::size_t>(k)] = k % 5 == 3 ? specials[(k / 5) % std::size(specials)]
                                                        : static_cast<float>((k * 7919) % 2001 - 1000) * 0.137f;
        // With the NaNs and infinities, and without them (the maximum then a finite scale).
        for (const bool ordinary : {false, true}) {
            std::vector<float> v = x;
            if (ordinary)
                for (float& f : v)
                    if (!std::isfinite(f)) f = 3.0f;
            EXPECT_TRUE(sameBits(avx2AbsMax(v.data(), n), scalarAbsMax(v.data(), n)));
            for (const float inv : {1.0f, 0.37f, 127.0f / 137.0f}) {
                std::vector<std::uint8_t> a(static_cast<std::size_t>(n) + 1, 9), b = a, alo = a, blo = a;
                EXPECT_EQ(avx2Quantize(v.data(), n, inv, a.data()), scalarQuantize(v.data(), n, inv, b.data()));
                EXPECT_EQ(a, b); // nothing past n written either
                std::int32_t as[2], bs[2];
                avx2QuantizeDigits(v.data(), n, inv, a.data(), alo.data(), as);
                scalarQuantizeDigits(v.data(), n, inv, b.data(), blo.data(), bs);
                EXPECT_EQ(a, b);
                EXPECT_EQ(alo, blo);
                EXPECT_EQ(as[0], bs[0]);
                EXPECT_EQ(as[1], bs[1]);
            }
        }
    }
    // The rescale: one row of n columns, and rows of the digits' products (64 apart) with the relu and a residual.
    for (const std::int64_t n : {1, 7, 8, 9, 17, 63, 64}) {
        std::vector<std::int32_t> p(static_cast<std::size_t>(6 * 64)), codeSum(64);
        std::vector<float> scale(64), offset(64), bias(64), residual(3 * 80);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::int32_t>((i * 104729) % 400001) - 150000;
        for (std::size_t j = 0; j < 64; ++j) {
            codeSum[j] = static_cast<std::int32_t>(j * 37 % 301) - 150;
            scale[j] = 0.001f + 0.0003f * static_cast<float>(j);
            offset[j] = j % 3 == 0 ? 0.0f : static_cast<float>(j % 7) - 3.25f;
            bias[j] = static_cast<float>(j % 11) * 0.1f - 0.5f;
        }
        for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = static_cast<float>(i % 13) * 0.25f - 1.0f;
        for (const bool withBias : {false, true}) {
            SCOPED_TRACE("columns " + std::to_string(n) + (withBias ? " with bias" : ""));
            const float* b = withBias ? bias.data() : nullptr;
            std::vector<float> y1(64, -7.0f), y2 = y1;
            avx2Rescale(p.data(), n, scale.data(), offset.data(), codeSum.data(), b, 0.0123f, -417.0f, y1.data());
            scalarRescale(p.data(), n, scale.data(), offset.data(), codeSum.data(), b, 0.0123f, -417.0f, y2.data());
            for (std::size_t j = 0; j < 64; ++j) ASSERT_TRUE(sameBits(y1[j], y2[j])) << "column " << j;
            const float a[6] = {0.02f, 0.5f, 1e-3f, 0.02f / 254, 0.5f / 254, 1e-3f / 254};
            const std::int32_t sums[6] = {-300, 12, 4000, 7, -90, 0};
            for (const int rows : {1, 3})
                for (const bool relu : {false, true})
                    for (const bool add : {false, true}) {
                        SCOPED_TRACE("rows " + std::to_string(rows) + (relu ? " relu" : "") + (add ? " residual" : ""));
                        const std::int64_t ld = 80; // rows wider apart than their columns
                        std::vector<float> z1(static_cast<std::size_t>(3 * ld), -7.0f), z2 = z1;
                        // The digits' a and sums: row i's high digit at i, its low one at rows + i.
                        std::vector<float> ar(static_cast<std::size_t>(2 * rows));
                        std::vector<std::int32_t> sr(static_cast<std::size_t>(2 * rows));
                        for (int r = 0; r < 2 * rows; ++r) {
                            ar[static_cast<std::size_t>(r)] = a[(r / rows) * 3 + r % rows];
                            sr[static_cast<std::size_t>(r)] = sums[(r / rows) * 3 + r % rows];
                        }
                        avx2RescaleDigits(p.data(), rows, n, scale.data(), offset.data(), codeSum.data(), b, ar.data(), sr.data(),
                                          relu, add ? residual.data() : nullptr, ld, 0.5f, z1.data(), ld);
                        for (int i = 0; i < rows; ++i) {
                            float* out = z2.data() + i * ld;
                            for (int d = 0; d < 2; ++d) {
                                const int r = d * rows + i;
                                scalarRescale(p.data() + r * 64, n, scale.data(), offset.data(), codeSum.data(), d > 0 ? out : b,
                                              ar[static_cast<std::size_t>(r)], static_cast<float>(sr[static_cast<std::size_t>(r)]), out);
                            }
                            for (std::int64_t j = 0; j < n; ++j) {
                                if (relu) out[j] = out[j] > 0.0f ? out[j] : 0.0f;
                                if (add) {
                                    const float scaled = out[j] * 0.5f;
                                    out[j] = residual[static_cast<std::size_t>(i * ld + j)] + scaled;
                                }
                            }
                        }
                        for (std::size_t j = 0; j < z1.size(); ++j) ASSERT_TRUE(sameBits(z1[j], z2[j])) << "element " << j;
                    }
        }
    }
}

// fp32 arithmetic over the panels against the scalar form, bit for bit (each sum in k's order, one fused multiply-add a
// k): depths that end inside a quad and inside the panels' padding, 1 to 17 rows (the kernel's groups of eight
// and each narrower grouping of the columns), input rows further apart than their length, runs of panels.
TEST(Int8Kernels, Avx2PanelFloatsGiveTheScalarBits) {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "no AVX2 with FMA here";
    const std::int64_t depths[] = {1, 3, 5, 63, 64, 67, 130, 1029};
    for (const std::int64_t K : depths) {
        const std::int64_t depth = (K + 63) / 64 * 64, count = K < 100 ? 3 : 2, ldx = K + 5;
        const std::vector<std::int8_t> panels =
            testCodePanels(K, depth, count, [](std::int64_t j, std::int64_t k) { return (k + 2 * j) % 9 == 0; });
        for (int rows = 1; rows <= 17; ++rows) {
            SCOPED_TRACE("depth " + std::to_string(K) + ", rows " + std::to_string(rows));
            std::vector<float> x(static_cast<std::size_t>(rows * ldx), NAN); // NaN between the rows: never read
            for (int m = 0; m < rows; ++m)
                for (std::int64_t k = 0; k < K; ++k)
                    x[static_cast<std::size_t>(m * ldx + k)] = static_cast<float>((m * 17 + k * 29) % 61 - 30) * 0.0371f;
            std::vector<float> got(static_cast<std::size_t>(count * rows * 64), -1.0f), want = got;
            avx2PanelFloats(x.data(), ldx, rows, K, panels.data(), depth, count, got.data());
            scalarPanelFloats(x.data(), ldx, rows, K, panels.data(), depth, count, want.data());
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(sameBits(got[i], want[i])) << "element " << i;
        }
    }
}
