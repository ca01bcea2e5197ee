/*
 * Defines the one-lane kernel set and the run-time dispatch for the vector math functions. The
 * shared loops in VectorMathKernels.inl are instantiated here with a scalar V, which gives the
 * "scalar" set. availableVectorMathKernels lists that set first and appends the AVX2 and AVX-512
 * sets the CPU supports. Every public function forwards to the last entry, which is fixed on first
 * use.
 */
#include "Platform/Accelerate/VectorMath.hpp"

#include <sleef.h>

namespace {
// One lane: SLEEF's scalar functions, with the same accuracy as the vector ones.
struct V {
    using F = float;
    static constexpr std::size_t W = 1;
    static F load(const float* p) { return *p; }
    static void store(float* p, F v) { *p = v; }
    static F set1(float v) { return v; }
    static F add(F a, F b) { return a + b; }
    static F mul(F a, F b) { return a * b; }
    static F div(F a, F b) { return a / b; }
    // Returns the negative magnitude, so the sigmoid loops only ever raise e to a non-positive
    // power and cannot overflow.
    static F negAbs(F x) { return -__builtin_fabsf(x); }
    static F whereNegative(F x, F a, F b) { return x < 0 ? a : b; }
    static F exp(F x) { return Sleef_expf_u10(x); }
    static F log(F x) { return Sleef_logf_u10(x); }
    static F sin(F x) { return Sleef_sinf_u10(x); }
    static F cos(F x) { return Sleef_cosf_u10(x); }
    static F tanh(F x) { return Sleef_tanhf_u10(x); }
    static F erf(F x) { return Sleef_erff_u10(x); }
    static F erfc(F x) { return Sleef_erfcf_u15(x); }
    // There is no inline fast path on one lane, so e^x for x <= 0 is just the general SLEEF exp.
    static F expNonPositive(F x) { return exp(x); }
};
} // namespace

#include "Platform/Accelerate/VectorMathKernels.inl"

namespace vdsp {

namespace detail {
VectorMathKernels avx2VectorMath();
VectorMathKernels avx512VectorMath();
} // namespace detail

const std::vector<VectorMathKernels>& availableVectorMathKernels() {
    static const std::vector<VectorMathKernels> sets = [] {
        std::vector<VectorMathKernels> s{{"scalar", kExp, kLog, kSin, kCos, kTanh, kErf, kSigmoid, kSilu, kGelu, kGeluTanh, kGeluSigmoid}};
        __builtin_cpu_init();
        // Pushing AVX2 before AVX-512 makes back() the widest set the CPU supports.
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) s.push_back(detail::avx2VectorMath());
        if (__builtin_cpu_supports("avx512f")) s.push_back(detail::avx512VectorMath());
        return s;
    }();
    return sets;
}

namespace {
const VectorMathKernels& best() {
    // The reference is bound once; it refers into a function-static vector, so it never dangles.
    static const VectorMathKernels& k = availableVectorMathKernels().back();
    return k;
}
} // namespace

void vexp(const float* a, float* c, std::size_t n) { best().exp(a, c, n); }
void vlog(const float* a, float* c, std::size_t n) { best().log(a, c, n); }
void vsin(const float* a, float* c, std::size_t n) { best().sin(a, c, n); }
void vcos(const float* a, float* c, std::size_t n) { best().cos(a, c, n); }
void vtanh(const float* a, float* c, std::size_t n) { best().tanh(a, c, n); }
void verf(const float* a, float* c, std::size_t n) { best().erf(a, c, n); }
void vsigmoid(const float* a, float* c, std::size_t n) { best().sigmoid(a, c, n); }
void vsilu(const float* a, float* c, std::size_t n) { best().silu(a, c, n); }
void vgelu(const float* a, float* c, std::size_t n) { best().gelu(a, c, n); }
void vgeluTanh(const float* a, float* c, std::size_t n) { best().geluTanh(a, c, n); }
void vgeluSigmoid(const float* a, float* c, std::size_t n) { best().geluSigmoid(a, c, n); }

} // namespace vdsp
