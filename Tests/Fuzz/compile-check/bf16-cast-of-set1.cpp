// A bf16 dot product whose operand is a bf16 cast of _mm512_set1_epi32: clang 16's optimiser crashes on it.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

__attribute__((target("avx512f,avx512bf16"))) __m512 dot(const std::uint16_t* h, __m512bh w, __m512 acc) {
    std::int32_t word;
    std::memcpy(&word, h, 4);
    const __m512bh b = (__m512bh)_mm512_set1_epi32(word);
    return _mm512_dpbf16_ps(acc, b, w);
}
