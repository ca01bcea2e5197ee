// Compiled for AVX-512 (F, BW, VL) with BF16; bf16ValueProduct is only called where bf16ValueProductRuns says the CPU
// has them.
#include "Platform/CoreML/MIL/Bf16Split.hpp"
#include "Platform/CoreML/MIL/GemmBlocked.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"
#include "Platform/CoreML/MIL/Transpose16.hpp"

// GCC 12's AVX-512 conversion intrinsics start from an undefined value that it then reports as used
// uninitialised wherever they are inlined (Release builds): no value of ours is.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <vector>

namespace coreml::mil::gemm {

namespace {

constexpr std::int64_t kAheadRows = 4;

// Output rows one kernel call takes: 24 accumulators, four vectors of B and the broadcast pair of A.
constexpr int kGroupRows = 6;

// A thread's buffers, kept from one product to the next: A's rows in bf16 (`depth` apart) and B in panels,
// [panel][depth / 2][64][2]; a pair's X and Y the same way.
struct Scratch {
    std::vector<std::uint16_t> a, panels, x, addendPanels;
};

Scratch& threadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

ONDREL_KERNEL_TARGET_BEGIN("avx512f,avx512bw,avx512vl,avx512bf16,prfchw")

// Rows of A (K values, lda apart) rounded to bf16 (to nearest, ties to even) into h[m * depth, + depth) (depth
// even, the element past an odd K zero).
void roundRows(const float* A, std::int64_t lda, std::int64_t M, std::int64_t K, std::int64_t depth, std::uint16_t* h) {
    for (std::int64_t m = 0; m < M; ++m) {
        const float* x = A + m * lda;
        std::uint16_t* d = h + m * depth;
        if (m + kAheadRows < M)
            for (std::int64_t k = 0; k < K; k += 16) _mm_prefetch(reinterpret_cast<const char*>(x + kAheadRows * lda + k), _MM_HINT_T0);
        for (std::int64_t k = 0; k < depth; k += 16) {
            const __m256i v = (__m256i)_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(lanes(K - k), x + k));
            _mm256_mask_storeu_epi16(d + k, lanes(depth - k), v);
        }
    }
}

// The panels of B when B is stored by its columns (transB: column n is row n, K values): each 16 columns' next 16
// pairs of rows (two values, one 32-bit word) rounded and moved into place by a 16 x 16 transpose, the next 16
// columns' values asked for meanwhile.
void roundColumnRows(const float* B, std::int64_t ldb, std::int64_t N, std::int64_t K, std::int64_t depth, std::int64_t width,
                     std::uint16_t* panels) {
    const std::int64_t pairs = depth / 2;
    for (std::int64_t n = 0; n < width; n += 16) {
        std::uint16_t* panel = panels + (n / 64) * depth * 64 + (n % 64) * 2;
        const int columns = static_cast<int>(std::clamp<std::int64_t>(N - n, 0, 16));
        const int ahead = static_cast<int>(std::clamp<std::int64_t>(N - n - 16, 0, 16));
        for (std::int64_t k = 0; k < depth; k += 32) {
            const __mmask16 lo = lanes(K - k), hi = lanes(K - k - 16);
            __m512 r[16];
            for (int j = 0; j < 16; ++j) {
                if (j < columns) {
                    const float* x = B + (n + j) * ldb + k;
                    r[j] = (__m512)_mm512_cvtne2ps_pbh(_mm512_maskz_loadu_ps(hi, x + 16), _mm512_maskz_loadu_ps(lo, x));
                } else {
                    r[j] = _mm512_setzero_ps();
                }
                if (j < ahead) {
                    _mm_prefetch(reinterpret_cast<const char*>(B + (n + 16 + j) * ldb + k), _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(B + (n + 16 + j) * ldb + k + 16), _MM_HINT_T0);
                }
            }
            transpose16(r);
            const std::int64_t q0 = k / 2;
            for (int j = 0; j < 16 && q0 + j < pairs; ++j) _mm512_storeu_ps(panel + (q0 + j) * 128, r[j]);
        }
    }
}

// The panels of B when B is stored by rows (row k holds column n at n): two rows rounded at a time, each column's
// two values joined into one word. Row by row, so that each row is read straight through (rows are often far
// apart: the hardware prefetchers do not follow from one to the next, so the rows ahead are asked for).
void roundColumns(const float* B, std::int64_t ldb, std::int64_t N, std::int64_t K, std::int64_t depth, std::int64_t width,
                  std::uint16_t* panels) {
    for (std::int64_t k = 0; k < depth; k += 2) {
        for (std::int64_t ahead = k + kAheadRows; ahead < std::min(K, k + kAheadRows + 2); ++ahead)
            for (std::int64_t n = 0; n < N; n += 16) _mm_prefetch(reinterpret_cast<const char*>(B + ahead * ldb + n), _MM_HINT_T0);
        for (std::int64_t n = 0; n < width; n += 16) {
            const __mmask16 in = lanes(N - n);
            const __m512i lo = _mm512_cvtepu16_epi32((__m256i)_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(in, B + k * ldb + n)));
            const __m512i hi = k + 1 < K ? _mm512_cvtepu16_epi32((__m256i)_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(in, B + (k + 1) * ldb + n)))
                                         : _mm512_setzero_si512();
            _mm512_storeu_si512(panels + (n / 64) * depth * 64 + (n % 64) * 2 + k * 64, _mm512_or_si512(lo, _mm512_slli_epi32(hi, 16)));
        }
    }
}

// B in panels (depth values a column, width columns), however it is stored.
void packPanels(bool transB, std::int64_t N, std::int64_t K, const float* B, std::int64_t ldb, std::int64_t depth,
                std::int64_t width, std::uint16_t* panels) {
    if (transB) {
        roundColumnRows(B, ldb, N, K, depth, width, panels);
    } else {
        roundColumns(B, ldb, N, K, depth, width, panels);
    }
}

// c[r * ldc + j] (r < R, j < cols, which the masks allow) = Σk h[r * depth + k] · the panel's (k, j), then added to `sum`
// (rows lds apart; null: none) and multiplied by `factor` (1: not). Each step of two k multiplies the rows' pair,
// broadcast, by the 64 columns' pairs, summing in floats.
template <int R>
void kernel(const std::uint16_t* h, std::int64_t depth, const std::uint16_t* panel, float* c, std::int64_t ldc, int cols,
            const __mmask16* masks, const float* sum, std::int64_t lds, float factor) {
    // The outputs are written, and the sums read, once the products are made: asked for now, their lines are in
    // cache by then (each row's are rows apart, and the outputs often new memory, which no hardware prefetcher
    // foresees). Only columns the masks write are touched.
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < cols; j += 16) {
            const int last = std::min(j + 15, cols - 1);
            _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc + j), _MM_HINT_ET0);
            _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc + last), _MM_HINT_ET0);
            if (sum) {
                _mm_prefetch(reinterpret_cast<const char*>(sum + r * lds + j), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(sum + r * lds + last), _MM_HINT_T0);
            }
        }
    __m512 acc[R][4];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
            acc[r][j] = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < depth; k += 2) {
        const std::uint16_t* w = panel + k * 64;
        const __m512bh w0 = (__m512bh)_mm512_loadu_si512(w), w1 = (__m512bh)_mm512_loadu_si512(w + 32),
                       w2 = (__m512bh)_mm512_loadu_si512(w + 64), w3 = (__m512bh)_mm512_loadu_si512(w + 96);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            std::int32_t word;
            std::memcpy(&word, h + r * depth + k, 4);
            // Broadcast from a 128-bit vector: clang 16 crashes at -O1 and above on a bf16 cast of
            // _mm512_set1_epi32 (GCC makes the same code of either).
            const __m512bh b = (__m512bh)_mm512_broadcastd_epi32(_mm_cvtsi32_si128(word));
            acc[r][0] = _mm512_dpbf16_ps(acc[r][0], b, w0);
            acc[r][1] = _mm512_dpbf16_ps(acc[r][1], b, w1);
            acc[r][2] = _mm512_dpbf16_ps(acc[r][2], b, w2);
            acc[r][3] = _mm512_dpbf16_ps(acc[r][3], b, w3);
        }
    }
    const __m512 f = _mm512_set1_ps(factor);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            __m512 v = acc[r][j];
            if (sum) v = _mm512_add_ps(_mm512_maskz_loadu_ps(masks[j], sum + r * lds + j * 16), v);
            if (factor != 1.0f) v = _mm512_mul_ps(v, f);
            _mm512_mask_storeu_ps(c + r * ldc + j * 16, masks[j], v);
        }
}

using Kernel = void (*)(const std::uint16_t*, std::int64_t, const std::uint16_t*, float*, std::int64_t, int, const __mmask16*,
                        const float*, std::int64_t, float);
constexpr Kernel kKernels[kGroupRows + 1] = {nullptr, &kernel<1>, &kernel<2>, &kernel<3>, &kernel<4>, &kernel<5>, &kernel<6>};

ONDREL_KERNEL_TARGET_END

} // namespace

bool bf16ValueProductRuns() {
    static const bool runs = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bf16");
    }();
    return runs;
}

ONDREL_KERNEL_TARGET_BEGIN("avx512f,avx512bw,avx512vl,avx512bf16")

// B is made into panels first (the 64 columns of a panel, a few KiB, stay in L1 while every group of A's rows
// passes over them), then A's rows are rounded once for all the panels.
void bf16ValueProduct(bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
                      const float* B, std::int64_t ldb, float* C, std::int64_t ldc, const ProductSum& sum) {
    Scratch& s = threadScratch();
    const std::int64_t depth = (K + 1) / 2 * 2, width = (N + 63) / 64 * 64;
    s.a.resize(static_cast<std::size_t>(M * depth));
    s.panels.resize(static_cast<std::size_t>(width * depth));
    packPanels(transB, N, K, B, ldb, depth, width, s.panels.data());
    roundRows(A, lda, M, K, depth, s.a.data());
    for (std::int64_t n = 0; n < N; n += 64) {
        const int cols = static_cast<int>(std::min<std::int64_t>(64, N - n));
        const __mmask16 masks[4] = {lanes(cols), lanes(cols - 16), lanes(cols - 32), lanes(cols - 48)};
        const std::uint16_t* panel = s.panels.data() + n * depth;
        for (std::int64_t m = 0; m < M; m += kGroupRows) {
            const int rows = static_cast<int>(std::min<std::int64_t>(kGroupRows, M - m));
            kKernels[rows](s.a.data() + m * depth, depth, panel, C + m * ldc + n, ldc, cols, masks,
                           sum.values ? sum.values + m * sum.ld + n : nullptr, sum.ld, sum.factor);
        }
    }
}

void bf16Panels(bool transB, std::int64_t N, std::int64_t K, const float* B, std::int64_t ldb, std::uint16_t* panels) {
    packPanels(transB, N, K, B, ldb, (K + 1) / 2 * 2, (N + 63) / 64 * 64, panels);
}

// Both operands' panels and rows are made first, as bf16ValueProduct makes them; then for each panel of columns and
// group of rows the kernel writes X · Y into C's block, and takes it at once (from L1) as the sum of A · B.
void bf16ValueProductPair(bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
                          const float* B, std::int64_t ldb, const Bf16Addend& addend, float* C, std::int64_t ldc, float factor) {
    Scratch& s = threadScratch();
    const std::int64_t depth = (K + 1) / 2 * 2, width = (N + 63) / 64 * 64, xDepth = (addend.K + 1) / 2 * 2;
    s.a.resize(static_cast<std::size_t>(M * depth));
    s.panels.resize(static_cast<std::size_t>(width * depth));
    packPanels(transB, N, K, B, ldb, depth, width, s.panels.data());
    const std::uint16_t* yPanels = addend.panels;
    if (!yPanels) {
        s.addendPanels.resize(static_cast<std::size_t>(width * xDepth));
        packPanels(addend.transY, N, addend.K, addend.Y, addend.ldy, xDepth, width, s.addendPanels.data());
        yPanels = s.addendPanels.data();
    }
    roundRows(A, lda, M, K, depth, s.a.data());
    const std::uint16_t* xRows = s.a.data();
    if (addend.X != A || addend.ldx != lda || addend.K != K) {
        s.x.resize(static_cast<std::size_t>(M * xDepth));
        roundRows(addend.X, addend.ldx, M, addend.K, xDepth, s.x.data());
        xRows = s.x.data();
    }
    for (std::int64_t n = 0; n < N; n += 64) {
        const int cols = static_cast<int>(std::min<std::int64_t>(64, N - n));
        const __mmask16 masks[4] = {lanes(cols), lanes(cols - 16), lanes(cols - 32), lanes(cols - 48)};
        const std::uint16_t* panel = s.panels.data() + n * depth;
        const std::uint16_t* yPanel = yPanels + n * xDepth;
        for (std::int64_t m = 0; m < M; m += kGroupRows) {
            const int rows = static_cast<int>(std::min<std::int64_t>(kGroupRows, M - m));
            float* c = C + m * ldc + n;
            kKernels[rows](xRows + m * xDepth, xDepth, yPanel, c, ldc, cols, masks, nullptr, 0, 1.0f);
            kKernels[rows](s.a.data() + m * depth, depth, panel, c, ldc, cols, masks, c, ldc, factor);
        }
    }
}

ONDREL_KERNEL_TARGET_END

std::int64_t bf16PanelsSize(std::int64_t N, std::int64_t K) { return (N + 63) / 64 * 64 * ((K + 1) / 2 * 2); }

} // namespace coreml::mil::gemm
