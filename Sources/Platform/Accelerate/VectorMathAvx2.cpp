// VectorMath's AVX2 loops; compiled for AVX2 and FMA and called only on
// CPUs that have them.
#include <immintrin.h>
#include <sleef.h>

#include "Platform/Accelerate/VectorMathKernels.hpp"

namespace {
// Eight-lane AVX2 versions of the operations used by the shared kernel loops; the .inl included
// after this definition instantiates those loops for __m256.
struct V {
    using F = __m256;
    static constexpr std::size_t W = 8;
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F set1(float v) { return _mm256_set1_ps(v); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F div(F a, F b) { return _mm256_div_ps(a, b); }
    // ORing in the sign bit gives -|x| in every lane, NaN lanes included, without a compare.
    static F negAbs(F x) { return _mm256_or_ps(x, _mm256_set1_ps(-0.0f)); }
    // An ordered less-than is false for NaN, so a NaN lane takes b.
    static F whereNegative(F x, F a, F b) { return _mm256_blendv_ps(b, a, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ)); }
    static F exp(F x) { return Sleef_expf8_u10avx2(x); }
    static F log(F x) { return Sleef_logf8_u10avx2(x); }
    static F sin(F x) { return Sleef_sinf8_u10avx2(x); }
    static F cos(F x) { return Sleef_cosf8_u10avx2(x); }
    static F tanh(F x) { return Sleef_tanhf8_u10avx2(x); }
    static F erf(F x) { return Sleef_erff8_u10avx2(x); }
    static F erfc(F x) { return Sleef_erfcf8_u15avx2(x); }
    // There is no inline fast path here; the SLEEF exp also covers the non-positive inputs.
    static F expNonPositive(F x) { return exp(x); }
};
} // namespace

#include "Platform/Accelerate/VectorMathKernels.inl"

namespace vdsp::detail {
VectorMathKernels avx2VectorMath() {
    return {"avx2", kExp, kLog, kSin, kCos, kTanh, kErf, kSigmoid, kSilu, kGelu, kGeluTanh, kGeluSigmoid};
}
} // namespace vdsp::detail
