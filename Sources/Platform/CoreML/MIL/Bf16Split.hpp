// What the float kernels on AMX-BF16 tiles share: fp32 values split exactly into bf16 parts in AVX-512
// registers.
//
// A finite fp32 value a is a1 + a2 + a3 with no loss (a1 = a rounded to bf16, a2 = what is left rounded again,
// a3 the rest: 8 significant bits each). A value that is not finite cannot be split (an infinite a1 leaves a2
// = NaN), and neither can one that rounds to infinity in bf16: both leave a NaN in the last part, which is how
// the callers find them.
#pragma once

#include "Platform/CoreML/MIL/AmxTiles.hpp"

#include <cstdint>
#include <immintrin.h>

namespace coreml::mil::gemm {

#define ONDREL_BF16_INLINE __attribute__((target("avx512f,avx512bw"), always_inline)) inline

// Word i of a two-source word permutation: the high half of float i of the pair (a bf16 value's bits).
alignas(64) inline constexpr std::uint16_t kBf16HighWords[32] = {1,  3,  5,  7,  9,  11, 13, 15, 17, 19, 21,
                                                                 23, 25, 27, 29, 31, 33, 35, 37, 39, 41, 43,
                                                                 45, 47, 49, 51, 53, 55, 57, 59, 61, 63};

// The first `count` of 16 lanes (none for count <= 0, all for count >= 16).
ONDREL_BF16_INLINE __mmask16 lanes(std::int64_t count) {
    return count >= 16  ? static_cast<__mmask16>(0xFFFF)
           : count <= 0 ? 0
                        : static_cast<__mmask16>((1u << count) - 1);
}

// v rounded to the nearest bf16 (ties to even), as a float.
ONDREL_BF16_INLINE __m512 bf16Nearest(__m512 v) {
    const __m512i b = _mm512_castps_si512(v);
    const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(b, 16), _mm512_set1_epi32(1));
    const __m512i r = _mm512_add_epi32(b, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7FFF)));
    return _mm512_castsi512_ps(_mm512_and_si512(r, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
}

// The 32 bf16 of two vectors of floats that are bf16 values (lo elements first).
ONDREL_BF16_INLINE __m512i bf16Pack(__m512 lo, __m512 hi) {
    const __m512i odd = _mm512_load_si512(kBf16HighWords);
    return _mm512_permutex2var_epi16(_mm512_castps_si512(lo), odd, _mm512_castps_si512(hi));
}

// p[0..2] = parts 1 to 3 of v as floats (each a bf16 value); true where v cannot be split.
ONDREL_BF16_INLINE __mmask16 splitThree(__m512 v, __m512* p) {
    p[0] = bf16Nearest(v);
    const __m512 rest = _mm512_sub_ps(v, p[0]);
    p[1] = bf16Nearest(rest);
    p[2] = _mm512_sub_ps(rest, p[1]);
    return _mm512_cmp_ps_mask(p[2], p[2], _CMP_UNORD_Q);
}

// parts[i] = part i + 1 of the 32 values lo, hi in order (three parts, or two where `three` is false); true
// when a value is not finite.
ONDREL_BF16_INLINE bool split(__m512 lo, __m512 hi, bool three, __m512i* parts) {
    if (three) {
        __m512 l[3], h[3];
        const __mmask16 bad = splitThree(lo, l) | splitThree(hi, h);
        for (int i = 0; i < 3; ++i) parts[i] = bf16Pack(l[i], h[i]);
        return bad != 0;
    }
    const __m512 lo1 = bf16Nearest(lo), hi1 = bf16Nearest(hi);
    const __m512 loRest = _mm512_sub_ps(lo, lo1), hiRest = _mm512_sub_ps(hi, hi1);
    parts[0] = bf16Pack(lo1, hi1);
    parts[1] = bf16Pack(loRest, hiRest);
    return (_mm512_cmp_ps_mask(loRest, loRest, _CMP_UNORD_Q) | _mm512_cmp_ps_mask(hiRest, hiRest, _CMP_UNORD_Q)) != 0;
}

#undef ONDREL_BF16_INLINE


} // namespace coreml::mil::gemm
