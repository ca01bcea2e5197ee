// Few rows' products over the 64-column panels of integer codes on AVX2, for CPUs without VNNI: 16-bit input codes
// against the panels' codes widened in registers (Int8WordProducts.hpp), and fp32 arithmetic with FMA for rows that
// 16-bit codes cannot hold (values that are not finite).
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/Int8WordProducts.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

namespace {

// Word products: rows [0, R) by the panel's column groups [g0, g0 + C) (four columns each: 16 codes, four k of each
// column, widened to 16 bits) over quads [q0, q1) (at most kWordRun / 4), added to out (rows 64 apart) as fp32. Each
// 32-bit lane sums the products of one pair of k of one column (the pair's two products in one multiply-add of the
// row's four codes, broadcast, against the column's four); the two lanes of a column are added once at the end,
// their exact sum then made fp32. Rows whose codes stay in registers across the column groups (keep) load them once
// a quad; with more accumulators, each row's codes are loaded again for each group (a load, no arithmetic). The
// lines of `next` (the run the pass after this one reads, `lines` of them) are requested evenly over the quads, so
// that the memory streams at the pace of the arithmetic rather than in bursts.
// acc += v in acc's own register: GCC otherwise adds into the product's register and copies the sum back, a move
// per multiply-add.
__attribute__((always_inline)) inline void addInto(__m256i& acc, __m256i v) { asm("vpaddd %1, %0, %0" : "+x"(acc) : "x"(v)); }

template <int R, int C>
void panelWordRun(const std::int16_t* u, std::int64_t ldu, const std::int8_t* panel, std::int64_t q0, std::int64_t q1, int g0,
                  float* out, const char* next, std::int64_t lines) {
    constexpr bool keep = R * C + 1 + R <= 15;
    __m256i acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_si256();
    // `lines` requests over n quads: one each time the running count passes n.
    const std::int64_t n = q1 - q0;
    std::int64_t due = 0;
    const std::int8_t* at = panel + q0 * 256 + g0 * 16;
    for (std::int64_t q = q0; q < q1; ++q, at += 256) {
        for (due += lines; due >= n; due -= n, next += 64) _mm_prefetch(next, _MM_HINT_T0);
        if constexpr (keep) {
            __m256i xv[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                std::int64_t four;
                std::memcpy(&four, u + r * ldu + 4 * q, 8);
                xv[r] = _mm256_set1_epi64x(four);
            }
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + c * 16)));
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) addInto(acc[r][c], _mm256_madd_epi16(w, xv[r]));
            }
        } else {
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + c * 16)));
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    // Loaded again per group: GCC would keep one broadcast for all groups, a register per row.
                    __m256i t;
                    asm volatile("vpbroadcastq %1, %0" : "=x"(t) : "m"(*reinterpret_cast<const std::int64_t*>(u + r * ldu + 4 * q)));
                    addInto(acc[r][c], _mm256_madd_epi16(w, t));
                }
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            // [c0 c1 c0 c1 | c2 c3 c2 c3], then quadwords 0 and 2: the four columns' sums in order.
            const __m256i pairs = _mm256_hadd_epi32(acc[r][c], acc[r][c]);
            const __m128i sums = _mm256_castsi256_si128(_mm256_permute4x64_epi64(pairs, 0x08));
            float* o = out + r * 64 + (g0 + c) * 4;
            _mm_storeu_ps(o, _mm_add_ps(_mm_loadu_ps(o), _mm_cvtepi32_ps(sums)));
        }
}

using WordRunFn = void (*)(const std::int16_t*, std::int64_t, const std::int8_t*, std::int64_t, std::int64_t, int, float*,
                           const char*, std::int64_t);

// Column groups a pass takes for 1-7 rows: one row half a panel, more rows fewer (their accumulators).
constexpr WordRunFn kWordRunFns[8] = {nullptr,
                                      &panelWordRun<1, 8>,
                                      &panelWordRun<2, 4>,
                                      &panelWordRun<3, 2>,
                                      &panelWordRun<4, 2>,
                                      &panelWordRun<5, 2>,
                                      &panelWordRun<6, 2>,
                                      &panelWordRun<7, 1>};
constexpr int kWordGroups[8] = {0, 8, 4, 2, 2, 2, 2, 1};

} // namespace

bool avx2QuantizeWords(const float* x, std::int64_t ldx, int rows, std::int64_t K, std::int64_t depth, std::int16_t* codes,
                       std::int64_t ldc, float* scales, std::int32_t* sums) {
    // A row's code sum must fit 32 bits.
    if (K > (std::int64_t{1} << 16)) return false;
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    for (int m = 0; m < rows; ++m) {
        const float* row = x + m * ldx;
        __m256 most = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
        std::int64_t k = 0;
        for (; k + 8 <= K; k += 8) {
            const __m256 v = _mm256_loadu_ps(row + k);
            most = _mm256_max_ps(most, _mm256_and_ps(v, magnitude));
            odd = _mm256_or_ps(odd, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, most);
        float amax = 0.0f;
        for (const float l : lanes) amax = std::max(amax, l);
        bool unordered = _mm256_movemask_ps(odd) != 0;
        for (; k < K; ++k) {
            unordered = unordered || std::isnan(row[k]);
            amax = std::max(amax, std::fabs(row[k]));
        }
        const float inv = amax > 0.0f ? kWordCodeMax / amax : 0.0f;
        if (unordered || !std::isfinite(amax) || !std::isfinite(inv)) return false;
        scales[m] = amax / kWordCodeMax;
        std::int16_t* out = codes + m * ldc;
        const __m256 scale = _mm256_set1_ps(inv), hi = _mm256_set1_ps(kWordCodeMax), lo = _mm256_set1_ps(-kWordCodeMax);
        __m256i total = _mm256_setzero_si256();
        k = 0;
        for (; k + 16 <= K; k += 16) {
            const __m256i a = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(row + k), scale), lo), hi));
            const __m256i b =
                _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(row + k + 8), scale), lo), hi));
            total = _mm256_add_epi32(total, _mm256_add_epi32(a, b));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
        }
        alignas(32) std::int32_t parts[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(parts), total);
        std::int32_t sum = 0;
        for (const std::int32_t part : parts) sum += part;
        for (; k < K; ++k) {
            const auto code = static_cast<std::int32_t>(std::nearbyint(std::min(std::max(row[k] * inv, -kWordCodeMax), kWordCodeMax)));
            out[k] = static_cast<std::int16_t>(code);
            sum += code;
        }
        std::fill(out + K, out + depth, std::int16_t{0});
        sums[m] = sum;
    }
    return true;
}

void avx2PanelWords(const std::int16_t* u, std::int64_t ldu, int rows, std::int64_t K, const std::int8_t* panels,
                    std::int64_t depth, std::int64_t count, float* out) {
    std::fill(out, out + count * rows * 64, 0.0f);
    // Runs of kWordRun inputs: the run of the panel (32 KiB) and of the rows' codes stay in L1 across the passes
    // of the column groups.
    const std::int64_t quads = (K + 3) / 4, runQuads = kWordRun / 4;
    // Blocks of at most 4 rows, as even as they come (each block reads the run of the panel again, from L1): a block
    // of four keeps its rows' codes in registers across two column groups, where seven would broadcast each row's
    // codes again for every group (a streaming chunk's stack ~10% faster as 4 + 3 rows than as 7).
    const int blocks = (rows + 3) / 4, most = (rows + blocks - 1) / blocks;
    for (std::int64_t p = 0; p < count; ++p) {
        const std::int8_t* panel = panels + p * depth * 64;
        for (std::int64_t q0 = 0; q0 < quads; q0 += runQuads) {
            const std::int64_t q1 = std::min(quads, q0 + runQuads);
            // The run after this one: the rest of this panel, or the first run of the next.
            const char* next = reinterpret_cast<const char*>(panel + q1 * 256);
            std::int64_t nextLines = 0;
            if (q1 < quads) nextLines = std::min(runQuads, quads - q1) * 4;
            else if (p + 1 < count) {
                next = reinterpret_cast<const char*>(panel + depth * 64);
                nextLines = std::min(runQuads, quads) * 4;
            }
            for (int m = 0; m < rows; m += most) {
                const int r = std::min(most, rows - m);
                const int groups = kWordGroups[r], passes = 16 / groups;
                for (int g = 0; g < 16; g += groups) {
                    // The first block of rows requests the next run, each pass its share of the lines.
                    const std::int64_t b = g / groups, first = m == 0 ? b * nextLines / passes : 0,
                                       last = m == 0 ? (b + 1) * nextLines / passes : 0;
                    kWordRunFns[r](u + m * ldu, ldu, panel, q0, q1, g, out + (p * rows + m) * 64, next + first * 64, last - first);
                }
            }
        }
    }
}

ONDREL_KERNEL_TARGET_END

} // namespace coreml::mil::gemm
