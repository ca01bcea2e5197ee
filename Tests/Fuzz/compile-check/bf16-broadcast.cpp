// The same product with the pair of values broadcast from a 128-bit vector, which clang 16 compiles.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

__attribute__((target("avx512f,avx512bf16"))) __m512 dot(const std::uint16_t* h, __m512bh w, __m512 acc) {
    std::int32_t word;
    std::memcpy(&word, h, 4);
    const __m512bh b = (__m512bh)_mm512_broadcastd_epi32(_mm_cvtsi32_si128(word));
    return _mm512_dpbf16_ps(acc, b, w);
}
