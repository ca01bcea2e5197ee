// VectorMath's AVX-512 loops; compiled for AVX-512F and called only on CPUs
// that have it.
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
};
} // namespace

#include "Platform/Accelerate/VectorMathKernels.inl"

namespace vdsp::detail {
VectorMathKernels avx512VectorMath() {
    return {"avx512", kExp, kLog, kSin, kCos, kTanh, kErf, kSigmoid, kSilu, kGelu, kGeluTanh, kGeluSigmoid};
}
} // namespace vdsp::detail
