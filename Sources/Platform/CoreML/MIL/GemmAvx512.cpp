// The AVX-512 kernels of weightProduct, compiled for AVX-512 (F, BW, VL) with FMA and F16C and chosen at run time
// only on CPUs that have them; the integer products also need VNNI (Gemm.cpp checks for it apart).
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"

// GCC 12's AVX-512 conversion intrinsics start from _mm512_undefined_ps(), a self-initialised value that
// it then reports as used uninitialised wherever they are inlined (Release builds): no value of ours is.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstring>
#include <immintrin.h>

namespace coreml::mil::gemm {

namespace {

ONDREL_KERNEL_TARGET_BEGIN("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")

struct V {
    using F = __m512;
    using I = __m512i;
    static constexpr int W = 16;
    static F zero() { return _mm512_setzero_ps(); }
    static F set1(float v) { return _mm512_set1_ps(v); }
    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static F load16(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    // The first `count` (0-16) lanes; loads leave the others zero and read nothing there, stores leave them alone.
    using Mask = __mmask16;
    static Mask mask(int count) { return static_cast<Mask>((1u << count) - 1); }
    static F loadMasked(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
    static void storeMasked(float* p, Mask m, F v) { _mm512_mask_storeu_ps(p, m, v); }
    static void storeFirst(float* p, int count, F v) { storeMasked(p, mask(count), v); }
    static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static float sum(F v) { return _mm512_reduce_add_ps(v); }
    static F toFloat(I c) { return _mm512_cvtepi32_ps(c); }
    static F halves(const std::uint8_t* p) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
    static I bytes(const std::uint8_t* p, bool isSigned) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return isSigned ? _mm512_cvtepi8_epi32(b) : _mm512_cvtepu8_epi32(b);
    }
    static I nibbles(const std::uint8_t* p, bool isSigned) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const __m128i mask = _mm_set1_epi8(0x0F);
        const __m128i e = _mm_unpacklo_epi8(_mm_and_si128(b, mask), _mm_and_si128(_mm_srli_epi16(b, 4), mask));
        I c = _mm512_cvtepu8_epi32(e);
        if (isSigned) c = _mm512_sub_epi32(_mm512_xor_si512(c, _mm512_set1_epi32(8)), _mm512_set1_epi32(8));
        return c;
    }
    static F lut16(I c, F table, const float*) { return _mm512_permutexvar_ps(c, table); }
    static F gather(I c, const float* table) { return _mm512_i32gather_ps(c, table, 4); }
    // Integer products (VNNI): 64 byte pairs per step.
    using A = __m512i;
    static constexpr int B = 64;
    static A zeroA() { return _mm512_setzero_si512(); }
    static A dotBytes(A acc, const std::uint8_t* u, const std::int8_t* q) {
        return _mm512_dpbusd_epi32(acc, _mm512_loadu_si512(u), _mm512_loadu_si512(q));
    }
    static std::int32_t sumA(A v) { return _mm512_reduce_add_epi32(v); }
    // out[i] = sum(v[i]) for i < 16, each added up in sum's order (halves, quarters, pairs, then the last two), so
    // with its bits; the shuffles serve four or eight vectors at a time instead of one.
    static constexpr bool kSums16 = true;
    static void sums16(const F* v, float* out) {
        F x[8], y[4], z[2];
        for (int i = 0; i < 8; ++i) // [v0 halves summed, v1's] per pair
            x[i] = _mm512_add_ps(_mm512_shuffle_f32x4(v[2 * i], v[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm512_shuffle_f32x4(v[2 * i], v[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
        for (int i = 0; i < 4; ++i) // one vector's quarters summed per 128-bit lane: v[4i + lane]
            y[i] = _mm512_add_ps(_mm512_shuffle_f32x4(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_f32x4(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(3, 1, 3, 1)));
        for (int i = 0; i < 2; ++i) // per lane: elements 0 + 2 and 1 + 3 of two vectors
            z[i] = _mm512_add_ps(_mm512_shuffle_ps(y[2 * i], y[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm512_shuffle_ps(y[2 * i], y[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
        // Element e of lane L: the sum of v[4e + L].
        const F r = _mm512_add_ps(_mm512_shuffle_ps(z[0], z[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                  _mm512_shuffle_ps(z[0], z[1], _MM_SHUFFLE(3, 1, 3, 1)));
        const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        _mm512_storeu_ps(out, _mm512_permutexvar_ps(order, r));
    }
    static constexpr int kSumsAtOnce = 16;
    static void sumsAtOnce(const F* v, float* out) { sums16(v, out); }
};

constexpr int kMaxRows = 8;
// Stored-row dot blocks take up to four weight rows while their accumulators stay within 28 of the 32
// registers (up to 7 input rows): each input load then feeds four products.
constexpr int kStoredCols = 4;
constexpr int kStoredAcc = 28;

#include "Platform/CoreML/MIL/GemmKernels.inl"

// Column panels: per k, the R input values broadcast one at a time against C vectors of the panel's columns (R x C
// accumulators, each an output's sum in k's order). The panel streams from memory in order, one load per vector
// of weights, its lines requested 32 k ahead (8 KiB of fp32, 4 KiB of fp16 at 64 columns): with rows read as
// stored, the input loads beside every weight line kept one core from reading near memory speed.
// fp16 panels of 7 rows x 4 vectors take a k's weights two vectors at a time, each against every row's input
// (broadcast once per pair): 28 accumulators + 2 weights + 1 input fit the 32 registers, where with all four
// weights GCC kept accumulators on the stack. The block is then bound by the FMAs rather than the spills: one
// core ran it at ~97% of its FMA rate on panels in cache (~88% before), and a 7-row stack of fp16 products 3-12%
// faster on one thread, ~4% on four, 5-10% on four beside a spinner per core (where each thread's core is its
// limit). fp32 keeps all four: its block waits on memory, and the extra broadcasts measured no faster there.
template <bool Half, int R, int C>
void dotPanelFixed(const float* x, std::int64_t ldx, const std::uint8_t* panel, std::int64_t k0, std::int64_t length, float* y,
                   std::int64_t ldy, int valid) {
    constexpr std::int64_t b = Half ? 2 : 4, kb = 16 * C * b, ahead = 32 * kb;
    constexpr int G = Half && R * C + C + 1 > 32 ? 2 : C; // weight vectors per group
    __m512 acc[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j) acc[r][j] = V::zero();
    const std::uint8_t* p = panel + k0 * kb;
    const auto step = [&](std::int64_t k, const std::uint8_t* at) {
#pragma GCC unroll 4
        for (int j0 = 0; j0 < C; j0 += G) {
            __m512 wv[G];
#pragma GCC unroll 4
            for (int j = 0; j < G; ++j)
                wv[j] = Half ? V::halves(at + (j0 + j) * 16 * b) : V::load(reinterpret_cast<const float*>(at + (j0 + j) * 16 * b));
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                __m512 t;
                if constexpr (G == C) t = V::set1(x[r * ldx + k]);
                else // loaded again per group: GCC would keep one broadcast for both, a register per row
                    asm volatile("vbroadcastss %1, %0" : "=v"(t) : "m"(x[r * ldx + k]));
#pragma GCC unroll 4
                for (int j = 0; j < G; ++j) acc[r][j0 + j] = V::fma(t, wv[j], acc[r][j0 + j]);
            }
        }
    };
    std::int64_t k = 0;
    for (; k + 4 <= length; k += 4, p += 4 * kb) {
#pragma GCC unroll 16
        for (std::int64_t o = 0; o < 4 * kb; o += 64) __builtin_prefetch(p + ahead + o, 0, 3);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) step(k + i, p + i * kb);
    }
    for (; k < length; ++k, p += kb) step(k, p);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j) {
            const int left = valid - 16 * j;
            if (left <= 0) break;
            const __mmask16 m = left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
            float* out = y + r * ldy + 16 * j;
            _mm512_mask_storeu_ps(out, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, out), acc[r][j]));
        }
}

using PanelFn = void (*)(const float*, std::int64_t, const std::uint8_t*, std::int64_t, std::int64_t, float*, std::int64_t, int);

template <bool Half, int C, int R = 1>
PanelFn panelFor(int rows) {
    if constexpr (R > 7) return nullptr;
    else return rows == R ? &dotPanelFixed<Half, R, C> : panelFor<Half, C, R + 1>(rows);
}

template <bool Half>
PanelFn panelFor(int rows, std::int64_t width) {
    switch (width) {
    case 16: return panelFor<Half, 1>(rows);
    case 32: return panelFor<Half, 2>(rows);
    case 48: return panelFor<Half, 3>(rows);
    default: return panelFor<Half, 4>(rows);
    }
}

void dotPanels(const float* x, std::int64_t ldx, std::int64_t rows, const PackedWeight& w, std::int64_t p, float* y, std::int64_t ldy) {
    const bool half = w.form == PackedWeight::Form::fp16Panels;
    const std::int64_t width = w.panelWidth(p), left = w.N - p * PackedWeight::kPanelColumns;
    const int valid = static_cast<int>(left < width ? left : width);
    for (std::int64_t k0 = 0; k0 < w.K; k0 += kPanelRun) {
        const std::int64_t length = w.K - k0 < kPanelRun ? w.K - k0 : kPanelRun;
        // Blocks of at most 7 rows: 28 accumulators beside the weights.
        for (std::int64_t m = 0; m < rows; m += 7) {
            const int r = rows - m < 7 ? static_cast<int>(rows - m) : 7;
            const PanelFn f = half ? panelFor<true>(r, width) : panelFor<false>(r, width);
            f(x + m * ldx + k0, ldx, w.panel(p), k0, length, y + m * ldy, ldy, valid);
        }
    }
}

float absMax(const float* x, std::int64_t count) {
    // Four running maxima, so that the loop is not held to one max's latency a vector; max takes its second operand
    // when one is NaN: the running maxima stay.
    __m512 m0 = _mm512_setzero_ps(), m1 = m0, m2 = m0, m3 = m0;
    std::int64_t k = 0;
    for (; k + 64 <= count; k += 64) {
        m0 = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(x + k)), m0);
        m1 = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(x + k + 16)), m1);
        m2 = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(x + k + 32)), m2);
        m3 = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(x + k + 48)), m3);
    }
    for (; k + 16 <= count; k += 16) m0 = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(x + k)), m0);
    float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(m0, m1), _mm512_max_ps(m2, m3)));
    for (; k < count; ++k) {
        const float v = x[k] < 0 ? -x[k] : x[k];
        if (v > amax) amax = v;
    }
    return amax;
}

std::int32_t quantize(const float* x, std::int64_t count, float inv, std::uint8_t* out) {
    const __m512 scale = _mm512_set1_ps(inv), lo = _mm512_set1_ps(-127.0f), hi = _mm512_set1_ps(127.0f);
    const __m512i bias = _mm512_set1_epi32(128);
    __m512i sum = _mm512_setzero_si512();
    std::int64_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m512 v = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(_mm512_loadu_ps(x + k), scale), lo), hi);
        const __m512i p = _mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        sum = _mm512_add_epi32(sum, p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm512_cvtepi32_epi8(_mm512_add_epi32(p, bias)));
    }
    std::int32_t total = _mm512_reduce_add_epi32(sum);
    if (k < count) total += scalarQuantize(x + k, count - k, inv, out + k);
    return total;
}

void quantizeDigits(const float* x, std::int64_t count, float inv, std::uint8_t* hi, std::uint8_t* lo, std::int32_t* sums) {
    const __m512 scale = _mm512_set1_ps(inv), base = _mm512_set1_ps(kDigitBase), lo127 = _mm512_set1_ps(-127.0f),
                 hi127 = _mm512_set1_ps(127.0f);
    const __m512i bias = _mm512_set1_epi32(128);
    __m512i sumHi = _mm512_setzero_si512(), sumLo = _mm512_setzero_si512();
    std::int32_t packed[2] = {0, 0};
    std::int64_t k = 0;
    // 64 inputs at a time: each digit's 64 codes packed into one store, p + 128 being p with its sign bit flipped
    // (|p| <= 127 packs to bytes unchanged), and summed by vpsadbw as Σ (p + 128) (the 128s taken out at the end).
    // |c - p| <= 1/2 makes |d| <= 127 without the clamp.
    if (count >= 64) {
        const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80)), zero = _mm512_setzero_si512();
        // The dwords of two rounds of packing four vectors (each 128-bit lane then holds four elements of each
        // vector in turn) back in the vectors' order.
        const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        __m512i byteSumHi = zero, byteSumLo = zero;
        for (; k + 64 <= count; k += 64) {
            __m512i p[4], d[4];
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                const __m512 v = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(_mm512_loadu_ps(x + k + 16 * i), scale), lo127), hi127);
                const __m512 r = _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                p[i] = _mm512_cvtps_epi32(r);
                d[i] = _mm512_cvt_roundps_epi32(_mm512_mul_ps(_mm512_sub_ps(v, r), base), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            }
            const __m512i codesHi = _mm512_xor_si512(
                _mm512_permutexvar_epi32(order, _mm512_packs_epi16(_mm512_packs_epi32(p[0], p[1]), _mm512_packs_epi32(p[2], p[3]))), flip);
            const __m512i codesLo = _mm512_xor_si512(
                _mm512_permutexvar_epi32(order, _mm512_packs_epi16(_mm512_packs_epi32(d[0], d[1]), _mm512_packs_epi32(d[2], d[3]))), flip);
            _mm512_storeu_si512(hi + k, codesHi);
            _mm512_storeu_si512(lo + k, codesLo);
            byteSumHi = _mm512_add_epi64(byteSumHi, _mm512_sad_epu8(codesHi, zero));
            byteSumLo = _mm512_add_epi64(byteSumLo, _mm512_sad_epu8(codesLo, zero));
        }
        packed[0] = static_cast<std::int32_t>(_mm512_reduce_add_epi64(byteSumHi) - 128 * k);
        packed[1] = static_cast<std::int32_t>(_mm512_reduce_add_epi64(byteSumLo) - 128 * k);
    }
    for (; k + 16 <= count; k += 16) {
        const __m512 v = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(_mm512_loadu_ps(x + k), scale), lo127), hi127);
        const __m512 r = _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m512 e = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(_mm512_sub_ps(v, r), base), lo127), hi127);
        const __m512i p = _mm512_cvtps_epi32(r);
        const __m512i d = _mm512_cvt_roundps_epi32(e, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        sumHi = _mm512_add_epi32(sumHi, p);
        sumLo = _mm512_add_epi32(sumLo, d);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(hi + k), _mm512_cvtepi32_epi8(_mm512_add_epi32(p, bias)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + k), _mm512_cvtepi32_epi8(_mm512_add_epi32(d, bias)));
    }
    std::int32_t tail[2] = {0, 0};
    if (k < count) scalarQuantizeDigits(x + k, count - k, inv, hi + k, lo + k, tail);
    sums[0] = packed[0] + _mm512_reduce_add_epi32(sumHi) + tail[0];
    sums[1] = packed[1] + _mm512_reduce_add_epi32(sumLo) + tail[1];
}

void rescale(const std::int32_t* p, std::int64_t count, const float* scale, const float* offset, const std::int32_t* codeSum,
             const float* bias, float a, float sum, float* y) {
    const __m512 av = _mm512_set1_ps(a), sv = _mm512_set1_ps(sum);
    const __m512i shift = _mm512_set1_epi32(128);
    std::int64_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m512i c = _mm512_sub_epi32(_mm512_loadu_si512(p + j), _mm512_mullo_epi32(shift, _mm512_loadu_si512(codeSum + j)));
        const __m512 e = _mm512_mul_ps(_mm512_loadu_ps(scale + j), av);
        const __m512 d = _mm512_sub_ps(_mm512_cvtepi32_ps(c), _mm512_mul_ps(_mm512_loadu_ps(offset + j), sv));
        const __m512 b = bias ? _mm512_loadu_ps(bias + j) : _mm512_setzero_ps();
        _mm512_storeu_ps(y + j, _mm512_add_ps(b, _mm512_mul_ps(e, d)));
    }
    if (j < count)
        scalarRescale(p + j, count - j, scale + j, offset + j, codeSum + j, bias ? bias + j : nullptr, a, sum, y + j);
}

void rescaleDigits(const std::int32_t* p, int rows, std::int64_t count, const float* scale, const float* offset,
                   const std::int32_t* codeSum, const float* bias, const float* a, const std::int32_t* sum, bool relu,
                   const float* residual, std::int64_t ldr, float factor, float* y, std::int64_t ldy) {
    const __m512 zero = _mm512_setzero_ps(), f = _mm512_set1_ps(factor);
    const __m512i shift = _mm512_set1_epi32(128);
    // 16 columns at a time, their constants in registers for every row; lanes past `count` neither read nor written.
    for (std::int64_t j = 0; j < count; j += 16) {
        const __mmask16 lanes = count - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (count - j)) - 1);
        const __m512 s = _mm512_maskz_loadu_ps(lanes, scale + j), o = _mm512_maskz_loadu_ps(lanes, offset + j);
        const __m512i c = _mm512_mullo_epi32(shift, _mm512_maskz_loadu_epi32(lanes, codeSum + j));
        const __m512 b = bias ? _mm512_maskz_loadu_ps(lanes, bias + j) : zero;
        for (int i = 0; i < rows; ++i) {
            __m512 v = b;
            for (int d = 0; d < 2; ++d) {
                const int r = d * rows + i;
                const __m512i q = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(lanes, p + r * 64 + j), c);
                const __m512 e = _mm512_mul_ps(s, _mm512_set1_ps(a[r]));
                const __m512 t = _mm512_sub_ps(_mm512_cvtepi32_ps(q), _mm512_mul_ps(o, _mm512_set1_ps(static_cast<float>(sum[r]))));
                v = _mm512_add_ps(v, _mm512_mul_ps(e, t));
            }
            if (relu) v = _mm512_max_ps(v, zero); // v > 0 ? v : 0, NaN to 0 as the scalar relu
            if (residual) v = _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, residual + i * ldr + j), _mm512_mul_ps(v, f));
            _mm512_mask_storeu_ps(y + i * ldy + j, lanes, v);
        }
    }
}

ONDREL_KERNEL_TARGET_END

} // namespace

const KernelSet& avx512Kernels() {
    static const KernelSet set{kMaxRows, &widenRow, &dotBlock, &dotStoredBlock, V::B, &bytesDotBlock, &rescale, &absMax, &quantize, &quantizeDigits, kStoredCols, &smallProduct, &rescaleDigits, &dotPanels};
    return set;
}

} // namespace coreml::mil::gemm
