// The AVX2 kernel of the panel products, compiled for AVX2 and chosen at run time only on CPUs that have it.
// Bytes are multiplied as 16-bit pairs summed into 32 bits (exact, unlike the saturating byte products).
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"

#include <cstring>
#include <immintrin.h>

namespace coreml::mil::gemm {

namespace {

ONDREL_KERNEL_TARGET_BEGIN("avx2")

constexpr std::int64_t kRun = 256; // inputs per pass: the panel's 16 KiB of them stay in L1
constexpr int kGroupRows = 8;      // rows per pass over 8 columns: 8 accumulators

// Rows [0, R) against columns [8g, 8g + 8) of a panel over the quads [q0, q0 + quads), added to `out` (rows
// 64 apart). `pairs` holds each row's quads as two words: inputs 0 and 2, then 1 and 3, in the low and high
// halves.
template <int R>
void groupRows(const std::uint32_t* pairs, std::int64_t quads, const std::int8_t* panel, std::int64_t q0,
               int g, std::int32_t* out) {
    __m256i acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        acc[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + r * 64 + g * 8));
    for (std::int64_t q = 0; q < quads; ++q) {
        // Eight columns' four codes; even and odd codes as 16-bit halves of each column's word.
        const __m256i w =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + (q0 + q) * 256 + g * 32));
        const __m256i even = _mm256_srai_epi16(_mm256_slli_epi16(w, 8), 8), odd = _mm256_srai_epi16(w, 8);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const std::uint32_t* pr = pairs + (r * kRun / 4 + q) * 2;
            const __m256i ue = _mm256_set1_epi32(static_cast<int>(pr[0])),
                          uo = _mm256_set1_epi32(static_cast<int>(pr[1]));
            acc[r] = _mm256_add_epi32(
                acc[r], _mm256_add_epi32(_mm256_madd_epi16(even, ue), _mm256_madd_epi16(odd, uo)));
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * 64 + g * 8), acc[r]);
}

using GroupRowsFn = void (*)(const std::uint32_t*, std::int64_t, const std::int8_t*, std::int64_t, int,
                             std::int32_t*);
constexpr GroupRowsFn kGroupRowsFns[kGroupRows + 1] = {nullptr,       &groupRows<1>, &groupRows<2>,
                                                       &groupRows<3>, &groupRows<4>, &groupRows<5>,
                                                       &groupRows<6>, &groupRows<7>, &groupRows<8>};

} // namespace

void avx2PanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                       std::int64_t depth, std::int64_t count, std::int32_t* out) {
    std::memset(out, 0, static_cast<std::size_t>(count * rows * 64) * sizeof(std::int32_t));
    std::uint32_t pairs[kPanelMaxRows * kRun / 4 * 2];
    for (std::int64_t k0 = 0; k0 < depth; k0 += kRun) {
        const std::int64_t quads = (depth - k0 < kRun ? depth - k0 : kRun) / 4;
        for (int m = 0; m < rows; ++m)
            for (std::int64_t q = 0; q < quads; ++q) {
                const std::uint8_t* b = u + m * ldu + k0 + q * 4;
                std::uint32_t* pr = pairs + (m * kRun / 4 + q) * 2;
                pr[0] = b[0] | static_cast<std::uint32_t>(b[2]) << 16;
                pr[1] = b[1] | static_cast<std::uint32_t>(b[3]) << 16;
            }
        for (std::int64_t p = 0; p < count; ++p)
            for (int g = 0; g < 8; ++g)
                for (int r0 = 0; r0 < rows; r0 += kGroupRows) {
                    const int r = rows - r0 < kGroupRows ? rows - r0 : kGroupRows;
                    kGroupRowsFns[r](pairs + r0 * kRun / 4 * 2, quads, panels + p * depth * 64, k0 / 4, g,
                                     out + (p * rows + r0) * 64);
                }
    }
}

ONDREL_KERNEL_TARGET_END

} // namespace coreml::mil::gemm
