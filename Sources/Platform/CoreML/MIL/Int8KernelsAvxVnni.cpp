// The AVX-VNNI kernel of the panel products (VNNI's byte dot products on 256-bit registers, as CPUs without
// AVX-512 have them), compiled for AVX2 with AVX-VNNI and chosen at run time only on CPUs that have it.
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"

#include <cstring>
#include <immintrin.h>

namespace coreml::mil::gemm {

namespace {

ONDREL_KERNEL_TARGET_BEGIN("avx2,avxvnni")

constexpr std::int64_t kRun = 256; // inputs per pass: the panel's 16 KiB of them stay in L1
constexpr int kGroupRows = 6;      // 12 accumulators, 2 codes and the broadcast input fit the 16 registers

// Rows [0, R) against columns [16h, 16h + 16) of a panel over k in [k0, k1), added to `out` (rows 64 apart):
// each step of four k multiplies the rows' four input bytes, broadcast, by the columns' four codes.
template <int R>
void halfRows(const std::uint8_t* u, std::int64_t ldu, const std::int8_t* panel, std::int64_t k0, std::int64_t k1, int h,
              std::int32_t* out) {
    __m256i acc[R][2];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < 2; ++c)
            acc[r][c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + r * 64 + h * 16 + c * 8));
    for (std::int64_t k = k0; k < k1; k += 4) {
        const std::int8_t* wk = panel + k * 64 + h * 64;
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wk)),
                      w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wk + 32));
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            std::int32_t word;
            std::memcpy(&word, u + r * ldu + k, 4);
            const __m256i b = _mm256_set1_epi32(word);
            acc[r][0] = _mm256_dpbusd_avx_epi32(acc[r][0], b, w0);
            acc[r][1] = _mm256_dpbusd_avx_epi32(acc[r][1], b, w1);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < 2; ++c)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * 64 + h * 16 + c * 8), acc[r][c]);
}

using HalfRowsFn = void (*)(const std::uint8_t*, std::int64_t, const std::int8_t*, std::int64_t, std::int64_t, int,
                            std::int32_t*);
constexpr HalfRowsFn kHalfRowsFns[kGroupRows + 1] = {nullptr,      &halfRows<1>, &halfRows<2>, &halfRows<3>,
                                                     &halfRows<4>, &halfRows<5>, &halfRows<6>};

} // namespace

void avxVnniPanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                          std::int64_t depth, std::int64_t count, std::int32_t* out) {
    std::memset(out, 0, static_cast<std::size_t>(count * rows * 64) * sizeof(std::int32_t));
    for (std::int64_t p = 0; p < count; ++p) {
        const std::int8_t* panel = panels + p * depth * 64;
        std::int32_t* o = out + p * rows * 64;
        for (std::int64_t k0 = 0; k0 < depth; k0 += kRun) {
            const std::int64_t k1 = depth - k0 < kRun ? depth : k0 + kRun;
            // A quad's 64 columns are 256 bytes: columns [16h, 16h + 16) are its bytes [64h, 64h + 64).
            for (int h = 0; h < 4; ++h)
                for (int r0 = 0; r0 < rows; r0 += kGroupRows) {
                    const int r = rows - r0 < kGroupRows ? rows - r0 : kGroupRows;
                    kHalfRowsFns[r](u + r0 * ldu, ldu, panel, k0, k1, h, o + r0 * 64);
                }
        }
    }
}

ONDREL_KERNEL_TARGET_END

} // namespace coreml::mil::gemm
