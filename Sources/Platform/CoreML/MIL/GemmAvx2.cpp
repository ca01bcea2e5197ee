// The AVX2 kernels of weightProduct, compiled for AVX2 with FMA and F16C and chosen at run time only on CPUs that
// have them.
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"

#include <cstring>
#include <immintrin.h>

namespace coreml::mil::gemm {

namespace {

ONDREL_KERNEL_TARGET_BEGIN("avx2,fma,f16c")

struct V {
    using F = __m256;
    using I = __m256i;
    static constexpr int W = 8;
    static constexpr bool kSums16 = false; // no sums16
    static F zero() { return _mm256_setzero_ps(); }
    static F set1(float v) { return _mm256_set1_ps(v); }
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static F load16(const float* p) { return _mm256_loadu_ps(p); } // low half; lut16 reads the high half itself
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    // The first `count` (0-8) lanes; loads leave the others zero and read nothing there, stores leave them alone.
    using Mask = __m256i;
    static Mask mask(int count) { return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)); }
    static F loadMasked(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
    static void storeMasked(float* p, Mask m, F v) { _mm256_maskstore_ps(p, m, v); }
    // The first `count` (0-8) lanes stored, the others left alone: as storeMasked, without its masked store
    // (microcoded, slow on some CPUs).
    static void storeFirst(float* p, int count, F v) {
        __m128 part = _mm256_castps256_ps128(v);
        if (count >= 4) {
            _mm_storeu_ps(p, part);
            part = _mm256_extractf128_ps(v, 1);
            p += 4;
            count -= 4;
        }
        if (count & 2) {
            _mm_storel_pi(reinterpret_cast<__m64*>(p), part);
            part = _mm_movehl_ps(part, part);
            p += 2;
        }
        if (count & 1) _mm_store_ss(p, part);
    }
    static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static float sum(F v) {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
    // out[i] = sum(v[i]) for i < 8, each added up in sum's order (halves, then elements 0 + 2 and 1 + 3, then the
    // last two), so with its bits; the shuffles serve two or four vectors at a time instead of one.
    static constexpr int kSumsAtOnce = 8;
    static void sumsAtOnce(const F* v, float* out) {
        F x[4], y[2];
        for (int i = 0; i < 4; ++i) // [v2i halves summed | v2i+1's]
            x[i] = _mm256_add_ps(_mm256_permute2f128_ps(v[2 * i], v[2 * i + 1], 0x20), _mm256_permute2f128_ps(v[2 * i], v[2 * i + 1], 0x31));
        for (int i = 0; i < 2; ++i) // per 128-bit lane: elements 0 + 2 and 1 + 3 of two vectors
            y[i] = _mm256_add_ps(_mm256_shuffle_ps(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm256_shuffle_ps(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
        // [sums of v0, v2, v4, v6 | v1, v3, v5, v7]
        const F r = _mm256_add_ps(_mm256_shuffle_ps(y[0], y[1], _MM_SHUFFLE(2, 0, 2, 0)), _mm256_shuffle_ps(y[0], y[1], _MM_SHUFFLE(3, 1, 3, 1)));
        _mm256_storeu_ps(out, _mm256_permutevar8x32_ps(r, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
    static F toFloat(I c) { return _mm256_cvtepi32_ps(c); }
    static F halves(const std::uint8_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
    static I bytes(const std::uint8_t* p, bool isSigned) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return isSigned ? _mm256_cvtepi8_epi32(b) : _mm256_cvtepu8_epi32(b);
    }
    static I nibbles(const std::uint8_t* p, bool isSigned) {
        std::int32_t word;
        std::memcpy(&word, p, 4);
        const __m128i b = _mm_cvtsi32_si128(word);
        const __m128i mask = _mm_set1_epi8(0x0F);
        const __m128i e = _mm_unpacklo_epi8(_mm_and_si128(b, mask), _mm_and_si128(_mm_srli_epi16(b, 4), mask));
        I c = _mm256_cvtepu8_epi32(e);
        if (isSigned) c = _mm256_sub_epi32(_mm256_xor_si256(c, _mm256_set1_epi32(8)), _mm256_set1_epi32(8));
        return c;
    }
    static F lut16(I c, F low, const float* table) {
        const F lo = _mm256_permutevar8x32_ps(low, c);
        const F hi = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + 8), c);
        return _mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(_mm256_cmpgt_epi32(c, _mm256_set1_epi32(7))));
    }
    static F gather(I c, const float* table) { return _mm256_i32gather_ps(table, c, 4); }
    // Integer products: bytes widened to 16 bits, pairs multiplied and summed into 32 bits; 16 pairs per step.
    using A = __m256i;
    static constexpr int B = 16;
    static A zeroA() { return _mm256_setzero_si256(); }
    static A dotBytes(A acc, const std::uint8_t* u, const std::int8_t* q) {
        const __m256i uw = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u)));
        const __m256i qw = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
        return _mm256_add_epi32(acc, _mm256_madd_epi16(uw, qw));
    }
    static std::int32_t sumA(A v) {
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
        return _mm_cvtsi128_si32(s);
    }
};

constexpr int kMaxRows = 4;
constexpr int kStoredCols = 2;
constexpr int kStoredAcc = 8;

#include "Platform/CoreML/MIL/GemmKernels.inl"

// Column panels (the layout of fp32Panels / fp16Panels): per k, R input values broadcast one at a time against C
// vectors of 8 of the panel's columns, R x C accumulators, each an output's sum in k's order from zero (so the bits
// of the AVX-512 panel kernel, lane for lane). A panel's 64 columns are taken a strip of C vectors at a time over a
// run of k. The first block of rows requests each strip's lines kPanelAhead k ahead as it reads them, across the
// end of the run (the panel continues in k), so that every strip streams its own part of the panel from memory
// at the pace of its arithmetic; requested the whole panel row at a time by the first strip alone, the memory
// sat idle while the other strips ran from L2, and one core read the stack's weights at ~60% of its triad
// bandwidth. Later blocks of rows read the run from L2. With 16 registers, blocks of more than four rows take
// the weight vectors one at a time (G = 1), each row's input broadcast again for each: their 14 accumulators
// leave room for one weight and one input only.
constexpr std::int64_t kPanelAhead = 96;

template <bool Half, int R, int C>
void dotPanelStrip(const float* x, std::int64_t ldx, const std::uint8_t* at, std::int64_t stride, std::int64_t length, float* y,
                   std::int64_t ldy, int valid, bool request) {
    constexpr std::int64_t b = Half ? 2 : 4;
    constexpr int G = R * C + C + 1 > 16 ? 1 : C; // weight vectors per group
    __m256 acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j) acc[r][j] = V::zero();
    const auto step = [&](std::int64_t k, const std::uint8_t* p) {
#pragma GCC unroll 4
        for (int j0 = 0; j0 < C; j0 += G) {
            __m256 wv[G];
#pragma GCC unroll 4
            for (int j = 0; j < G; ++j)
                wv[j] = Half ? V::halves(p + (j0 + j) * 8 * b) : V::load(reinterpret_cast<const float*>(p + (j0 + j) * 8 * b));
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                __m256 t;
                if constexpr (G == C) t = V::set1(x[r * ldx + k]);
                else // loaded again per group: GCC would keep one broadcast for both, a register per row
                    asm volatile("vbroadcastss %1, %0" : "=x"(t) : "m"(x[r * ldx + k]));
#pragma GCC unroll 4
                for (int j = 0; j < G; ++j) acc[r][j0 + j] = V::fma(t, wv[j], acc[r][j0 + j]);
            }
        }
    };
    std::int64_t k = 0;
    if (request) {
        const std::int64_t ahead = kPanelAhead * stride;
        for (; k < length; ++k, at += stride) {
#pragma GCC unroll 2
            for (std::int64_t o = 0; o < C * 8 * b; o += 64) __builtin_prefetch(at + ahead + o, 0, 3);
            step(k, at);
        }
    } else
        for (; k < length; ++k, at += stride) step(k, at);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j) {
            const int left = valid - 8 * j;
            if (left <= 0) break;
            float* out = y + r * ldy + 8 * j;
            if (left >= 8) V::store(out, V::add(V::load(out), acc[r][j]));
            else {
                const V::Mask m = V::mask(left);
                V::storeFirst(out, left, V::add(V::loadMasked(out, m), acc[r][j]));
            }
        }
}

using StripFn = void (*)(const float*, std::int64_t, const std::uint8_t*, std::int64_t, std::int64_t, float*, std::int64_t, int, bool);

template <bool Half, int C, int R = 1>
StripFn stripFor(int rows) {
    if constexpr (R > 7) return nullptr;
    else return rows == R ? &dotPanelStrip<Half, R, C> : stripFor<Half, C, R + 1>(rows);
}

void dotPanels(const float* x, std::int64_t ldx, std::int64_t rows, const PackedWeight& w, std::int64_t p, float* y, std::int64_t ldy) {
    const bool half = w.form == PackedWeight::Form::fp16Panels;
    const std::int64_t b = half ? 2 : 4, width = w.panelWidth(p), left = w.N - p * PackedWeight::kPanelColumns;
    const std::int64_t stride = width * b;
    const int valid = static_cast<int>(left < width ? left : width), vectors = static_cast<int>(width / 8);
    const std::uint8_t* panel = w.panel(p);
    for (std::int64_t k0 = 0; k0 < w.K; k0 += kPanelRun) {
        const std::int64_t length = w.K - k0 < kPanelRun ? w.K - k0 : kPanelRun;
        // Blocks of at most 7 rows, as even as they come (8 rows as 4 + 4, not 7 + 1: each block reads the run
        // of the panel again, and a lone row keeps few accumulators); one or two rows take four vectors at a
        // time (their accumulators would otherwise wait on each other's latency), more take two.
        const std::int64_t blocks = (rows + 6) / 7, most = (rows + blocks - 1) / blocks;
        for (std::int64_t m = 0; m < rows; m += most) {
            const int r = static_cast<int>(rows - m < most ? rows - m : most);
            const int C = r <= 2 ? 4 : 2;
            for (int s = 0; s < vectors && 8 * s < valid; s += C) {
                const int c = vectors - s < C ? vectors - s : C;
                const StripFn f = c == 4 ? (half ? stripFor<true, 4>(r) : stripFor<false, 4>(r))
                                         : (half ? stripFor<true, 2>(r) : stripFor<false, 2>(r));
                const std::uint8_t* at = panel + k0 * stride + s * 8 * b;
                f(x + m * ldx + k0, ldx, at, stride, length, y + m * ldy + 8 * s, ldy, valid - 8 * s, m == 0);
            }
        }
    }
}

ONDREL_KERNEL_TARGET_END

} // namespace

const KernelSet& avx2Kernels() {
    static const KernelSet set{kMaxRows, &widenRow, &dotBlock, &dotStoredBlock, V::B, &bytesDotBlock, &scalarRescale, &scalarAbsMax, &scalarQuantize, &scalarQuantizeDigits, kStoredCols, &smallProduct, nullptr, &dotPanels};
    return set;
}

} // namespace coreml::mil::gemm
