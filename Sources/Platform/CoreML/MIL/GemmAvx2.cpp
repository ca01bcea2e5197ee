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

ONDREL_KERNEL_TARGET_END

} // namespace

const KernelSet& avx2Kernels() {
    static const KernelSet set{kMaxRows, &widenRow, &dotBlock, &dotStoredBlock, V::B, &bytesDotBlock, &scalarRescale, &scalarAbsMax, &scalarQuantize, &scalarQuantizeDigits, kStoredCols, &smallProduct};
    return set;
}

} // namespace coreml::mil::gemm
