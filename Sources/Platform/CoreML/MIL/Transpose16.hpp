// The 16 x 16 transpose of 32-bit elements in AVX-512 registers that the float kernels' packing uses.
#pragma once

#include <immintrin.h>

namespace coreml::mil::gemm {

// r[i] = column i of the 16 x 16 block of 32-bit elements whose rows are r[0..15].
__attribute__((target("avx512f"), always_inline)) inline void transpose16(__m512* r) {
    __m512 t[16];
    for (int j = 0; j < 8; ++j) {
        t[2 * j] = _mm512_unpacklo_ps(r[2 * j], r[2 * j + 1]);
        t[2 * j + 1] = _mm512_unpackhi_ps(r[2 * j], r[2 * j + 1]);
    }
    for (int j = 0; j < 4; ++j) {
        r[4 * j] = _mm512_shuffle_ps(t[4 * j], t[4 * j + 2], 0x44);
        r[4 * j + 1] = _mm512_shuffle_ps(t[4 * j], t[4 * j + 2], 0xEE);
        r[4 * j + 2] = _mm512_shuffle_ps(t[4 * j + 1], t[4 * j + 3], 0x44);
        r[4 * j + 3] = _mm512_shuffle_ps(t[4 * j + 1], t[4 * j + 3], 0xEE);
    }
    for (int j = 0; j < 2; ++j)
        for (int q = 0; q < 4; ++q) {
            t[8 * j + q] = _mm512_shuffle_f32x4(r[8 * j + q], r[8 * j + q + 4], 0x88);
            t[8 * j + q + 4] = _mm512_shuffle_f32x4(r[8 * j + q], r[8 * j + q + 4], 0xdd);
        }
    for (int q = 0; q < 8; ++q) {
        r[q] = _mm512_shuffle_f32x4(t[q], t[q + 8], 0x88);
        r[q + 8] = _mm512_shuffle_f32x4(t[q], t[q + 8], 0xdd);
    }
}

} // namespace coreml::mil::gemm
