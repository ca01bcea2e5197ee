/*
 * Plain-loop versions of the element-wise, reduction, extremum and half-float routines. All
 * reductions go through one template that sums into eight interleaved partial accumulators and
 * then combines them in a fixed pairwise tree. The result is therefore repeatable for a given n,
 * but its last bits may differ from a strict left-to-right sum. Half-float conversion uses F16C
 * instructions when the CPU has AVX and F16C, which is checked once, and otherwise converts
 * element by element.
 */
#include "Platform/Accelerate/Vector.hpp"

#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vdsp {

namespace {

#if defined(__x86_64__)
// Without F16C every _Float16 conversion is a library call per element; with it, eight at a time (the same
// round-to-nearest-even results).
bool hasF16C() {
    static const bool has = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    return has;
}

__attribute__((target("f16c,avx"))) void floatToHalfF16C(const float* in, _Float16* out, std::size_t n) {
    std::size_t i = 0;
    // Eight floats per step go through one 256-bit conversion, and the remaining n % 8 go through
    // the scalar loop; for example, n = 20 gives two vector steps and four scalar ones.
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    }
    for (; i < n; ++i) out[i] = static_cast<_Float16>(in[i]);
}

__attribute__((target("f16c,avx"))) void halfToFloatF16C(const _Float16* in, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
    }
    for (; i < n; ++i) out[i] = static_cast<float>(in[i]);
}
#endif

} // namespace

void vclr(float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = 0.0f;
}
void vfill(float value, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = value;
}
void vadd(const float* a, const float* b, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] + b[i];
}
void vsub(const float* a, const float* b, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] - b[i];
}
void vmul(const float* a, const float* b, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * b[i];
}
void vsmul(const float* a, float s, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * s;
}
void vsma(const float* a, float s, const float* b, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * s + b[i];
}
void vsq(const float* a, float* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * a[i];
}

// Reductions keep eight partial sums so the loop vectorises without reassociation flags.
namespace {
template <typename Term>
float reduce(std::size_t n, Term term) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    // For example, with n = 11, elements 0 to 7 each go into acc[0..7] once, the tree adds those
    // eight, and elements 8 to 10 are then added to sum in order.
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) acc[k] += term(i + k);
    float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; i < n; ++i) sum += term(i);
    return sum;
}
} // namespace

float sve(const float* a, std::size_t n) {
    return reduce(n, [a](std::size_t i) { return a[i]; });
}
float svesq(const float* a, std::size_t n) {
    return reduce(n, [a](std::size_t i) { return a[i] * a[i]; });
}
float dotpr(const float* a, const float* b, std::size_t n) {
    return reduce(n, [a, b](std::size_t i) { return a[i] * b[i]; });
}
float meanv(const float* a, std::size_t n) { return n == 0 ? 0.0f : sve(a, n) / static_cast<float>(n); }
float rmsqv(const float* a, std::size_t n) {
    return n == 0 ? 0.0f : std::sqrt(svesq(a, n) / static_cast<float>(n));
}

ValueIndex maxvi(const float* a, std::size_t n) {
    ValueIndex best{-std::numeric_limits<float>::infinity(), 0};
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] > best.value || (i == 0 && !(a[0] < best.value))) best = {a[i], i};
    return best;
}
ValueIndex minvi(const float* a, std::size_t n) {
    ValueIndex best{std::numeric_limits<float>::infinity(), 0};
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] < best.value || (i == 0 && !(a[0] > best.value))) best = {a[i], i};
    return best;
}

void convertFloatToHalf(const float* in, _Float16* out, std::size_t n) {
#if defined(__x86_64__)
    // Returning the void call leaves the generic loop below for CPUs without F16C and for non-x86
    // builds.
    if (hasF16C()) return floatToHalfF16C(in, out, n);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<_Float16>(in[i]);
}
void convertHalfToFloat(const _Float16* in, float* out, std::size_t n) {
#if defined(__x86_64__)
    if (hasF16C()) return halfToFloatF16C(in, out, n);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

} // namespace vdsp
