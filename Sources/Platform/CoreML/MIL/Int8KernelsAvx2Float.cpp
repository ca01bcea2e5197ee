// fp32 arithmetic over the 64-column panels of integer codes on AVX2 with FMA: on CPUs without VNNI a few rows'
// products take it rather than two digits of integer products (twice the multiplies), reading the same panels.
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"

#include <immintrin.h>

namespace coreml::mil::gemm {

namespace {

ONDREL_KERNEL_TARGET_BEGIN("avx2,fma")

// A quad's codes of eight columns (32 bytes, column by column, four k each) as four vectors of eight columns, one a k.
__attribute__((always_inline)) inline void quadColumns(const std::int8_t* codes, __m256i order, __m256i lanes,
                                                       __m256 (&w)[4]) {
    // Within each 128-bit lane the bytes go k-major (four columns a k), then the k's dwords of the two lanes side by side.
    const __m256i t = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)), order), lanes);
    const __m128i lo = _mm256_castsi256_si128(t), hi = _mm256_extracti128_si256(t, 1);
    w[0] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo));
    w[1] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8)));
    w[2] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi));
    w[3] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8)));
}

// Rows [0, R) by the panel's column groups [g0, g0 + C) (eight columns each) over k < K, into out (rows 64 apart):
// each output summed from zero in k's order, one fused multiply-add a k, so that its bits do not depend on the rows
// or columns it is made with. R · C chains of sums are in flight.
template <int R, int C>
void panelRows(const float* x, std::int64_t ldx, const std::int8_t* panel, std::int64_t K, int g0, float* out) {
    const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2,
                                           6, 10, 14, 3, 7, 11, 15);
    const __m256i lanes = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256 acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
    const std::int64_t quads = K / 4;
    for (std::int64_t q = 0; q < quads; ++q) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            __m256 w[4];
            quadColumns(panel + q * 256 + (g0 + c) * 32, order, lanes, w);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i)
                    acc[r][c] = _mm256_fmadd_ps(w[i], _mm256_broadcast_ss(x + r * ldx + q * 4 + i), acc[r][c]);
        }
    }
    // The last k past the whole quads (their codes in the quad's first bytes of each column).
    if (K % 4 != 0) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            __m256 w[4];
            quadColumns(panel + quads * 256 + (g0 + c) * 32, order, lanes, w);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
                for (int i = 0; i < K % 4; ++i)
                    acc[r][c] = _mm256_fmadd_ps(w[i], _mm256_broadcast_ss(x + r * ldx + quads * 4 + i), acc[r][c]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) _mm256_storeu_ps(out + r * 64 + (g0 + c) * 8, acc[r][c]);
}

using PanelRowsFn = void (*)(const float*, std::int64_t, const std::int8_t*, std::int64_t, int, float*);

// About eight chains of sums whatever the rows: one row takes all eight column groups at once, two four each, and so on.
constexpr PanelRowsFn kPanelRowsFns[9] = {nullptr,
                                          &panelRows<1, 8>,
                                          &panelRows<2, 4>,
                                          &panelRows<3, 2>,
                                          &panelRows<4, 2>,
                                          &panelRows<5, 1>,
                                          &panelRows<6, 1>,
                                          &panelRows<7, 1>,
                                          &panelRows<8, 1>};
constexpr int kGroups[9] = {0, 8, 4, 2, 2, 1, 1, 1, 1};

} // namespace

void avx2PanelFloats(const float* x, std::int64_t ldx, int rows, std::int64_t K, const std::int8_t* panels,
                     std::int64_t depth, std::int64_t count, float* out) {
    for (std::int64_t p = 0; p < count; ++p) {
        const std::int8_t* panel = panels + p * depth * 64;
        for (int r0 = 0; r0 < rows; r0 += 8) {
            const int r = rows - r0 < 8 ? rows - r0 : 8;
            for (int g = 0; g < 8; g += kGroups[r])
                kPanelRowsFns[r](x + r0 * ldx, ldx, panel, K, g, out + (p * rows + r0) * 64);
        }
    }
}

ONDREL_KERNEL_TARGET_END

} // namespace coreml::mil::gemm
