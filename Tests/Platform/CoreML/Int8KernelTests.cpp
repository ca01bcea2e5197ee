// The integer products of input rows with a weight's 64-column panels, one row, few rows and blocks of many: every kernel
// set the CPU runs (forced through ONDREL_GEMM_KERNELS) makes exactly the integers of a plain sum over the codes.
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/Foundation/Environment.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace coreml::mil::gemm;

TEST(Int8Kernels, EverySetMakesThePlainSumsOfTheCodes) {
    // Codes and inputs reach both ends of their ranges side by side (a saturating byte product would clip
    // those pairs); depths of one step, of several, and longer than a kernel's run without filling its last
    // one; runs of panels; row counts around each kernel's group of rows (2: one row's two digits; 14: a 7-row
    // product's), the tiles' 16 rows and the most a call takes.
    struct Case {
        int rows;
        std::int64_t depth, count;
    };
    const Case cases[] = {{1, 64, 1},   {2, 1088, 3},  {6, 128, 2},  {7, 1088, 3},  {8, 64, 1},
                          {14, 256, 2}, {16, 320, 2}, {17, 192, 2}, {32, 512, 1}};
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
                SCOPED_TRACE(kind);
                std::vector<std::int32_t> out(expected.size(), -1);
                products(u.data(), ldu, c.rows, panels.data(), c.depth, c.count, out.data());
                for (std::size_t i = 0; i < out.size(); ++i)
                    ASSERT_EQ(out[i], expected[i]) << "element " << i;
            }
        }
    }
}
