/*
 * Converts between IEEE binary16 and binary32 by bit manipulation, one value at a time. The bulk
 * versions use F16C instructions on x86-64 in blocks of eight when the CPU reports support, and
 * finish any remainder with the scalar routines. The CPU check runs once and is cached in a
 * function-local static.
 */
#include "Platform/CoreML/Float16.hpp"

#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace coreml {

// For example, 0x3C00 has exponent 15 and mantissa 0; rebiased, the exponent becomes 15 + 112 =
// 127, which gives 1.0f.
float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1fu;
    std::uint32_t mant = h & 0x3ffu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else { // subnormal: normalise
            // The subnormal is shifted left until the implicit bit 0x400 appears, lowering the
            // exponent by one per shift. For example, 0x0001 takes ten shifts, ends with exponent
            // 103 and becomes 2^-24.
            exp = 127 - 15 + 1;
            while ((mant & 0x400u) == 0) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3ffu;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 0x1f) {
        // Infinity and NaN take the all-ones float exponent, and the mantissa is kept, so NaN
        // payload bits survive.
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::uint16_t floatToHalf(float value) {
    std::uint32_t x;
    std::memcpy(&x, &value, 4);
    const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u) { // inf or NaN
        // The quiet bit 0x200 is set on NaNs so that truncating the payload to 10 bits cannot turn
        // a NaN into infinity.
        return static_cast<std::uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u | ((absx >> 13) & 0x3ffu) : 0));
    }
    if (absx >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u); // rounds to inf
    if (absx < 0x38800000u) { // result is subnormal or zero
        if (absx < 0x33000000u) return sign; // below half of the smallest subnormal
        const std::uint32_t exp = absx >> 23;
        const std::uint32_t mant = (absx & 0x7fffffu) | 0x800000u;
        // shift moves the 24-bit significand, implicit bit included, down to the half subnormal
        // scale. The bits shifted out decide rounding to nearest, with ties going to the even
        // result.
        const std::uint32_t shift = 126 - exp; // 14..24
        std::uint32_t result = mant >> shift;
        const std::uint32_t rem = mant & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (rem > halfway || (rem == halfway && (result & 1u))) ++result;
        return static_cast<std::uint16_t>(sign | result);
    }
    // One subtraction rebiases the exponent and drops 13 mantissa bits. A carry from rounding
    // flows into the exponent, which yields the next power of two.
    std::uint32_t result = ((absx >> 13) - ((127 - 15) << 10)) & 0xffffu;
    const std::uint32_t rem = absx & 0x1fffu;
    if (rem > 0x1000u || (rem == 0x1000u && (result & 1u))) ++result;
    return static_cast<std::uint16_t>(sign | result);
}

namespace {

#if defined(__x86_64__)
bool hasF16C() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        // The F16C bit alone is not enough: AVX must also be usable, because the 256-bit
        // conversions use YMM registers.
        return __builtin_cpu_supports("avx") && (c & (1u << 29)) != 0; // CPUID.1:ECX.F16C
    }();
    return has;
}

__attribute__((target("f16c,avx"))) void halfToFloatF16C(const std::uint16_t* in, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) out[i] = halfToFloat(in[i]);
}

__attribute__((target("f16c,avx"))) void floatToHalfF16C(const float* in, std::uint16_t* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // _MM_FROUND_TO_NEAREST_INT rounds to nearest even, the same rule floatToHalf applies to
        // the tail.
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
    }
    for (; i < n; ++i) out[i] = floatToHalf(in[i]);
}
#endif

} // namespace

void halfToFloat(const std::uint16_t* in, float* out, std::size_t count) {
#if defined(__x86_64__)
    if (hasF16C()) return halfToFloatF16C(in, out, count);
#endif
    for (std::size_t i = 0; i < count; ++i) out[i] = halfToFloat(in[i]);
}

void floatToHalf(const float* in, std::uint16_t* out, std::size_t count) {
#if defined(__x86_64__)
    if (hasF16C()) return floatToHalfF16C(in, out, count);
#endif
    for (std::size_t i = 0; i < count; ++i) out[i] = floatToHalf(in[i]);
}

} // namespace coreml
