// The AVX-512 VNNI kernel of the panel products, compiled for AVX-512 (F, BW) with VNNI and chosen at run
// time only on CPUs that have them.
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"

#include <cstring>
#include <immintrin.h>

namespace coreml::mil::gemm {

namespace {

ONDREL_KERNEL_TARGET_BEGIN("avx512f,avx512bw,avx512vnni")

// Bytes of a panel requested ahead into L1, and further ahead into L2: the panels stream from memory once,
// and with the products' work between its loads one core keeps too few lines in flight without both.
constexpr std::int64_t kNear = 1024, kFar = 16384;

// One step of four k of rows [0, R) of a panel product: the rows' four input bytes, broadcast, times the 64
// columns' four codes, with the panel's bytes ahead requested.
template <int R>
__attribute__((always_inline)) inline void panelStep(__m512i (&acc)[R][4], const std::uint8_t* u, std::int64_t ldu,
                                                     const std::int8_t* panel, std::int64_t k) {
    const std::int8_t* wk = panel + k * 64;
    const char* line = reinterpret_cast<const char*>(wk);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
        _mm_prefetch(line + kNear + c * 64, _MM_HINT_T0);
        _mm_prefetch(line + kFar + c * 64, _MM_HINT_T2);
    }
    const __m512i w0 = _mm512_loadu_si512(wk), w1 = _mm512_loadu_si512(wk + 64),
                  w2 = _mm512_loadu_si512(wk + 128), w3 = _mm512_loadu_si512(wk + 192);
#pragma GCC unroll 7
    for (int r = 0; r < R; ++r) {
        std::int32_t word;
        std::memcpy(&word, u + r * ldu + k, 4);
        const __m512i b = _mm512_set1_epi32(word);
        acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], b, w0);
        acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], b, w1);
        acc[r][2] = _mm512_dpbusd_epi32(acc[r][2], b, w2);
        acc[r][3] = _mm512_dpbusd_epi32(acc[r][3], b, w3);
    }
}

// Rows [0, R) of a panel product over k in [k0, k1), added to `out` (started from zero when `first`), a step of
// four k at a time. kUnrolled: four steps a pass of the loop, for blocks of many rows (a run's steps come in
// multiples of 16), where the loop's own counting and branch measured 1-4% of a product.
template <int R, bool kUnrolled>
void panelRows(const std::uint8_t* u, std::int64_t ldu, const std::int8_t* panel, std::int64_t k0,
               std::int64_t k1, std::int32_t* out, bool first) {
    __m512i acc[R][4];
#pragma GCC unroll 7
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c)
            acc[r][c] = first ? _mm512_setzero_si512() : _mm512_loadu_si512(out + r * 64 + c * 16);
    if constexpr (kUnrolled) {
#pragma GCC unroll 4
        for (std::int64_t k = k0; k < k1; k += 4) panelStep<R>(acc, u, ldu, panel, k);
    } else {
        for (std::int64_t k = k0; k < k1; k += 4) panelStep<R>(acc, u, ldu, panel, k);
    }
#pragma GCC unroll 7
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c)
            _mm512_storeu_si512(out + r * 64 + c * 16, acc[r][c]);
}

using PanelRowsFn = void (*)(const std::uint8_t*, std::int64_t, const std::int8_t*, std::int64_t,
                             std::int64_t, std::int32_t*, bool);
// Most rows of a group: 28 accumulators, the broadcast input and three codes in the 32 registers (the fourth
// code is read from L1 by its products). Each group passes over the panel's run once, so fewer, fuller groups
// mean fewer passes: the 14 code rows of a 7-row product in two groups of 7 rather than 6, 6 and 2.
constexpr int kGroupRows = 7;
template <bool kUnrolled>
constexpr PanelRowsFn kPanelRowsFns[kGroupRows + 1] = {
    nullptr,
    &panelRows<1, kUnrolled>,
    &panelRows<2, kUnrolled>,
    &panelRows<3, kUnrolled>,
    &panelRows<4, kUnrolled>,
    &panelRows<5, kUnrolled>,
    &panelRows<6, kUnrolled>,
    &panelRows<7, kUnrolled>};

template <bool kUnrolled>
void panelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels, std::int64_t depth,
                   std::int64_t count, std::int32_t* out) {
    // A run of the panel (16 KiB) stays in L1 while every group of rows passes over it.
    constexpr std::int64_t kRun = 256;
    for (std::int64_t p = 0; p < count; ++p) {
        const std::int8_t* panel = panels + p * depth * 64;
        std::int32_t* o = out + p * rows * 64;
        for (std::int64_t k0 = 0; k0 < depth; k0 += kRun) {
            const std::int64_t k1 = depth - k0 < kRun ? depth : k0 + kRun;
            // The rows in as few groups as take them, of sizes as even as they go (30 rows: five of 6).
            const int groups = (rows + kGroupRows - 1) / kGroupRows;
            for (int g = 0, r0 = 0; g < groups; ++g) {
                const int r = (rows - r0) / (groups - g);
                kPanelRowsFns<kUnrolled>[r](u + r0 * ldu, ldu, panel, k0, k1, o + r0 * 64, k0 == 0);
                r0 += r;
            }
        }
    }
}

} // namespace

void vnniPanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                       std::int64_t depth, std::int64_t count, std::int32_t* out) {
    panelProducts<false>(u, ldu, rows, panels, depth, count, out);
}

void vnniBlockProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                       std::int64_t depth, std::int64_t count, std::int32_t* out) {
    panelProducts<true>(u, ldu, rows, panels, depth, count, out);
}

void vnniOneRowProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                        std::int64_t depth, std::int64_t count, std::int32_t* out) {
    if (rows != 2) {
        vnniPanelProducts(u, ldu, rows, panels, depth, count, out);
        return;
    }
    // Lines requested ahead into L1. A request further ahead into L2 as the few-rows kernel makes slowed this
    // kernel by a tenth: with two code rows its loads come often enough to keep the lines in flight themselves.
    constexpr std::int64_t kAhead = 2048;
    const std::int8_t* w = panels;
    for (std::int64_t p = 0; p < count; ++p) {
        // Two steps of four k at a time, each into accumulators of its own (16 chains of products in flight
        // rather than 8), added at the end of the panel; the integers are the same in any order.
        __m512i acc[2][2][4];
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h)
#pragma GCC unroll 2
            for (int r = 0; r < 2; ++r)
#pragma GCC unroll 4
                for (int c = 0; c < 4; ++c) acc[h][r][c] = _mm512_setzero_si512();
        for (std::int64_t k = 0; k < depth; k += 8, w += 512) {
            const char* line = reinterpret_cast<const char*>(w);
#pragma GCC unroll 8
            for (int c = 0; c < 8; ++c) _mm_prefetch(line + kAhead + c * 64, _MM_HINT_T0);
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const std::int8_t* wk = w + h * 256;
                const __m512i w0 = _mm512_loadu_si512(wk), w1 = _mm512_loadu_si512(wk + 64),
                              w2 = _mm512_loadu_si512(wk + 128), w3 = _mm512_loadu_si512(wk + 192);
#pragma GCC unroll 2
                for (int r = 0; r < 2; ++r) {
                    std::int32_t word;
                    std::memcpy(&word, u + r * ldu + k + 4 * h, 4);
                    const __m512i b = _mm512_set1_epi32(word);
                    acc[h][r][0] = _mm512_dpbusd_epi32(acc[h][r][0], b, w0);
                    acc[h][r][1] = _mm512_dpbusd_epi32(acc[h][r][1], b, w1);
                    acc[h][r][2] = _mm512_dpbusd_epi32(acc[h][r][2], b, w2);
                    acc[h][r][3] = _mm512_dpbusd_epi32(acc[h][r][3], b, w3);
                }
            }
        }
#pragma GCC unroll 2
        for (int r = 0; r < 2; ++r)
#pragma GCC unroll 4
            for (int c = 0; c < 4; ++c)
                _mm512_storeu_si512(out + (p * 2 + r) * 64 + c * 16, _mm512_add_epi32(acc[0][r][c], acc[1][r][c]));
    }
}

ONDREL_KERNEL_TARGET_END

} // namespace coreml::mil::gemm
