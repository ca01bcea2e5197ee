// VectorMath's AVX-512 loops; compiled for AVX-512F and called only on CPUs
// that have it.

// GCC 12's AVX-512 intrinsics that start from _mm512_undefined_ps() (max, roundscale, scalef) are reported as
// reading it uninitialised wherever they are inlined: no value of ours is.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstdint>
#include <immintrin.h>
#include <sleef.h>

#include "Platform/Accelerate/VectorMathKernels.hpp"

namespace {
struct V {
    using F = __m512;
    static constexpr std::size_t W = 16;
    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static F set1(float v) { return _mm512_set1_ps(v); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F div(F a, F b) { return _mm512_div_ps(a, b); }
    static F negAbs(F x) { return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN))); }
    static F whereNegative(F x, F a, F b) { return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ), b, a); }
    static F exp(F x) { return Sleef_expf16_u10avx512f(x); }
    static F log(F x) { return Sleef_logf16_u10avx512f(x); }
    static F sin(F x) { return Sleef_sinf16_u10avx512f(x); }
    static F cos(F x) { return Sleef_cosf16_u10avx512f(x); }
    static F tanh(F x) { return Sleef_tanhf16_u10avx512f(x); }
    static F erf(F x) { return Sleef_erff16_u10avx512f(x); }
    static F erfc(F x) { return Sleef_erfcf16_u15avx512f(x); }
    // e^x for x <= 0 (or NaN), inline: the sigmoids take e^-|x| for every element, and a call into SLEEF for
    // each vector cost as much as the rest of a silu. n = round(x / ln 2), r = x - n ln 2 in two parts
    // (Cody-Waite), e^r by Cephes' polynomial on [-ln 2 / 2, ln 2 / 2], times 2^n by scalef, which
    // rounds a subnormal result once and gives 0 below. Within 1.26 ulp over every float in [-110, 0] (SLEEF's:
    // 1.0). -inf becomes 0 through the clamp, which passes a NaN on (max returns its second operand when one is
    // NaN).
    static F expNonPositive(F x) {
        x = _mm512_max_ps(_mm512_set1_ps(-104.0f), x);
        const F n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        F r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
        r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
        F p = _mm512_set1_ps(1.9875691500e-4f);
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
        p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
        return _mm512_scalef_ps(p, n);
    }
};
} // namespace

#include "Platform/Accelerate/VectorMathKernels.inl"

namespace vdsp::detail {
VectorMathKernels avx512VectorMath() {
    return {"avx512", kExp, kLog, kSin, kCos, kTanh, kErf, kSigmoid, kSilu, kGelu, kGeluTanh, kGeluSigmoid};
}
} // namespace vdsp::detail
