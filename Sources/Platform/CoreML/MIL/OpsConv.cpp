// conv (1-D and 2-D, groups, dilations, every pad type). With one group and a constant kernel (prepared at load
// as a matrix, see PackedWeight), the input's windows are written as rows, one per output position, and
// multiplied by it through weightProduct; with fp32 rows and channels-first values the result is written
// channel-major instead, the weight times the transposed windows. Otherwise im2col + sgemm; depthwise
// convolutions run a direct loop (vector loops on AVX-512), and 1x1 convolutions without padding or stride
// multiply the input as it is. A 1-D convolution with few input channels and long taps reads each frame's taps
// where they lie (longTapConv). A 1-D pointwise convolution also reads and writes time-major values ([N, T, C], a
// transpose folded into it at load) in place; a 1-D depthwise one reads and writes them, and may end in a batch
// norm's scale and shift and a silu the planner folded into it (Node::fusedSilu). A 2-D convolution of one input
// channel whose relu'd result only a depthwise convolution reads runs with it (convDepthwiseOp), a block of rows at a
// time; so does a 1x1 convolution in that place (pointwiseDepthwiseOp).
#include "Platform/Accelerate/VectorMath.hpp"
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/GemmBlocked.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"
#include "Platform/CoreML/MIL/OpHelpers.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"
#include "Platform/CoreML/MIL/Transpose16.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <vector>

namespace coreml::mil {

namespace {

// One tile of transposeInto of up to 16 x 16 in AVX-512 registers: `rows` rows of `cols` columns read, `cols` rows of
// `rows` columns written, by masked loads and stores (edge tiles as fast as whole ones). GCC 12 takes the deliberately
// undefined operand of the shuffle intrinsics (_mm512_undefined_ps) for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) void transposeTile16(const float* src, std::int64_t lds, std::int64_t rows, std::int64_t cols,
                                                        float* dst, std::int64_t ldd) {
    const auto colMask = static_cast<__mmask16>((1u << cols) - 1), rowMask = static_cast<__mmask16>((1u << rows) - 1);
    __m512 r[16];
    for (int i = 0; i < 16; ++i) r[i] = i < rows ? _mm512_maskz_loadu_ps(colMask, src + i * lds) : _mm512_setzero_ps();
    gemm::transpose16(r);
    for (int j = 0; j < cols; ++j) _mm512_mask_storeu_ps(dst + j * ldd, rowMask, r[j]);
}
#pragma GCC diagnostic pop

} // namespace

void transposeInto(const float* src, std::int64_t lds, std::int64_t rows, std::int64_t cols, float* dst, std::int64_t ldd) {
    constexpr std::int64_t tile = 16;
    static const bool wide = __builtin_cpu_supports("avx512f");
    parallelForEach((cols + tile - 1) / tile, rows * cols >= (1 << 15), [&](std::int64_t band) {
        const std::int64_t j0 = band * tile, j1 = std::min(cols, j0 + tile);
        for (std::int64_t i0 = 0; i0 < rows; i0 += tile) {
            const std::int64_t i1 = std::min(rows, i0 + tile);
            if (wide) {
                transposeTile16(src + i0 * lds + j0, lds, i1 - i0, j1 - j0, dst + j0 * ldd + i0, ldd);
                continue;
            }
            for (std::int64_t j = j0; j < j1; ++j)
                for (std::int64_t i = i0; i < i1; ++i) dst[j * ldd + i] = src[i * lds + j];
        }
    });
}

namespace {

struct Geometry {
    std::int64_t N, C, H, W, Co, kH, kW, sH, sW, dH, dW, pT, pB, pL, pR, Ho, Wo, groups;
};

void samePad(std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t dil, bool lower, std::int64_t& before, std::int64_t& after) {
    const std::int64_t keff = (k - 1) * dil + 1;
    const std::int64_t out = (in + s - 1) / s;
    const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * s + keff - in);
    before = lower ? (total + 1) / 2 : total / 2;
    after = total - before;
}

// The windows matrix a product with the prepared weight reads is built in blocks of rows of about this many
// floats (and one block where it is smaller).
constexpr std::int64_t kWindowFloats = std::int64_t{1} << 21;

// Rows [q0, q1) of the windows matrix (row q = n * P + p: batch entry n, output position p = oh * Wo + ow) into
// `rows`: for each kernel position (kh, kw) in order, the C channels of the input position it covers, zeros
// where that lies in the padding. `in` holds the input channels last: [N, H, W, C].
void fillWindows(const Geometry& g, const float* in, std::int64_t q0, std::int64_t q1, float* rows) {
    const std::int64_t C = g.C, P = g.Ho * g.Wo, K = g.kH * g.kW * C;
    const std::size_t channelBytes = static_cast<std::size_t>(C) * sizeof(float);
    parallelForEach((q1 - q0 + 7) / 8, (q1 - q0) * K >= (1 << 16), [&](std::int64_t piece) {
        for (std::int64_t q = q0 + piece * 8; q < std::min(q1, q0 + piece * 8 + 8); ++q) {
            const std::int64_t n = q / P, oh = (q % P) / g.Wo, ow = q % g.Wo;
            const std::int64_t iw0 = ow * g.sW - g.pL;
            float* dst = rows + (q - q0) * K;
            for (std::int64_t kh = 0; kh < g.kH; ++kh, dst += g.kW * C) {
                const std::int64_t ih = oh * g.sH - g.pT + kh * g.dH;
                if (ih < 0 || ih >= g.H) {
                    std::memset(dst, 0, channelBytes * static_cast<std::size_t>(g.kW));
                    continue;
                }
                const float* line = in + (n * g.H + ih) * g.W * C;
                if (g.dW == 1 && iw0 >= 0 && iw0 + g.kW <= g.W) { // the kernel's positions side by side, all inside
                    std::memcpy(dst, line + iw0 * C, channelBytes * static_cast<std::size_t>(g.kW));
                    continue;
                }
                for (std::int64_t kw = 0; kw < g.kW; ++kw) {
                    const std::int64_t iw = iw0 + kw * g.dW;
                    if (iw < 0 || iw >= g.W) std::memset(dst + kw * C, 0, channelBytes);
                    else std::memcpy(dst + kw * C, line + iw * C, channelBytes);
                }
            }
        }
    });
}

ONDREL_KERNEL_TARGET_BEGIN("avx512f")

// The row stride of the plane depthwisePlaneAvx512 reads: each input row behind its left padding, zeros after it
// (its right padding and what the last vectors read past it).
std::int64_t paddedRowFloats(const Geometry& g) { return g.pL + g.W + g.pR + 32; }

// depthwisePlaneAvx512 fetches its input this many floats ahead of the row it copies (8 KB: the next plane's first
// rows near the end of one). A strided front end's planes come from L3 or memory (256 channels of 376 x 32: 12 MB),
// and the fetches keep many lines in flight where the copy alone waits for them a few at a time (2.0 -> 1.2-1.3 ms
// on one thread).
constexpr std::int64_t kPlaneAhead = 2048;

// One channel of a depthwise convolution that steps one input column at a time (dW = 1) with a column stride of 1
// or 2: out [Ho, Wo] = bias + the kernel k [kH, kW] over the plane in [H, W], 16 outputs of a row at a time, each
// summed in a register over the kernel's rows (those in the padding passed over) and columns in order. `padded`
// (scratch of H rows of paddedRowFloats) takes the plane's rows first; a stride of 2 takes every other column of
// two vectors by one permute.
void depthwisePlaneAvx512(const Geometry& g, const float* in, const float* k, float bias, float* out, float* padded) {
    const std::int64_t wp = paddedRowFloats(g), tail = g.pL + g.W;
    const __m512 zero = _mm512_setzero_ps();
    for (std::int64_t h = 0; h < g.H; ++h) {
        float* row = padded + h * wp;
        const float* src = in + h * g.W;
        for (std::int64_t c = 0; c < g.pL; ++c) row[c] = 0.0f;
        for (std::int64_t c = 0; c < g.W; c += 16) {
            const auto mask = static_cast<__mmask16>(g.W - c >= 16 ? 0xFFFF : (1u << (g.W - c)) - 1);
            _mm_prefetch(reinterpret_cast<const char*>(src + c + kPlaneAhead), _MM_HINT_T0);
            _mm512_mask_storeu_ps(row + g.pL + c, mask, _mm512_maskz_loadu_ps(mask, src + c));
        }
        for (std::int64_t c = tail; c < wp; c += 16) {
            const auto mask = static_cast<__mmask16>(wp - c >= 16 ? 0xFFFF : (1u << (wp - c)) - 1);
            _mm512_mask_storeu_ps(row + c, mask, zero);
        }
    }
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    for (std::int64_t oh = 0; oh < g.Ho; ++oh) {
        float* o = out + oh * g.Wo;
        for (std::int64_t j = 0; j < g.Wo; j += 16) {
            const auto mask = static_cast<__mmask16>(g.Wo - j >= 16 ? 0xFFFF : (1u << (g.Wo - j)) - 1);
            __m512 acc = _mm512_set1_ps(bias);
            for (std::int64_t kh = 0; kh < g.kH; ++kh) {
                const std::int64_t ih = oh * g.sH - g.pT + kh * g.dH;
                if (ih < 0 || ih >= g.H) continue;
                const float* taps = k + kh * g.kW;
                const float* row = padded + ih * wp + j * g.sW;
                for (std::int64_t kw = 0; kw < g.kW; ++kw) {
                    const float* base = row + kw;
                    const __m512 v = g.sW == 1 ? _mm512_loadu_ps(base)
                                               : _mm512_permutex2var_ps(_mm512_loadu_ps(base), even, _mm512_loadu_ps(base + 16));
                    acc = _mm512_fmadd_ps(_mm512_set1_ps(taps[kw]), v, acc);
                }
            }
            _mm512_mask_storeu_ps(o + j, mask, acc);
        }
    }
}

// depthwisePlaneAvx512 for a kernel three columns wide at a column stride of 2 with one column of padding on the left
// (a strided front end's), reading the plane's rows of W where they lie (no padded copy; a plane a pointwise
// convolution just made is in cache): 16 outputs of a row from two vectors of 32 input columns, the columns each kernel
// column reads picked by permutes, those in the padding zeros. The same products summed in the same order. (GCC 12
// takes the deliberately undefined operand of the masked-load intrinsics for an uninitialised variable.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
void depthwiseStrideTwoAvx512(const Geometry& g, const float* in, const float* k, float bias, float* out) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    for (std::int64_t oh = 0; oh < g.Ho; ++oh) {
        float* o = out + oh * g.Wo;
        for (std::int64_t j = 0; j < g.Wo; j += 16) {
            const auto mask = static_cast<__mmask16>(g.Wo - j >= 16 ? 0xFFFF : (1u << (g.Wo - j)) - 1);
            const std::int64_t c0 = 2 * j, left = g.W - c0;
            const auto lanes = [](std::int64_t n) {
                return static_cast<__mmask16>(n >= 16 ? 0xFFFF : n <= 0 ? 0 : (1u << n) - 1);
            };
            __m512 acc = _mm512_set1_ps(bias);
            for (std::int64_t kh = 0; kh < g.kH; ++kh) {
                const std::int64_t ih = oh * g.sH - g.pT + kh * g.dH;
                if (ih < 0 || ih >= g.H) continue;
                const float* taps = k + kh * 3;
                const float* row = in + ih * g.W;
                const __m512 lo = _mm512_maskz_loadu_ps(lanes(left), row + c0), hi = _mm512_maskz_loadu_ps(lanes(left - 16), row + c0 + 16);
                const __m512 centre = _mm512_permutex2var_ps(lo, even, hi), right = _mm512_permutex2var_ps(lo, odd, hi);
                // Column 2 ow - 1: the odd columns one lane on, the first the column before the block (padding for the first).
                const __m512 before = _mm512_set1_ps(c0 > 0 && c0 - 1 < g.W ? row[c0 - 1] : 0.0f);
                const __m512 leftCols = _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(right), _mm512_castps_si512(before), 15));
                acc = _mm512_fmadd_ps(_mm512_set1_ps(taps[0]), leftCols, acc);
                acc = _mm512_fmadd_ps(_mm512_set1_ps(taps[1]), centre, acc);
                acc = _mm512_fmadd_ps(_mm512_set1_ps(taps[2]), right, acc);
            }
            _mm512_mask_storeu_ps(o + j, mask, acc);
        }
    }
}
#pragma GCC diagnostic pop

// (GCC 12 takes the deliberately undefined operand of the rounding intrinsics for an uninitialised variable.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// One step ow of a depthwise convolution over time on time-major values: o[c] = bias[c] + Σkw taps[kw][c] ·
// steps[iw][c] for the first `channels` channels (rows of taps and steps g.C apart), 64 channels at a time in four
// registers (four sums in flight). With a scale and shift (one a channel), o[c] = sum · scale[c] + shift[c] instead,
// the product rounded before the sum.
void depthwiseStepAvx512(const Geometry& g, std::int64_t channels, const float* bias, const float* taps, const float* steps,
                         std::int64_t ow, const float* scale, const float* shift, float* o) {
    const auto maskAt = [&](std::int64_t c) {
        return static_cast<__mmask16>(c >= channels ? 0 : channels - c >= 16 ? 0xFFFF : (1u << (channels - c)) - 1);
    };
    for (std::int64_t c0 = 0; c0 < channels; c0 += 64) {
        __mmask16 mask[4];
        __m512 acc[4];
        for (int q = 0; q < 4; ++q) {
            mask[q] = maskAt(c0 + 16 * q);
            acc[q] = _mm512_maskz_loadu_ps(mask[q], bias + c0 + 16 * q);
        }
        for (std::int64_t kw = 0; kw < g.kW; ++kw) {
            const std::int64_t iw = ow * g.sW + kw * g.dW - g.pL;
            if (iw < 0 || iw >= g.W) continue;
            const float* k = taps + kw * g.C + c0;
            const float* in = steps + iw * g.C + c0;
            for (int q = 0; q < 4; ++q)
                acc[q] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask[q], k + 16 * q), _mm512_maskz_loadu_ps(mask[q], in + 16 * q), acc[q]);
        }
        // Rounding given explicitly: the compiler would otherwise fuse the multiply and the add into one.
        constexpr int nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        if (scale)
            for (int q = 0; q < 4; ++q)
                acc[q] = _mm512_add_round_ps(_mm512_mul_round_ps(acc[q], _mm512_maskz_loadu_ps(mask[q], scale + c0 + 16 * q), nearest),
                                             _mm512_maskz_loadu_ps(mask[q], shift + c0 + 16 * q), nearest);
        for (int q = 0; q < 4; ++q) _mm512_mask_storeu_ps(o + c0 + 16 * q, mask[q], acc[q]);
    }
}

// Four steps ow .. ow + 3 as depthwiseStepAvx512 makes them (the same sums in the same order), for steps whose
// taps all fall on values (none in the padding): 32 channels at a time, each tap's two vectors loaded once for
// the four steps, so that taps and values are read from L1. Step ow + j is written at o + j · g.C.
void depthwiseStepsAvx512(const Geometry& g, std::int64_t channels, const float* bias, const float* taps, const float* steps,
                          std::int64_t ow, const float* scale, const float* shift, float* o) {
    constexpr int nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const auto maskAt = [&](std::int64_t c) {
        return static_cast<__mmask16>(c >= channels ? 0 : channels - c >= 16 ? 0xFFFF : (1u << (channels - c)) - 1);
    };
    for (std::int64_t c0 = 0; c0 < channels; c0 += 32) {
        const __mmask16 mask[2] = {maskAt(c0), maskAt(c0 + 16)};
        __m512 acc[4][2];
        for (int h = 0; h < 2; ++h) acc[0][h] = acc[1][h] = acc[2][h] = acc[3][h] = _mm512_maskz_loadu_ps(mask[h], bias + c0 + 16 * h);
        const float* first = steps + (ow * g.sW - g.pL) * g.C + c0;
        for (std::int64_t kw = 0; kw < g.kW; ++kw) {
            const float* k = taps + kw * g.C + c0;
            const __m512 tap[2] = {_mm512_maskz_loadu_ps(mask[0], k), _mm512_maskz_loadu_ps(mask[1], k + 16)};
            const float* in = first + kw * g.dW * g.C;
            for (int j = 0; j < 4; ++j)
                for (int h = 0; h < 2; ++h)
                    acc[j][h] = _mm512_fmadd_ps(tap[h], _mm512_maskz_loadu_ps(mask[h], in + j * g.sW * g.C + 16 * h), acc[j][h]);
        }
        for (int h = 0; h < 2; ++h) {
            const __m512 sc = scale ? _mm512_maskz_loadu_ps(mask[h], scale + c0 + 16 * h) : _mm512_setzero_ps();
            const __m512 sh = scale ? _mm512_maskz_loadu_ps(mask[h], shift + c0 + 16 * h) : _mm512_setzero_ps();
            for (int j = 0; j < 4; ++j) {
                __m512 v = acc[j][h];
                if (scale) v = _mm512_add_round_ps(_mm512_mul_round_ps(v, sc, nearest), sh, nearest);
                _mm512_mask_storeu_ps(o + j * g.C + c0 + 16 * h, mask[h], v);
            }
        }
    }
}
#pragma GCC diagnostic pop

// The sums of the 16 lanes of each of a, b, c and d, in that order. (GCC 12 takes the deliberately undefined operand of
// the shuffle intrinsics for an uninitialised variable, here and where this is inlined.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__m128 laneSums4(__m512 a, __m512 b, __m512 c, __m512 d) {
    // Quarters: [a0 + a2, a1 + a3, b0 + b2, b1 + b3], the same for c and d, then each quarter one vector's.
    const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
    const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xEE));
    __m512 v = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xDD));
    v = _mm512_add_ps(v, _mm512_permute_ps(v, 0x4E));
    v = _mm512_add_ps(v, _mm512_permute_ps(v, 0xB1));
    return _mm512_castps512_ps128(_mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), v));
}

// R output channels of F (1 or 4) frames of a convolution with long taps: out[r * ldo + j] = bias[r] + Σc Σk
// w[r * ldw + c * kW + k] · src[j][c * ldc + k] (then the relu), 16 taps a step (the last one masked), the R x F
// sums in registers.
template <int R, int F>
void longTapFramesAvx512(const float* const* src, std::int64_t ldc, const float* w, std::int64_t ldw, std::int64_t Cg, std::int64_t kW,
                         const float* bias, bool relu, float* out, std::int64_t ldo) {
    static_assert(F == 1 || F == 4);
    __m512 acc[R][F];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < F; ++j) acc[r][j] = _mm512_setzero_ps();
    const std::int64_t whole = kW / 16 * 16;
    const auto tail = static_cast<__mmask16>((1u << (kW - whole)) - 1);
    for (std::int64_t c = 0; c < Cg; ++c) {
        const float* wc = w + c * kW;
        const float* in[F];
        for (int j = 0; j < F; ++j) in[j] = src[j] + c * ldc;
        for (std::int64_t k = 0; k < whole; k += 16) {
            __m512 v[F];
            for (int j = 0; j < F; ++j) v[j] = _mm512_loadu_ps(in[j] + k);
            for (int r = 0; r < R; ++r) {
                const __m512 wv = _mm512_loadu_ps(wc + r * ldw + k);
                for (int j = 0; j < F; ++j) acc[r][j] = _mm512_fmadd_ps(wv, v[j], acc[r][j]);
            }
        }
        if (tail) {
            __m512 v[F];
            for (int j = 0; j < F; ++j) v[j] = _mm512_maskz_loadu_ps(tail, in[j] + whole);
            for (int r = 0; r < R; ++r) {
                const __m512 wv = _mm512_maskz_loadu_ps(tail, wc + r * ldw + whole);
                for (int j = 0; j < F; ++j) acc[r][j] = _mm512_fmadd_ps(wv, v[j], acc[r][j]);
            }
        }
    }
    const __m512 zero = _mm512_setzero_ps();
    for (int r = 0; r < R; ++r) {
        __m128 sums = F == 4 ? laneSums4(acc[r][0], acc[r][F > 1 ? 1 : 0], acc[r][F > 2 ? 2 : 0], acc[r][F > 3 ? 3 : 0])
                             : laneSums4(acc[r][0], zero, zero, zero);
        sums = _mm_add_ps(sums, _mm_set1_ps(bias[r]));
        if (relu) sums = _mm_max_ps(sums, _mm_setzero_ps());
        if (F == 4) _mm_storeu_ps(out + r * ldo, sums);
        else out[r * ldo] = _mm_cvtss_f32(sums);
    }
}
#pragma GCC diagnostic pop

ONDREL_KERNEL_TARGET_END

// Convolutions over one dimension with few input channels and long taps (a filter bank over raw audio): each
// frame's taps lie side by side in every input channel, so with a dilation of 1 a frame inside the input is read
// where it lies, with no windows matrix; frames that reach into the padding, and every frame of a dilated
// kernel, are gathered first (zeros in the padding). Blocks of up to 6 output channels by 4 frames, split over
// the threads by frames. From 64 taps on and up to 8 input and 64 output channels a group it ran faster than the
// windows matrix on the machine measured (1.2-5x on one thread); with 16-32 taps, or 80-256 outputs, it gained
// little or lost on four threads.
constexpr std::int64_t kLongTapFrames = 4, kLongTapRows = 6;

bool longTapShape(const Geometry& g) {
    const std::int64_t Cg = g.C / g.groups, Cog = g.Co / g.groups;
    static const bool wide = __builtin_cpu_supports("avx512f");
    return wide && g.H == 1 && g.kH == 1 && g.pT == 0 && g.Ho == 1 && g.kW >= 64 && Cg <= 8 && Cog <= 64 && !(Cg == 1 && Cog == 1);
}

// x [N, C, W]; w rows [Co, Cg, kW] (one output channel ldw floats from the next); bias [Co]; r [N, Co, Wo].
void longTapConv(const Geometry& g, const float* x, const float* w, std::int64_t ldw, const float* bias, bool relu, float* r) {
    using Kernel = void (*)(const float* const*, std::int64_t, const float*, std::int64_t, std::int64_t, std::int64_t, const float*, bool,
                            float*, std::int64_t);
    static constexpr Kernel kernels[kLongTapRows][2] = {
        {longTapFramesAvx512<1, 1>, longTapFramesAvx512<1, kLongTapFrames>}, {longTapFramesAvx512<2, 1>, longTapFramesAvx512<2, kLongTapFrames>},
        {longTapFramesAvx512<3, 1>, longTapFramesAvx512<3, kLongTapFrames>}, {longTapFramesAvx512<4, 1>, longTapFramesAvx512<4, kLongTapFrames>},
        {longTapFramesAvx512<5, 1>, longTapFramesAvx512<5, kLongTapFrames>}, {longTapFramesAvx512<6, 1>, longTapFramesAvx512<6, kLongTapFrames>}};
    const std::int64_t Cg = g.C / g.groups, Cog = g.Co / g.groups, kW = g.kW, Wo = g.Wo;
    const std::int64_t rowBlocks = (Cog + kLongTapRows - 1) / kLongTapRows, rows = (Cog + rowBlocks - 1) / rowBlocks;
    constexpr std::int64_t blockFrames = 8 * kLongTapFrames;
    const std::int64_t frameBlocks = (Wo + blockFrames - 1) / blockFrames;
    const bool share = worthSplitting(g.N * g.Co * Wo * Cg * kW, kProductMacNs);
    parallelForEach(g.N * g.groups * frameBlocks, share, [&](std::int64_t task) {
        const std::int64_t n = task / (g.groups * frameBlocks), gr = task / frameBlocks % g.groups, f0 = task % frameBlocks * blockFrames;
        const float* plane = x + (n * g.C + gr * Cg) * g.W;
        thread_local std::vector<float> gathered;
        for (std::int64_t f = f0; f < std::min(Wo, f0 + blockFrames); f += kLongTapFrames) {
            const std::int64_t frames = std::min(kLongTapFrames, Wo - f);
            const std::int64_t first = f * g.sW - g.pL, last = (f + frames - 1) * g.sW - g.pL;
            const float* src[kLongTapFrames];
            std::int64_t ldc = g.W;
            if (g.dW == 1 && first >= 0 && last + kW <= g.W) {
                for (std::int64_t j = 0; j < frames; ++j) src[j] = plane + first + j * g.sW;
            } else {
                gathered.resize(static_cast<std::size_t>(kLongTapFrames * Cg * kW));
                for (std::int64_t j = 0; j < frames; ++j) {
                    float* dst = gathered.data() + j * Cg * kW;
                    for (std::int64_t c = 0; c < Cg; ++c)
                        for (std::int64_t k = 0; k < kW; ++k) {
                            const std::int64_t at = first + j * g.sW + k * g.dW;
                            dst[c * kW + k] = at >= 0 && at < g.W ? plane[c * g.W + at] : 0.0f;
                        }
                    src[j] = dst;
                }
                ldc = kW;
            }
            for (std::int64_t c0 = 0; c0 < Cog; c0 += rows) {
                const std::int64_t R = std::min(rows, Cog - c0), co = gr * Cog + c0;
                float* out = r + (n * g.Co + co) * Wo + f;
                if (frames == kLongTapFrames) {
                    kernels[R - 1][1](src, ldc, w + co * ldw, ldw, Cg, kW, bias + co, relu, out, Wo);
                    continue;
                }
                for (std::int64_t j = 0; j < frames; ++j) kernels[R - 1][0](src + j, ldc, w + co * ldw, ldw, Cg, kW, bias + co, relu, out + j, Wo);
            }
        }
    });
}

// The transposed windows of positions [p0, p1) of batch entry n into `cols` (rows ld apart): row
// t = (kh * kW + kw) * C + c holds, for each position, the input value its kernel position (kh, kw) covers in
// channel c, zero in the padding. `in` is [N, C, H, W].
void fillColumns(const Geometry& g, const float* in, std::int64_t n, std::int64_t p0, std::int64_t p1, float* cols,
                 std::int64_t ld) {
    const std::int64_t C = g.C, K = g.kH * g.kW * C;
    for (std::int64_t t = 0; t < K; ++t) {
        const std::int64_t c = t % C, kw = (t / C) % g.kW, kh = t / C / g.kW;
        const float* plane = in + (n * C + c) * g.H * g.W;
        float* dst = cols + t * ld;
        for (std::int64_t p = p0; p < p1;) {
            const std::int64_t oh = p / g.Wo, ow0 = p % g.Wo, ow1 = std::min(g.Wo, ow0 + (p1 - p));
            const std::int64_t ih = oh * g.sH - g.pT + kh * g.dH;
            if (ih < 0 || ih >= g.H) {
                std::fill(dst, dst + (ow1 - ow0), 0.0f);
            } else {
                const float* row = plane + ih * g.W;
                const std::int64_t shift = kw * g.dW - g.pL;
                // Positions [lo, hi) read inside the row (iw = ow * sW + shift in [0, W)), the rest is padding.
                const std::int64_t first = shift >= 0 ? 0 : (g.sW - 1 - shift) / g.sW;
                const std::int64_t end = g.W - shift > 0 ? (g.W - shift + g.sW - 1) / g.sW : 0;
                const std::int64_t lo = std::clamp(first, ow0, ow1), hi = std::clamp(end, lo, ow1);
                std::fill(dst, dst + (lo - ow0), 0.0f);
                if (g.sW == 1) {
                    std::copy(row + lo + shift, row + hi + shift, dst + (lo - ow0));
                } else {
                    for (std::int64_t ow = lo; ow < hi; ++ow) dst[ow - ow0] = row[ow * g.sW + shift];
                }
                std::fill(dst + (hi - ow0), dst + (ow1 - ow0), 0.0f);
            }
            dst += ow1 - ow0;
            p += ow1 - ow0;
        }
    }
}

// The convolution with fp32 weight rows read in place into a channel-major result: for each batch entry, [Co, P]
// = W [Co, K] · columns [K, P] (the transposed windows; a 1x1 kernel without stride or padding reads the input
// as it is), a block of positions (and, for a few blocks, of output channels) at a time. Neither the input nor the
// result is transposed, and each block's columns and results stay in cache while the bias and relu are applied.
void channelMajorConv(const PackedWeight& w, const Tensor& x, const Geometry& g, const float* bias, bool relu, float* r) {
    const std::int64_t P = g.Ho * g.Wo, K = w.K, Co = g.Co, ldw = w.rowBytes / 4;
    const auto* weights = reinterpret_cast<const float*>(w.data);
    const bool inPlace = g.kH == 1 && g.kW == 1 && g.sH == 1 && g.sW == 1 && g.pT == 0 && g.pB == 0 && g.pL == 0 && g.pR == 0;
    // Columns of at most ~256 KB and results of at most ~512 KB a block, in whole vectors.
    const std::int64_t most = std::max<std::int64_t>(64, std::min((std::int64_t{1} << 16) / std::max<std::int64_t>(K, 1),
                                                                  (std::int64_t{1} << 17) / std::max<std::int64_t>(Co, 1)) / 16 * 16);
    const std::int64_t perEntry = (P + most - 1) / most, width = (P + perEntry - 1) / perEntry;
    const bool share = worthSplitting(g.N * P * K * Co, kProductMacNs);
    // One block of positions in all: the output channels in blocks of whole 32s, one a thread (only for an input read
    // in place; other blocks would each make the same columns). More position blocks keep whole channels: split
    // further, their products ran slower on the machine measured.
    const std::int64_t threads = parallelThreads();
    const std::int64_t channels =
        share && inPlace && g.N * perEntry == 1 && threads > 1 ? std::max<std::int64_t>(32, (Co + threads - 1) / threads + 31) / 32 * 32 : Co;
    const std::int64_t channelBlocks = (Co + channels - 1) / channels;
    parallelForEach(g.N * perEntry * channelBlocks, share, [&](std::int64_t i) {
        const std::int64_t c0 = i % channelBlocks * channels, c1 = std::min(Co, c0 + channels);
        const std::int64_t n = i / channelBlocks / perEntry, p0 = (i / channelBlocks % perEntry) * width, p1 = std::min(P, p0 + width);
        if (p0 >= p1 || c0 >= c1) return;
        thread_local std::vector<float> columns;
        const float* cols = x.f() + n * g.C * g.H * g.W + p0;
        std::int64_t ldc = P;
        if (!inPlace) {
            if (columns.size() < static_cast<std::size_t>(K * width)) columns.resize(static_cast<std::size_t>(K * width));
            fillColumns(g, x.f(), n, p0, p1, columns.data(), width);
            cols = columns.data();
            ldc = width;
        }
        float* out = r + n * Co * P + p0;
        sgemm(false, false, c1 - c0, p1 - p0, K, weights + c0 * ldw, ldw, cols, ldc, 0.0f, out + c0 * P, P);
        if (!bias && !relu) return;
        for (std::int64_t c = c0; c < c1; ++c) {
            float* o = out + c * P;
            const float b = bias ? bias[c] : 0.0f;
            if (relu)
                for (std::int64_t j = 0; j < p1 - p0; ++j) o[j] = std::max(o[j] + b, 0.0f);
            else
                for (std::int64_t j = 0; j < p1 - p0; ++j) o[j] += b;
        }
    });
}

// channelMajorConv on the blocked kernel (AVX-512): the weight's rows in the panels made at load, times blocks of
// positions (whole vectors, up to gemm::kMostColumns) by blocks of output channels, about four blocks a thread when
// shared (a thread the system holds up then leaves little behind): the channels are split only where there are too
// few positions for that. Each block's columns (the input itself for a 1x1 kernel without stride or padding, else
// its transposed windows) meet the weight panels, the bias and relu applied as each output is written.
void blockedChannelMajorConv(const PackedWeight& w, const Tensor& x, const Geometry& g, const float* bias, bool relu, float* r) {
    constexpr std::int64_t kPanel = gemm::kInputPanelRows;
    const std::int64_t P = g.Ho * g.Wo, K = w.K, Co = g.Co;
    const bool inPlace = g.kH == 1 && g.kW == 1 && g.sH == 1 && g.sW == 1 && g.pT == 0 && g.pB == 0 && g.pL == 0 && g.pR == 0;
    const bool share = worthSplitting(g.N * P * K * Co, kProductMacNs);
    const std::int64_t panelCount = (Co + kPanel - 1) / kPanel;
    const gemm::PackedInputs weights{w.rowPanels.data(), Co};
    const std::int64_t vectors = (P + 31) / 32, blocks = share ? 4 * parallelThreads() : 1;
    const std::int64_t width = 32 * std::clamp<std::int64_t>(vectors / blocks, 1, gemm::kMostColumns / 32);
    const std::int64_t perEntry = (P + width - 1) / width;
    const std::int64_t rowBlocks = std::clamp<std::int64_t>(blocks / (g.N * perEntry), 1, panelCount);
    const std::int64_t rowsPer = (panelCount + rowBlocks - 1) / rowBlocks * kPanel;
    const Activation act = relu ? Activation::relu : Activation::none;
    parallelForEach(g.N * perEntry * rowBlocks, share, [&](std::int64_t i) {
        const std::int64_t m0 = i % rowBlocks * rowsPer, j = i / rowBlocks, n = j / perEntry, p0 = j % perEntry * width;
        const std::int64_t cols = std::min(width, P - p0);
        if (m0 >= Co) return;
        const float* in = x.f() + n * g.C * g.H * g.W + p0;
        std::int64_t ld = P;
        if (!inPlace) {
            thread_local std::vector<float> columns;
            if (columns.size() < static_cast<std::size_t>(K * width)) columns.resize(static_cast<std::size_t>(K * width));
            fillColumns(g, x.f(), n, p0, p0 + cols, columns.data(), cols);
            in = columns.data();
            ld = cols;
        }
        gemm::columnsProduct(weights, m0, std::min(rowsPer, Co - m0), K, in, ld, cols, bias, act, r + n * Co * P + p0, P);
    });
}

// The convolution with its prepared weight: y[n, p, :] = windows[n * P + p] · wᵀ (+ bias), through weightProduct
// in blocks of rows. x is stored [N, C, H, W], or [N, W, C] when `timeMajorIn`; the result is [N, Co, Ho, Wo], or
// [N, Wo, Co] when `timeMajorOut`.
Tensor packedConv(OpContext& ctx, const PackedWeight& w, const Tensor& x, bool timeMajorIn, bool timeMajorOut, const Geometry& g,
                  Shape outShape, const Tensor* bias) {
    Tensor r = Tensor::make(DType::fp32, std::move(outShape));
    const std::int64_t P = g.Ho * g.Wo, rowsTotal = g.N * P, K = w.K, Co = g.Co;
    if (rowsTotal == 0 || Co == 0) return r;
    if (!timeMajorIn && !timeMajorOut && w.form == PackedWeight::Form::fp32 && w.rowBytes % 4 == 0 && K > 0) {
        if (!w.rowPanels.empty() && gemmKernels() == GemmKernels::avx512)
            blockedChannelMajorConv(w, x, g, bias ? bias->f() : nullptr, ctx.node().fusedRelu, r.f());
        else
            channelMajorConv(w, x, g, bias ? bias->f() : nullptr, ctx.node().fusedRelu, r.f());
        return r;
    }
    // The input channels last, as the windows read it.
    Tensor channelsLast = x;
    if (!timeMajorIn && g.C > 1) {
        channelsLast = Tensor::make(DType::fp32, {g.N, g.H * g.W, g.C});
        for (std::int64_t n = 0; n < g.N; ++n)
            transposeInto(x.f() + n * g.C * g.H * g.W, g.H * g.W, g.C, g.H * g.W, channelsLast.f() + n * g.H * g.W * g.C, g.C);
    }
    // A 1x1 kernel without stride or padding: the windows are the input positions themselves.
    const bool inPlace = g.kH == 1 && g.kW == 1 && g.sH == 1 && g.sW == 1 && g.pT == 0 && g.pB == 0 && g.pL == 0 && g.pR == 0;
    const std::int64_t blocks = inPlace ? 1 : std::max<std::int64_t>(1, (rowsTotal * K + kWindowFloats - 1) / kWindowFloats);
    const std::int64_t blockRows = (rowsTotal + blocks - 1) / blocks;
    Tensor windows = inPlace ? channelsLast : Tensor::make(DType::fp32, {blockRows, K});
    Tensor product = timeMajorOut ? r : Tensor::make(DType::fp32, {blockRows, Co});
    const Activation act = ctx.node().fusedRelu ? Activation::relu : Activation::none;
    for (std::int64_t q0 = 0; q0 < rowsTotal; q0 += blockRows) {
        const std::int64_t q1 = std::min(rowsTotal, q0 + blockRows);
        const float* rows = windows.f() + (inPlace ? q0 * K : 0);
        if (!inPlace && K > 0) fillWindows(g, channelsLast.f(), q0, q1, windows.f());
        float* y = timeMajorOut ? r.f() + q0 * Co : product.f();
        weightProduct(rows, q1 - q0, w, bias ? bias->f() : nullptr, y, act, {productOwner(windows.data), bias ? productOwner(bias->data) : nullptr});
        if (timeMajorOut) continue;
        // [rows, Co] into each batch entry's [Co, P].
        for (std::int64_t q = q0; q < q1;) {
            const std::int64_t n = q / P, end = std::min(q1, (n + 1) * P);
            transposeInto(y + (q - q0) * Co, Co, end - q, Co, r.f() + n * Co * P + (q - n * P), P);
            q = end;
        }
    }
    return r;
}

// Whether depthwisePlanes runs its vector loop (which writes each output whole, bias included) for g.
bool depthwiseVectors(const Geometry& g) {
    // The kernel set in force (a forced AVX2 set runs as an AVX2 machine does).
    return gemmKernels() == GemmKernels::avx512 && g.dW == 1 && (g.sW == 1 || g.sW == 2);
}

// A depthwise convolution (one channel a group) of channels-first planes x [N, C, H, W] by w [C, 1, kH, kW] into r
// [N, C, Ho, Wo], a plane a task: each output is bias + the kernel's products, summed over its rows (those in the
// padding passed over) and then its columns in order.
void depthwisePlanes(const Geometry& g, const float* x, const float* w, const float* bias, float* r) {
    const std::int64_t P = g.Ho * g.Wo;
    const bool vectors = depthwiseVectors(g);
    if (!vectors)
        for (std::int64_t c = 0; c < g.Co; ++c)
            for (std::int64_t n = 0; n < g.N; ++n) std::fill_n(r + (n * g.Co + c) * P, P, bias[c]);
    if (P == 0 || g.N == 0) return;
    parallelForEach(g.N * g.C, g.N * g.C * P * g.kH * g.kW > (1 << 16), [&](std::int64_t nc) {
        const std::int64_t n = nc / g.C, c = nc % g.C;
        const float* in = x + (n * g.C + c) * g.H * g.W;
        const float* k = w + c * g.kH * g.kW;
        float* out = r + (n * g.Co + c) * P;
        if (vectors) {
            thread_local std::vector<float> padded;
            padded.resize(static_cast<std::size_t>(g.H * paddedRowFloats(g)));
            depthwisePlaneAvx512(g, in, k, bias[c], out, padded.data());
            return;
        }
        for (std::int64_t oh = 0; oh < g.Ho; ++oh)
            for (std::int64_t kh = 0; kh < g.kH; ++kh) {
                const std::int64_t ih = oh * g.sH - g.pT + kh * g.dH;
                if (ih < 0 || ih >= g.H) continue;
                for (std::int64_t kw = 0; kw < g.kW; ++kw) {
                    const float kv = k[kh * g.kW + kw];
                    const float* row = in + ih * g.W;
                    float* o = out + oh * g.Wo;
                    // Output columns whose input column lies inside the row: no bounds test in the loop.
                    const std::int64_t shift = kw * g.dW - g.pL;
                    const std::int64_t lo = shift >= 0 ? 0 : (-shift + g.sW - 1) / g.sW;
                    const std::int64_t hi = std::min<std::int64_t>(g.Wo, g.W - 1 - shift < 0 ? 0 : (g.W - 1 - shift) / g.sW + 1);
                    if (g.sW == 1) {
                        for (std::int64_t ow = lo; ow < hi; ++ow) o[ow] += kv * row[ow + shift];
                    } else {
                        for (std::int64_t ow = lo; ow < hi; ++ow) o[ow] += kv * row[ow * g.sW + shift];
                    }
                }
            }
    });
}

// Value k of an integer parameter, as intsParam converts it.
std::int64_t intAt(const Tensor& t, std::int64_t k) {
    return t.isFloat() ? static_cast<std::int64_t>(t.f()[k]) : t.i()[k];
}

// The geometry of a convolution of x by a weight of shape wShape ([Co, C / groups, kH, kW], or without kH), from
// the op's parameters (each named with `prefix` first).
Geometry convGeometry(const OpContext& ctx, const Shape& xShape, const Shape& wShape, const std::string& prefix) {
    const int spatial = static_cast<int>(xShape.size()) - 2;
    if (spatial < 1 || spatial > 2) ctx.unsupported("conv with " + std::to_string(spatial) + " spatial dimensions");
    if (wShape.size() != xShape.size()) ctx.fail("weight rank must equal input rank");
    Geometry g{};
    g.N = xShape[0];
    g.C = xShape[1];
    g.H = spatial == 2 ? xShape[2] : 1;
    g.W = xShape.back();
    g.Co = wShape[0];
    g.kH = spatial == 2 ? wShape[2] : 1;
    g.kW = wShape.back();
    g.groups = ctx.intParam(prefix + "groups", 1);
    if (g.groups <= 0 || g.C % g.groups != 0 || g.Co % g.groups != 0 || wShape[1] * g.groups != g.C)
        ctx.fail("weight " + shapeString(wShape) + " and groups " + std::to_string(g.groups) + " do not fit input " + shapeString(xShape));
    // A value per spatial dimension, read where it is: {first, last} (equal for one dimension).
    auto pairOf = [&](const char* name, std::int64_t def) -> std::pair<std::int64_t, std::int64_t> {
        const std::string named = prefix + name;
        if (!ctx.has(named)) return {def, def};
        const Tensor& v = ctx.intsValue(named);
        if (v.count() != spatial) ctx.fail(std::string(name) + " needs one value per spatial dimension");
        return {intAt(v, 0), intAt(v, spatial - 1)};
    };
    const auto strides = pairOf("strides", 1), dil = pairOf("dilations", 1);
    g.sH = spatial == 2 ? strides.first : 1;
    g.sW = strides.second;
    g.dH = spatial == 2 ? dil.first : 1;
    g.dW = dil.second;
    if (g.sH <= 0 || g.sW <= 0 || g.dH <= 0 || g.dW <= 0) ctx.fail("strides and dilations must be positive");
    const std::string padType = ctx.stringParam(prefix + "pad_type", "valid");
    if (padType == "custom") {
        const Tensor& pad = ctx.intsValue(prefix + "pad");
        if (pad.count() != 2 * spatial) ctx.fail("pad needs two values per spatial dimension");
        if (spatial == 2) {
            g.pT = intAt(pad, 0);
            g.pB = intAt(pad, 1);
        }
        g.pL = intAt(pad, pad.count() - 2);
        g.pR = intAt(pad, pad.count() - 1);
        if (g.pT < 0 || g.pB < 0 || g.pL < 0 || g.pR < 0) ctx.fail("negative padding");
    } else if (padType == "same" || padType == "same_lower") {
        const bool lower = padType == "same_lower";
        if (spatial == 2) samePad(g.H, g.kH, g.sH, g.dH, lower, g.pT, g.pB);
        samePad(g.W, g.kW, g.sW, g.dW, lower, g.pL, g.pR);
    } else if (padType != "valid") {
        ctx.unsupported("pad_type " + padType);
    }
    const std::int64_t effH = (g.kH - 1) * g.dH + 1, effW = (g.kW - 1) * g.dW + 1;
    g.Ho = g.H + g.pT + g.pB >= effH ? (g.H + g.pT + g.pB - effH) / g.sH + 1 : 0;
    g.Wo = g.W + g.pL + g.pR >= effW ? (g.W + g.pL + g.pR - effW) / g.sW + 1 : 0;
    return g;
}

// Steps [from, to) of channels [c0, c1) of a depthwise convolution over time (one channel a group, g.kH = g.H = 1)
// of time-major steps (g.W rows of g.C) into made (g.C a step), taps [kW, C] by kernel position; with a scale and
// shift (a batch norm and silu folded in, Node::fusedSilu), silu(sum · scale + shift), the product rounded before
// the sum, through the silu while the steps are in L1. Each value as the conv op makes it, whatever the range.
void depthwiseTimeSteps(const Geometry& g, const float* steps, const float* taps, const float* bias, const float* scale,
                        const float* shift, std::int64_t c0, std::int64_t c1, std::int64_t from, std::int64_t to, float* made) {
    const bool wide = gemmKernels() == GemmKernels::avx512;
    const std::int64_t P = g.Wo, channels = c1 - c0;
    const auto step = [&](std::int64_t ow, float* o) {
        if (wide) {
            depthwiseStepAvx512(g, channels, bias + c0, taps + c0, steps + c0, ow, scale ? scale + c0 : nullptr, shift ? shift + c0 : nullptr, o);
            return;
        }
        std::copy(bias + c0, bias + c1, o);
        for (std::int64_t kw = 0; kw < g.kW; ++kw) {
            const std::int64_t iw = ow * g.sW + kw * g.dW - g.pL;
            if (iw < 0 || iw >= g.W) continue;
            const float* k = taps + kw * g.C + c0;
            const float* in = steps + iw * g.C + c0;
            for (std::int64_t c = 0; c < channels; ++c) o[c] += k[c] * in[c];
        }
        for (std::int64_t c = 0; scale && c < channels; ++c) {
            const float product = o[c] * scale[c0 + c];
            o[c] = product + shift[c0 + c];
        }
    };
    // Steps whose taps all fall on values (none in the padding): [inner0, inner1).
    const std::int64_t inner0 = std::min(P, (g.pL + g.sW - 1) / g.sW), lastStart = g.W - 1 + g.pL - (g.kW - 1) * g.dW;
    const std::int64_t inner1 = lastStart < 0 ? inner0 : std::max(inner0, std::min(P, lastStart / g.sW + 1));
    for (std::int64_t ow = from; ow < to;) {
        if (wide && ow >= inner0 && ow + 4 <= std::min(to, inner1)) {
            depthwiseStepsAvx512(g, channels, bias + c0, taps + c0, steps + c0, ow, scale ? scale + c0 : nullptr, shift ? shift + c0 : nullptr,
                                 made + ow * g.C + c0);
            ow += 4;
        } else {
            step(ow, made + ow * g.C + c0);
            ++ow;
        }
    }
    if (!scale) return;
    if (channels == g.C) vdsp::vsilu(made + from * g.C, made + from * g.C, static_cast<std::size_t>((to - from) * g.C));
    else
        for (std::int64_t ow = from; ow < to; ++ow) vdsp::vsilu(made + ow * g.C + c0, made + ow * g.C + c0, static_cast<std::size_t>(channels));
}

// A depthwise convolution's input "scale" or "shift" (Node::fusedSilu): fp32, one value or one a channel.
const Tensor& foldedInput(OpContext& ctx, const char* name, std::int64_t channels) {
    const Tensor& t = ctx.in(name);
    if (t.dtype != DType::fp32 || (t.count() != 1 && t.count() != channels))
        ctx.fail("a convolution's scale and shift are fp32, one value or one per channel");
    return t;
}

// A depthwise convolution's scale and shift folded in (Node::fusedSilu), one a channel; empty without.
std::pair<std::vector<float>, std::vector<float>> foldedScaleShift(OpContext& ctx, std::int64_t channels) {
    std::pair<std::vector<float>, std::vector<float>> made;
    if (!ctx.node().fusedSilu) return made;
    for (const auto& [name, into] : {std::pair{"scale", &made.first}, std::pair{"shift", &made.second}}) {
        const Tensor& t = foldedInput(ctx, name, channels);
        *into = t.count() == 1 ? std::vector<float>(static_cast<std::size_t>(channels), t.f()[0]) : std::vector<float>(t.f(), t.f() + channels);
    }
    return made;
}

// A depthwise convolution over time (one channel a group, g.kH = g.H = 1) of time-major steps, stepsOf(n) giving
// batch entry n's g.W steps of g.C values (called once an entry, in order), into a result [N, Wo, C] when stepsOut,
// else of outShape (its values [N, C, Wo]), blocks of steps shared among the threads where that pays.
template <class StepsOf>
Tensor depthwiseTimeConv(OpContext& ctx, const Geometry& g, const float* w, const std::vector<float>& bias, bool stepsOut,
                         const Shape& outShape, StepsOf&& stepsOf) {
    const auto [scales, shifts] = foldedScaleShift(ctx, g.C);
    const float* scale = scales.empty() ? nullptr : scales.data();
    const float* shift = shifts.empty() ? nullptr : shifts.data();
    Tensor r = Tensor::make(DType::fp32, stepsOut ? Shape{g.N, g.Wo, g.Co} : outShape);
    const std::int64_t P = g.Wo;
    std::vector<float> taps(static_cast<std::size_t>(g.kW * g.C)), out(stepsOut ? 0 : static_cast<std::size_t>(g.Wo * g.C));
    transposeInto(w, g.kW, g.C, g.kW, taps.data(), g.C);
    for (std::int64_t n = 0; n < g.N && P > 0; ++n) {
        const float* steps = stepsOf(n);
        float* made = stepsOut ? r.f() + n * P * g.C : out.data();
        constexpr std::int64_t kBlock = 8;
        parallelForEach((P + kBlock - 1) / kBlock, worthSplitting(g.C * P * (g.kW + (scale ? 8 : 0)), kArithmeticNs), [&](std::int64_t b) {
            depthwiseTimeSteps(g, steps, taps.data(), bias.data(), scale, shift, 0, g.C, b * kBlock, std::min(P, (b + 1) * kBlock), made);
        });
        if (!stepsOut) transposeInto(out.data(), g.C, g.Wo, g.C, r.f() + n * g.C * P, P);
    }
    return r;
}

void convOp(OpContext& ctx) {
    Tensor x = asFloat(ctx.in("x"));
    const PackedWeight* packed = ctx.node().packedWeight.get();
    const Tensor w = packed ? Tensor{} : asFloat(ctx.in("weight"));
    const Shape& wShape = packed ? packed->convShape : w.shape;
    // Time-major input or result: a folded transpose of axes 1 and 2 of a 1-D convolution.
    const std::vector<std::int64_t> swapped{0, 2, 1};
    const auto* xPerm = ctx.permutation("x");
    const std::vector<std::int64_t>& outPerm = ctx.node().outputPerm;
    bool timeMajorIn = false;
    if (xPerm) {
        timeMajorIn = *xPerm == swapped;
        const StridedShape v = permutedShape(ctx, x.shape, xPerm);
        if (timeMajorIn) x = x.reshaped(v.shape); // the shape read; the values stay time-major
        else x = viewCopy(x, 0, v.shape, v.strides);
    }
    bool timeMajorOut = outPerm == swapped;
    const int spatial = x.rank() - 2;
    const Geometry g = convGeometry(ctx, x.shape, wShape, "");
    Shape outShape{g.N, g.Co};
    if (spatial == 2) outShape.push_back(g.Ho);
    outShape.push_back(g.Wo);
    const std::int64_t Cg = g.C / g.groups, Cog = g.Co / g.groups;
    const bool direct = g.kH == 1 && g.kW == 1 && g.sH == 1 && g.sW == 1 && g.pT == 0 && g.pB == 0 && g.pL == 0 && g.pR == 0;
    const bool pointwise = direct && spatial == 1 && g.groups == 1 && !(Cg == 1 && Cog == 1);
    const Tensor* biasIn = ctx.opt("bias");
    // The long-tap kernel reads the weight's rows [Co, Cg, kW] where they lie: a dense weight, or a prepared fp32
    // one (stored [Co, kW, C]) of one input channel. Other prepared forms keep the paths below, which read them packed.
    const bool longTaps = longTapShape(g) && (!packed || (packed->form == PackedWeight::Form::fp32 && g.C == 1 && packed->rowBytes % 4 == 0));
    if (packed && !longTaps) {
        Tensor b;
        if (biasIn) {
            b = asFloat(*biasIn);
            if (b.count() != g.Co) ctx.fail("bias must have one value per output channel");
        }
        Tensor r = packedConv(ctx, *packed, x, timeMajorIn, timeMajorOut, g, timeMajorOut ? Shape{g.N, g.Wo, g.Co} : outShape,
                              biasIn ? &b : nullptr);
        if (!outPerm.empty() && !timeMajorOut) { // another order folded in: copied into it
            const StridedShape f = permutedShape(ctx, r.shape, &outPerm);
            r = viewCopy(r, 0, f.shape, f.strides);
        }
        ctx.set(0, std::move(r));
        return;
    }
    // A depthwise convolution over time reads time-major values as they are.
    const bool depthwiseTime = Cg == 1 && Cog == 1 && g.kH == 1 && g.H == 1;
    if (timeMajorIn && !pointwise && !depthwiseTime) {
        Tensor stored = x.reshaped({g.N, g.W, g.C});
        x = viewCopy(stored, 0, x.shape, {g.W * g.C, 1, g.C});
        timeMajorIn = false;
    }
    if (!outPerm.empty() && !pointwise) timeMajorOut = false;
    std::vector<float> bias(static_cast<std::size_t>(g.Co), 0.0f);
    if (biasIn) {
        const Tensor bf = asFloat(*biasIn);
        if (bf.count() != g.Co) ctx.fail("bias must have one value per output channel");
        std::copy(bf.f(), bf.f() + g.Co, bias.begin());
    }
    if (timeMajorOut) {
        outShape = {g.N, g.Wo, g.Co};
        Tensor r = Tensor::make(DType::fp32, outShape);
        const std::int64_t P = g.Wo;
        for (std::int64_t row = 0; row < g.N * P; ++row) std::copy(bias.begin(), bias.end(), r.f() + row * g.Co);
        // [P, Co] = xᵀ wᵀ for each batch entry.
        for (std::int64_t n = 0; n < g.N && P > 0; ++n) {
            const float* in = x.f() + n * g.C * g.W;
            sgemm(!timeMajorIn, true, P, g.Co, g.C, in, timeMajorIn ? g.C : P, w.f(), g.C, 1.0f, r.f() + n * P * g.Co, g.Co);
        }
        ctx.set(0, std::move(r));
        return;
    }
    // The result in the order a folded transpose of it asks for, when it was not written that way.
    const auto done = [&](Tensor r) {
        if (!outPerm.empty()) {
            const StridedShape f = permutedShape(ctx, r.shape, &outPerm);
            r = viewCopy(r, 0, f.shape, f.strides);
        }
        ctx.set(0, std::move(r));
    };
    if (longTaps) {
        const float* weights = packed ? reinterpret_cast<const float*>(packed->data) : w.f();
        const std::int64_t ldw = packed ? packed->rowBytes / 4 : Cg * g.kW;
        Tensor r = Tensor::make(DType::fp32, outShape);
        longTapConv(g, x.f(), weights, ldw, bias.data(), ctx.node().fusedRelu, r.f());
        done(std::move(r));
        return;
    }
    if (depthwiseTime) { // time-major, a vector of channels per step
        const bool stepsOut = outPerm == swapped;
        std::vector<float> frames(timeMajorIn ? 0 : static_cast<std::size_t>(g.W * g.C));
        Tensor r = depthwiseTimeConv(ctx, g, w.f(), bias, stepsOut, outShape, [&](std::int64_t n) {
            const float* steps = x.f() + n * g.C * g.W;
            if (timeMajorIn) return steps;
            transposeInto(steps, g.W, g.C, g.W, frames.data(), g.C);
            return static_cast<const float*>(frames.data());
        });
        if (stepsOut) ctx.set(0, std::move(r));
        else done(std::move(r));
        return;
    }
    Tensor r = Tensor::make(DType::fp32, outShape);
    const std::int64_t K = Cg * g.kH * g.kW, P = g.Ho * g.Wo;
    if (Cg == 1 && Cog == 1) { // depthwise
        depthwisePlanes(g, x.f(), w.f(), bias.data(), r.f());
        done(std::move(r));
        return;
    }
    for (std::int64_t c = 0; c < g.Co; ++c)
        for (std::int64_t n = 0; n < g.N; ++n) std::fill_n(r.f() + (n * g.Co + c) * P, P, bias[static_cast<std::size_t>(c)]);
    if (P == 0 || g.N == 0) {
        done(std::move(r));
        return;
    }

    std::vector<float> col(direct ? 0 : static_cast<std::size_t>(K * P));
    for (std::int64_t n = 0; n < g.N; ++n)
        for (std::int64_t gr = 0; gr < g.groups; ++gr) {
            const float* in = x.f() + (n * g.C + gr * Cg) * g.H * g.W;
            const float* B = in;
            if (!direct) {
                parallelForEach(K, K * P > (1 << 16), [&](std::int64_t row) {
                    const std::int64_t c = row / (g.kH * g.kW), kh = (row / g.kW) % g.kH, kw = row % g.kW;
                    float* dst = col.data() + row * P;
                    for (std::int64_t oh = 0; oh < g.Ho; ++oh) {
                        const std::int64_t ih = oh * g.sH - g.pT + kh * g.dH;
                        for (std::int64_t ow = 0; ow < g.Wo; ++ow) {
                            const std::int64_t iw = ow * g.sW - g.pL + kw * g.dW;
                            dst[oh * g.Wo + ow] = (ih >= 0 && ih < g.H && iw >= 0 && iw < g.W) ? in[(c * g.H + ih) * g.W + iw] : 0.0f;
                        }
                    }
                });
                B = col.data();
            }
            if (timeMajorIn) // [Co, P] = w xᵀ, x stored [P, C]
                sgemm(false, true, Cog, P, K, w.f(), K, B, g.C, 1.0f, r.f() + n * g.Co * P, P);
            else
                sgemm(false, false, Cog, P, K, w.f() + gr * Cog * K, K, B, P, 1.0f, r.f() + (n * g.Co + gr * Cog) * P, P);
        }
    done(std::move(r));
}

// A chain of a convolution of one input channel, a relu and a depthwise convolution (convDepthwiseOp), 32 channels
// at a time in two blocks of vector lanes: each depthwise row as soon as the first convolution's rows it reads are
// made, those rows kept in a ring of as many rows as the depthwise kernel spans (small enough to stay in L1).
struct ConvChain {
    Geometry a, b;       // the first convolution (C = 1) and the depthwise one
    const float* xp;     // batch entry n's input with the first convolution's padding around it: a.H + a.pT + a.pB rows of wp
    std::int64_t wp;
    const float* tapsA;  // [a.kH * a.kW][Co]
    const float* biasA;  // [Co]
    const float* tapsB;  // [b.kH * b.kW][Co]
    const float* biasB;  // [Co]
    std::int64_t rowBlock; // depthwise rows a task makes
    bool relu;           // after the depthwise convolution too (a relu the planner folded into it)

    std::int64_t Co() const { return a.Co; }
    // Positions a row of the first convolution's result takes in `mid`: its values behind the depthwise one's padding.
    std::int64_t midWidth() const { return b.pL + a.Wo + b.pR; }
    // Rows of the first convolution's result one depthwise row reads (those in its padding included).
    std::int64_t span() const { return (b.kH - 1) * b.dH + 1; }
    // Both convolutions 3x3 with a stride of 2 and no dilation: the kernels below then take these as constants.
    bool threeByThreeStrideTwo() const {
        const auto fits = [](const Geometry& g) { return g.kH == 3 && g.kW == 3 && g.sH == 2 && g.sW == 2 && g.dH == 1 && g.dW == 1; };
        return fits(a) && fits(b);
    }
};

// The kernel sizes, strides and dilations the kernels read: constants when Fixed (3x3, stride 2, no dilation), so
// that their loops unroll and their offsets are immediates.
template <bool Fixed>
struct ChainSteps {
    std::int64_t kH, kW, sH, sW, dH, dW;
    explicit ChainSteps(const Geometry& g)
        : kH(Fixed ? 3 : g.kH), kW(Fixed ? 3 : g.kW), sH(Fixed ? 2 : g.sH), sW(Fixed ? 2 : g.sW), dH(Fixed ? 1 : g.dH), dW(Fixed ? 1 : g.dW) {}
};

// (transposeTile16 inlined below: GCC 12 takes the undefined operand of its shuffles for an uninitialised variable.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
ONDREL_KERNEL_TARGET_BEGIN("avx512f")

// P positions from j of row `top` (the input rows of the first convolution's row, padded) into out (16 floats a
// position): Σt taps[t] · input, in kernel order, then the bias and the relu, as the windows product and its pass
// round them.
template <bool Fixed, int P>
void chainSourceAvx512(const ConvChain& c, const float* top, std::int64_t j, const float* taps, __mmask16 mask, __m512 bias, float* out) {
    const ChainSteps<Fixed> a(c.a);
    const std::int64_t wp = c.wp, Co = c.Co();
    __m512 acc[P];
    for (int p = 0; p < P; ++p) acc[p] = _mm512_setzero_ps();
    for (std::int64_t kh = 0; kh < a.kH; ++kh)
        for (std::int64_t kw = 0; kw < a.kW; ++kw) {
            const float* at = top + kh * a.dH * wp + j * a.sW + kw * a.dW;
            const __m512 w = _mm512_maskz_loadu_ps(mask, taps + (kh * a.kW + kw) * Co);
            for (int p = 0; p < P; ++p) acc[p] = _mm512_fmadd_ps(w, _mm512_set1_ps(at[p * a.sW]), acc[p]);
        }
    const __m512 zero = _mm512_setzero_ps();
    for (int p = 0; p < P; ++p) _mm512_storeu_ps(out + (j + p) * 16, _mm512_max_ps(zero, _mm512_add_ps(acc[p], bias)));
}

// The same for two blocks of 16 channels at once (taps and bias of the second 16 channels on), into out[0] and
// out[1]: each input value read once for both.
template <bool Fixed, int P>
void chainSourcePairAvx512(const ConvChain& c, const float* top, std::int64_t j, const float* taps, const __mmask16* mask,
                           const __m512* bias, float* const* out) {
    const ChainSteps<Fixed> a(c.a);
    const std::int64_t wp = c.wp, Co = c.Co();
    __m512 acc0[P], acc1[P];
    for (int p = 0; p < P; ++p) acc0[p] = acc1[p] = _mm512_setzero_ps();
    for (std::int64_t kh = 0; kh < a.kH; ++kh)
        for (std::int64_t kw = 0; kw < a.kW; ++kw) {
            const float* at = top + kh * a.dH * wp + j * a.sW + kw * a.dW;
            const float* w = taps + (kh * a.kW + kw) * Co;
            const __m512 w0 = _mm512_maskz_loadu_ps(mask[0], w), w1 = _mm512_maskz_loadu_ps(mask[1], w + 16);
            for (int p = 0; p < P; ++p) {
                const __m512 v = _mm512_set1_ps(at[p * a.sW]);
                acc0[p] = _mm512_fmadd_ps(w0, v, acc0[p]);
                acc1[p] = _mm512_fmadd_ps(w1, v, acc1[p]);
            }
        }
    const __m512 zero = _mm512_setzero_ps();
    for (int p = 0; p < P; ++p) {
        _mm512_storeu_ps(out[0] + (j + p) * 16, _mm512_max_ps(zero, _mm512_add_ps(acc0[p], bias[0])));
        _mm512_storeu_ps(out[1] + (j + p) * 16, _mm512_max_ps(zero, _mm512_add_ps(acc1[p], bias[1])));
    }
}

// P positions from ow of a depthwise row into line: the bias, then Σ taps · values row by row in kernel order over
// rows[kh] (the first convolution's row tap row kh reads, in the ring; null in the padding, passed over as the
// depthwise kernel passes it). Sixteen of them given `out` are transposed in registers instead and written whole:
// the first `lanes` channels' 16 outputs, plane floats apart.
template <bool Fixed, int P>
void chainDepthwiseAvx512(const ConvChain& c, const float* const* rows, std::int64_t ow, const float* taps, __mmask16 mask, __m512 bias,
                          float* line, float* out = nullptr, std::int64_t plane = 0, std::int64_t lanes = 0) {
    const ChainSteps<Fixed> b(c.b);
    const std::int64_t Co = c.Co();
    __m512 acc[P];
    for (int p = 0; p < P; ++p) acc[p] = bias;
    for (std::int64_t kh = 0; kh < b.kH; ++kh) {
        if (!rows[kh]) continue;
        const float* row = rows[kh] + ow * b.sW * 16;
        for (std::int64_t kw = 0; kw < b.kW; ++kw) {
            const __m512 w = _mm512_maskz_loadu_ps(mask, taps + (kh * b.kW + kw) * Co);
            for (int p = 0; p < P; ++p) acc[p] = _mm512_fmadd_ps(w, _mm512_loadu_ps(row + (p * b.sW + kw * b.dW) * 16), acc[p]);
        }
    }
    if (c.relu)
        for (int p = 0; p < P; ++p) acc[p] = _mm512_max_ps(acc[p], _mm512_setzero_ps());
    if constexpr (P == 16) {
        if (out) { // transposed in registers: channel i's 16 outputs at out + i * plane
            gemm::transpose16(acc);
            for (std::int64_t i = 0; i < lanes; ++i) _mm512_storeu_ps(out + i * plane, acc[i]);
            return;
        }
    }
    for (int p = 0; p < P; ++p) _mm512_storeu_ps(line + (ow + p) * 16, acc[p]);
}

// Depthwise rows [o0, o1) of channels [c0, c0 + 32) (those below Co) of batch entry n into out [Co, b.Ho, b.Wo]: for
// each depthwise row, the first convolution's rows it reads that are not yet in the ring (both blocks of 16
// channels in one pass), then each block's depthwise row, transposed into out.
template <bool Fixed>
void convChainBlockAvx512(const ConvChain& c, std::int64_t c0, std::int64_t o0, std::int64_t o1, float* out) {
    const Geometry &a = c.a, &b = c.b;
    const ChainSteps<Fixed> sa(a), sb(b);
    const bool pair = c.Co() - c0 > 16;
    __mmask16 mask[2];
    __m512 biasA[2], biasB[2];
    for (int h = 0; h < 2; ++h) {
        const std::int64_t lanes = std::clamp<std::int64_t>(c.Co() - c0 - 16 * h, 0, 16);
        mask[h] = static_cast<__mmask16>((1u << lanes) - 1);
        biasA[h] = _mm512_maskz_loadu_ps(mask[h], c.biasA + c0 + 16 * h);
        biasB[h] = _mm512_maskz_loadu_ps(mask[h], c.biasB + c0 + 16 * h);
    }
    const std::int64_t span = Fixed ? 3 : c.span(), ldm = c.midWidth() * 16;
    thread_local std::vector<float> scratch;
    thread_local std::vector<const float*> tapRows;
    scratch.resize(static_cast<std::size_t>(2 * span * ldm + b.Wo * 16));
    tapRows.resize(static_cast<std::size_t>(sb.kH));
    float* const mid[2] = {scratch.data(), scratch.data() + span * ldm};
    float* const line = mid[1] + span * ldm;
    // Each ring row's padding, once: the rows written below fill only their values.
    for (int h = 0; h < 2; ++h)
        for (std::int64_t s = 0; s < span; ++s) {
            float* row = mid[h] + s * ldm;
            std::fill(row, row + b.pL * 16, 0.0f);
            std::fill(row + (b.pL + a.Wo) * 16, row + ldm, 0.0f);
        }
    const std::int64_t plane = b.Ho * b.Wo;
    std::int64_t next = 0; // the first row of the first convolution's result not yet in the ring
    for (std::int64_t oh = o0; oh < o1; ++oh) {
        const std::int64_t first = oh * sb.sH - b.pT;
        const std::int64_t r1 = std::min(a.Ho, first + span);
        for (std::int64_t r = std::max({next, first, std::int64_t{0}}); r < r1; ++r) {
            float* row[2] = {mid[0] + r % span * ldm + b.pL * 16, mid[1] + r % span * ldm + b.pL * 16};
            const float* top = c.xp + r * sa.sH * c.wp;
            std::int64_t j = 0;
            if (pair) {
                for (; j + 8 <= a.Wo; j += 8) chainSourcePairAvx512<Fixed, 8>(c, top, j, c.tapsA + c0, mask, biasA, row);
                for (; j < a.Wo; ++j) chainSourcePairAvx512<Fixed, 1>(c, top, j, c.tapsA + c0, mask, biasA, row);
                continue;
            }
            for (; j + 8 <= a.Wo; j += 8) chainSourceAvx512<Fixed, 8>(c, top, j, c.tapsA + c0, mask[0], biasA[0], row[0]);
            for (; j < a.Wo; ++j) chainSourceAvx512<Fixed, 1>(c, top, j, c.tapsA + c0, mask[0], biasA[0], row[0]);
        }
        next = std::max(next, r1);
        for (int h = 0; h < (pair ? 2 : 1); ++h) {
            const std::int64_t firstChannel = c0 + 16 * h, lanes = std::min<std::int64_t>(16, c.Co() - firstChannel);
            const float** rows = tapRows.data();
            for (std::int64_t kh = 0; kh < sb.kH; ++kh) {
                const std::int64_t ih = first + kh * sb.dH;
                rows[kh] = ih < 0 || ih >= a.Ho ? nullptr : mid[h] + ih % span * ldm;
            }
            float* const o = out + firstChannel * plane + oh * b.Wo;
            std::int64_t ow = 0;
            for (; ow + 16 <= b.Wo; ow += 16)
                chainDepthwiseAvx512<Fixed, 16>(c, rows, ow, c.tapsB + firstChannel, mask[h], biasB[h], line, o + ow, plane, lanes);
            const std::int64_t done = ow; // the rest through line
            for (; ow < b.Wo; ++ow) chainDepthwiseAvx512<Fixed, 1>(c, rows, ow, c.tapsB + firstChannel, mask[h], biasB[h], line);
            for (std::int64_t q = done; q < b.Wo; q += 16)
                transposeTile16(line + q * 16, 16, std::min<std::int64_t>(16, b.Wo - q), lanes, o + q, plane);
        }
    }
}

ONDREL_KERNEL_TARGET_END
#pragma GCC diagnostic pop

// The same a value at a time (each of the first convolution's values made again for every depthwise value that
// reads it), rounded alike: the chain is planned only where the CPU runs AVX-512, so this runs only when
// ONDREL_GEMM_KERNELS names a narrower set.
void convChainBlockScalar(const ConvChain& c, std::int64_t c0, std::int64_t o0, std::int64_t o1, float* out) {
    const Geometry &a = c.a, &b = c.b;
    const std::int64_t Co = c.Co(), plane = b.Ho * b.Wo;
    const auto source = [&](std::int64_t ch, std::int64_t r, std::int64_t j) {
        const float* top = c.xp + r * a.sH * c.wp + j * a.sW;
        float acc = 0.0f;
        for (std::int64_t kh = 0; kh < a.kH; ++kh)
            for (std::int64_t kw = 0; kw < a.kW; ++kw)
                acc = std::fma(c.tapsA[(kh * a.kW + kw) * Co + ch], top[kh * a.dH * c.wp + kw * a.dW], acc);
        return std::max(acc + c.biasA[ch], 0.0f);
    };
    for (std::int64_t ch = c0; ch < std::min(Co, c0 + 32); ++ch)
        for (std::int64_t oh = o0; oh < o1; ++oh)
            for (std::int64_t ow = 0; ow < b.Wo; ++ow) {
                float acc = c.biasB[ch];
                for (std::int64_t kh = 0; kh < b.kH; ++kh) {
                    const std::int64_t ih = oh * b.sH - b.pT + kh * b.dH;
                    if (ih < 0 || ih >= a.Ho) continue;
                    for (std::int64_t kw = 0; kw < b.kW; ++kw) {
                        const std::int64_t iw = ow * b.sW - b.pL + kw * b.dW;
                        const float v = iw >= 0 && iw < a.Wo ? source(ch, ih, iw) : 0.0f;
                        acc = std::fma(c.tapsB[(kh * b.kW + kw) * Co + ch], v, acc);
                    }
                }
                out[ch * plane + oh * b.Wo + ow] = c.relu ? (acc > 0.0f ? acc : 0.0f) : acc;
            }
}

// A chain's bias input `name`: one value per output channel, zeros where it has none.
std::vector<float> channelBias(OpContext& ctx, const char* name, std::int64_t channels) {
    std::vector<float> bias(static_cast<std::size_t>(channels), 0.0f);
    if (const Tensor* t = ctx.opt(name)) {
        const Tensor f = asFloat(*t);
        if (f.count() != channels) ctx.fail("bias must have one value per output channel");
        std::copy(f.f(), f.f() + channels, bias.begin());
    }
    return bias;
}

} // namespace

// conv (one input channel, weight prepared at load) → relu → depthwise conv: the first result is never written
// whole, only the rows a block of the depthwise convolution reads, 16 channels at a time.
void convDepthwiseOp(OpContext& ctx) {
    const Tensor x = asFloat(ctx.in("x"));
    const PackedWeight& source = *ctx.node().packedWeight;
    if (x.rank() != 4 || source.convShape.size() != 4) ctx.fail("a convolution chain takes 2-D convolutions");
    ConvChain c{};
    c.a = convGeometry(ctx, x.shape, source.convShape, "source_");
    const Tensor wb = asFloat(ctx.in("weight"));
    c.b = convGeometry(ctx, {c.a.N, c.a.Co, c.a.Ho, c.a.Wo}, wb.shape, "");
    const std::int64_t Co = c.a.Co, K = c.a.kH * c.a.kW;
    if (c.a.C != 1 || c.b.groups != Co || c.b.Co != Co || source.K != K)
        ctx.fail("a convolution chain takes a convolution of one input channel and a depthwise one");
    const std::vector<float> biasA = channelBias(ctx, "source_bias", Co), biasB = channelBias(ctx, "bias", Co);
    // Both kernels' taps by kernel position, the channels of a position side by side.
    std::vector<float> tapsA(static_cast<std::size_t>(K * Co)), tapsB(static_cast<std::size_t>(c.b.kH * c.b.kW * Co)), row(static_cast<std::size_t>(K));
    for (std::int64_t ch = 0; ch < Co; ++ch) {
        source.rowReference(ch, 0, K, row.data());
        for (std::int64_t t = 0; t < K; ++t) tapsA[static_cast<std::size_t>(t * Co + ch)] = row[static_cast<std::size_t>(t)];
    }
    transposeInto(wb.f(), c.b.kH * c.b.kW, Co, c.b.kH * c.b.kW, tapsB.data(), Co);
    c.tapsA = tapsA.data();
    c.biasA = biasA.data();
    c.tapsB = tapsB.data();
    c.biasB = biasB.data();
    const Geometry& a = c.a;
    c.wp = a.pL + a.W + a.pR;
    const std::int64_t hp = a.pT + a.H + a.pB;
    std::vector<float> padded(static_cast<std::size_t>(hp * c.wp));
    Tensor r = Tensor::make(DType::fp32, {a.N, Co, c.b.Ho, c.b.Wo});
    // About 16 depthwise rows a task, as evenly as they split: each task makes the first convolution's rows its first
    // depthwise row reads again (those before them are another task's).
    const std::int64_t rowTasks = (c.b.Ho + 15) / 16;
    c.rowBlock = std::max<std::int64_t>(1, (c.b.Ho + rowTasks - 1) / rowTasks);
    c.relu = ctx.node().fusedRelu;
    const std::int64_t rowBlocks = (c.b.Ho + c.rowBlock - 1) / c.rowBlock, channelBlocks = (Co + 31) / 32;
    const bool wide = gemmKernels() == GemmKernels::avx512, fixed = c.threeByThreeStrideTwo();
    for (std::int64_t n = 0; n < a.N; ++n) {
        std::fill(padded.begin(), padded.end(), 0.0f);
        for (std::int64_t h = 0; h < a.H; ++h)
            std::copy_n(x.f() + (n * a.H + h) * a.W, a.W, padded.data() + (a.pT + h) * c.wp + a.pL);
        c.xp = padded.data();
        float* out = r.f() + n * Co * c.b.Ho * c.b.Wo;
        const std::int64_t work = Co * (a.Ho * a.Wo * K + c.b.Ho * c.b.Wo * c.b.kH * c.b.kW);
        parallelForEach(rowBlocks * channelBlocks, worthSplitting(work, kArithmeticNs), [&](std::int64_t task) {
            const std::int64_t o0 = task / channelBlocks * c.rowBlock, o1 = std::min(c.b.Ho, o0 + c.rowBlock), c0 = task % channelBlocks * 32;
            if (!wide) convChainBlockScalar(c, c0, o0, o1, out);
            else if (fixed) convChainBlockAvx512<true>(c, c0, o0, o1, out);
            else convChainBlockAvx512<false>(c, c0, o0, o1, out);
        });
    }
    ctx.set(0, std::move(r));
}

// depthwise_conv(concat(before, transpose(frames))) over time: the joined steps, time-major as the convolution reads
// them, made from the two where they lie (before [N, C, Ta] channels first, frames [N, Tb, C] time-major), then the
// conv op's depthwise path over them, its weight's taps by kernel position made at load ("taps"); a slice of the joined steps along time ("cut_begin", "cut_end") as a second
// result, channels first as the concat would have held it. Every value as the ops make it.
void cachedTimeConvOp(OpContext& ctx) {
    // The frames, or ("gated") the gated unit's input [N, T, 2C] they are made from: value · sigmoid(gate) a channel, the
    // gate the first half of the channels or the second ("gate" 0 or 1), as gatedUnitOp makes them.
    const bool gated = ctx.has("gated");
    // Read in place when they hold floats.
    Tensor beforeHeld, framesHeld;
    const Tensor& beforeIn = ctx.in("before");
    const Tensor& framesIn = ctx.in(gated ? "gated" : "frames");
    const Tensor& before = beforeIn.isFloat() ? beforeIn : (beforeHeld = convertTo(beforeIn, DType::fp32));
    const Tensor& frames = gated || framesIn.isFloat() ? framesIn : (framesHeld = convertTo(framesIn, DType::fp32));
    const Tensor& taps = ctx.in("taps");
    const Shape& wShape = ctx.in("weight").shape; // its values are read as "taps"
    if (gated && frames.dtype != DType::fp32) ctx.fail("a gated unit reads fp32 values");
    const std::int64_t channels = gated && frames.rank() == 3 ? frames.shape[2] / 2 : frames.rank() == 3 ? frames.shape[2] : -1;
    if (before.rank() != 3 || frames.rank() != 3 || before.shape[0] != frames.shape[0] || before.shape[1] != channels ||
        (gated && frames.shape[2] != 2 * channels))
        ctx.fail(gated ? "a convolution over cached steps takes steps [N, C, T] before gated frames [N, T, 2C]"
                       : "a convolution over cached steps takes steps [N, C, T] before frames [N, T, C]");
    const bool gateFirst = gated && ctx.intParam("gate") == 0;
    const std::int64_t N = before.shape[0], C = before.shape[1], Ta = before.shape[2], W = Ta + frames.shape[1];
    const Geometry g = convGeometry(ctx, {N, C, W}, wShape, "");
    if (g.groups != C || g.Co != C) ctx.fail("a convolution over cached steps is a depthwise one");
    if (taps.dtype != DType::fp32 || taps.count() != g.kW * C) ctx.fail("a convolution over cached steps takes its taps [kW, C]");
    // The bias, scale and shift read where they are when they hold a value a channel (a copy of each, a few KiB, costs
    // more than the rest of a step), else spread over the channels into scratch (made only then).
    Tensor spread;
    const auto perChannel = [&](const Tensor* t, int at) -> const float* {
        if (t && t->dtype == DType::fp32 && t->count() == C) return t->f();
        if (!spread.data) spread = Tensor::make(DType::fp32, {3, C});
        float* into = spread.f() + at * C;
        if (!t) std::fill_n(into, C, 0.0f);
        else {
            const Tensor f = asFloat(*t);
            if (f.count() == C) std::copy_n(f.f(), C, into);
            else std::fill_n(into, C, f.f()[0]);
        }
        return into;
    };
    const Tensor* biasIn = ctx.opt("bias");
    if (biasIn && biasIn->count() != C) ctx.fail("bias must have one value per output channel");
    const float* bias = perChannel(biasIn, 0);
    const bool silu = ctx.node().fusedSilu;
    const float* scale = silu ? perChannel(&foldedInput(ctx, "scale", C), 1) : nullptr;
    const float* shift = silu ? perChannel(&foldedInput(ctx, "shift", C), 2) : nullptr;
    const std::vector<std::int64_t>& outPerm = ctx.node().outputPerm;
    const bool stepsOut = outPerm.size() == 3 && outPerm[0] == 0 && outPerm[1] == 2 && outPerm[2] == 1;
    std::int64_t from = 0, kept = -1; // the slice of the joined steps kept, when there is one
    if (ctx.has("cut_begin")) {
        const auto bound = [&](const char* name) {
            const Tensor& v = ctx.intsValue(name);
            if (v.count() != 3) ctx.fail("a slice of the joined steps needs a bound per axis");
            const std::int64_t end = intAt(v, 2);
            return end < 0 ? std::max<std::int64_t>(end + W, 0) : std::min(end, W);
        };
        from = bound("cut_begin");
        kept = std::max<std::int64_t>(0, bound("cut_end") - from);
    }
    Tensor r = Tensor::make(DType::fp32, stepsOut ? Shape{N, g.Wo, C} : Shape{N, C, g.Wo}), cut;
    if (kept >= 0) cut = Tensor::make(DType::fp32, {N, C, kept});
    // The joined steps, then (a result channels first) the steps made, as scratch.
    Tensor scratch = Tensor::make(DType::fp32, {N * (W + (stepsOut ? 0 : g.Wo)) * C});
    float* const made = stepsOut ? r.f() : scratch.f() + N * W * C;
    // Blocks of channels shared among the threads, each through every step: the values it reads and writes (the cached
    // steps, the taps and the rest come from memory, a layer's weights having passed through the caches since the
    // call before) are fetched by several cores at once.
    const std::int64_t blocks = worthSplitting(N * C * (2 * W + g.kW + g.Wo + kept), kVectorMathNs) ? std::min<std::int64_t>(parallelThreads(), C / 64) : 1;
    const std::int64_t perBlock = blocks > 1 ? (C + 16 * blocks - 1) / (16 * blocks) * 16 : C, count = (C + perBlock - 1) / perBlock;
    parallelForEach(N * count, N * count > 1, [&](std::int64_t task) {
        const std::int64_t n = task / count, c0 = task % count * perBlock, c1 = std::min(C, c0 + perBlock), cb = c1 - c0;
        float* at = scratch.f() + n * W * C;
        transposeInto(before.f() + (n * C + c0) * Ta, Ta, cb, Ta, at + c0, C);
        if (gated) {
            for (std::int64_t t = Ta; t < W; ++t) {
                const float* first = frames.f() + (n * (W - Ta) + t - Ta) * 2 * C;
                const float* gate = (gateFirst ? first : first + C);
                const float* value = gateFirst ? first + C : first;
                gateValues(gate + c0, value + c0, at + t * C + c0, cb);
            }
        } else {
            for (std::int64_t t = Ta; t < W; ++t) std::copy_n(frames.f() + (n * (W - Ta) + t - Ta) * C + c0, cb, at + t * C + c0);
        }
        depthwiseTimeSteps(g, at, taps.f(), bias, scale, shift, c0, c1, 0, g.Wo, made + n * g.Wo * C);
        if (!stepsOut) transposeInto(made + n * g.Wo * C + c0, C, g.Wo, cb, r.f() + (n * C + c0) * g.Wo, g.Wo);
        if (kept > 0) transposeInto(at + from * C + c0, C, kept, cb, cut.f() + (n * C + c0) * kept, kept);
    });
    ctx.set(0, std::move(r));
    if (kept >= 0) ctx.set(1, std::move(cut));
}

// pointwise conv (1x1, fp32 weight prepared at load) → relu → depthwise conv: the pointwise result is never written
// whole. A group of depthwise rows at a time, the pointwise rows it reads are made for every channel into a band
// (those the group before made and this one reads again are kept), then the group's rows of each channel are made
// from the band while it is in cache. A strided front end's pointwise result is 12 MB, written to memory and read
// back between the two ops otherwise. Each value is made by the kernels the ops would run (columnsProduct for the
// pointwise products, whatever block of positions holds them; depthwisePlaneAvx512 over the band, the rows above
// and below it counted as the padding they stand for only where they are), so it has their bits; where those kernels
// do not run here, or the plane has too few groups of rows to share, the ops' own paths one after the other.
void pointwiseDepthwiseOp(OpContext& ctx) {
    const Tensor x = asFloat(ctx.in("x"));
    const PackedWeight& source = *ctx.node().packedWeight;
    if (x.rank() != 4 || source.convShape.size() != 4) ctx.fail("a pointwise and depthwise chain takes 2-D convolutions");
    const Geometry a = convGeometry(ctx, x.shape, source.convShape, "source_");
    const Tensor wb = asFloat(ctx.in("weight"));
    const Geometry b = convGeometry(ctx, {a.N, a.Co, a.Ho, a.Wo}, wb.shape, "");
    const std::int64_t Co = a.Co;
    if (a.groups != 1 || b.groups != Co || b.Co != Co || source.form != PackedWeight::Form::fp32 || source.rowBytes % 4 != 0 ||
        source.K != a.C * a.kH * a.kW || source.K == 0 || (b.kH == 1 && b.H == 1))
        ctx.fail("a pointwise and depthwise chain takes a convolution of fp32 weights and a 2-D depthwise one");
    const std::vector<float> biasA = channelBias(ctx, "source_bias", Co), biasB = channelBias(ctx, "bias", Co);
    Tensor r = Tensor::make(DType::fp32, {a.N, Co, b.Ho, b.Wo});
    const std::int64_t plane = b.Ho * b.Wo;
    // A relu after the chain (one the planner folded into it), as the relu op makes it.
    const auto reluAfter = [&](float* o, std::int64_t n) {
        if (ctx.node().fusedRelu)
            for (std::int64_t i = 0; i < n; ++i) o[i] = o[i] > 0 ? o[i] : 0.0f;
    };
    const bool inPlace = a.kH == 1 && a.kW == 1 && a.sH == 1 && a.sW == 1 && a.pT == 0 && a.pB == 0 && a.pL == 0 && a.pR == 0;
    const bool blocked = !source.rowPanels.empty() && gemmKernels() == GemmKernels::avx512;
    const std::int64_t H = b.H, W = b.W, P = H * W, span = (b.kH - 1) * b.dH + 1;
    // Depthwise rows a group makes: as many new pointwise positions as one product call takes (a band of ~560 KB for
    // 256 channels of 32 at a stride of 2; 256 positions a group were slower).
    const std::int64_t group = std::max<std::int64_t>(1, gemm::kMostColumns / std::max<std::int64_t>(1, b.sH * W));
    const std::int64_t cap = (group - 1) * b.sH + span, groups = (b.Ho + group - 1) / group;
    // Shared among the threads: a few runs of groups a thread, each making the rows its first group reads again. A
    // plane of fewer groups than the threads take runs (a small one: a run of one group would make most of it) is
    // made by the two ops' paths instead, each shared: its pointwise result is small enough to stay in cache.
    const bool share = parallelThreads() > 1 && worthSplitting(a.N * P * source.K * Co, kProductMacNs);
    const bool fewGroups = share && a.N * groups < 2 * parallelThreads();
    if (!blocked || !inPlace || !depthwiseVectors(b) || plane == 0 || fewGroups) {
        Tensor made = Tensor::make(DType::fp32, {a.N, Co, a.Ho, a.Wo});
        if (blocked)
            blockedChannelMajorConv(source, x, a, biasA.data(), true, made.f());
        else
            channelMajorConv(source, x, a, biasA.data(), true, made.f());
        depthwisePlanes(b, made.f(), wb.f(), biasB.data(), r.f());
        reluAfter(r.f(), r.count());
        ctx.set(0, std::move(r));
        return;
    }
    const std::int64_t runs = share ? std::min<std::int64_t>(groups, 2 * parallelThreads()) : 1, perRun = (groups + runs - 1) / runs * group;
    const gemm::PackedInputs weights{source.rowPanels.data(), Co};
    const bool strideTwo = b.kW == 3 && b.sW == 2 && b.dW == 1 && b.pL == 1;
    parallelForEach(a.N * runs, share && a.N * runs > 1, [&](std::int64_t task) {
        const std::int64_t n = task / runs, o0 = task % runs * perRun, o1 = std::min(b.Ho, o0 + perRun);
        if (o0 >= o1) return;
        thread_local std::vector<float> band, padded;
        band.resize(static_cast<std::size_t>(Co * cap * W));
        padded.resize(static_cast<std::size_t>(cap * paddedRowFloats(b)));
        const float* in = x.f() + n * a.C * P;
        float* out = r.f() + n * Co * plane;
        std::int64_t lo = 0, hi = 0; // the band holds pointwise rows [lo, hi)
        for (std::int64_t g0 = o0; g0 < o1; g0 += group) {
            const std::int64_t g1 = std::min(o1, g0 + group), top = g0 * b.sH - b.pT;
            const std::int64_t from = std::clamp<std::int64_t>(top, 0, H), to = std::clamp<std::int64_t>((g1 - 1) * b.sH - b.pT + span, from, H);
            const std::int64_t kept = std::max<std::int64_t>(0, std::min(hi, to) - from);
            if (kept > 0 && from > lo)
                for (std::int64_t c = 0; c < Co; ++c) {
                    float* rows = band.data() + c * cap * W;
                    std::memmove(rows, rows + (from - lo) * W, static_cast<std::size_t>(kept * W) * sizeof(float));
                }
            for (std::int64_t p = (from + kept) * W; p < to * W; p += gemm::kMostColumns)
                gemm::columnsProduct(weights, 0, Co, source.K, in + p, P, std::min(gemm::kMostColumns, to * W - p), biasA.data(),
                                     Activation::relu, band.data() + (p - from * W), cap * W);
            lo = from;
            hi = to;
            // The group's rows over the band: rows above and below it are padding only where the plane's are.
            Geometry g = b;
            g.H = to - from;
            g.pT = from - top;
            g.Ho = g1 - g0;
            for (std::int64_t c = 0; c < Co; ++c) {
                float* o = out + c * plane + g0 * b.Wo;
                const float* rows = band.data() + c * cap * W;
                const float* taps = wb.f() + c * b.kH * b.kW;
                if (strideTwo)
                    depthwiseStrideTwoAvx512(g, rows, taps, biasB[static_cast<std::size_t>(c)], o);
                else
                    depthwisePlaneAvx512(g, rows, taps, biasB[static_cast<std::size_t>(c)], o, padded.data());
                reluAfter(o, g.Ho * b.Wo);
            }
        }
    });
    ctx.set(0, std::move(r));
}

void registerConvOps(KernelTable& t) { t["conv"] = convOp; }

} // namespace coreml::mil

namespace coreml::mil {

namespace {

// conv_transpose: each input element scatters its kernel into the full output, which is then cropped by the
// padding (or to output_shape).
void convTransposeOp(OpContext& ctx) {
    const Tensor x = asFloat(ctx.in("x"));
    const Tensor w = asFloat(ctx.in("weight"));
    const int sp = x.rank() - 2;
    if (sp < 1 || sp > 2) ctx.unsupported("conv_transpose with " + std::to_string(sp) + " spatial dimensions");
    if (w.rank() != x.rank()) ctx.fail("weight rank must equal input rank");
    const std::int64_t groups = ctx.intParam("groups", 1);
    const std::int64_t N = x.shape[0], C = x.shape[1];
    if (groups <= 0 || C % groups != 0 || w.shape[0] != C) ctx.fail("weight must be [C_in, C_out/groups, K...]");
    const std::int64_t Cog = w.shape[1], Co = Cog * groups, Cg = C / groups;
    auto perDim = [&](const char* name, std::int64_t def) {
        std::vector<std::int64_t> v(static_cast<std::size_t>(sp), def);
        if (ctx.has(name)) v = ctx.intsParam(name);
        if (static_cast<int>(v.size()) != sp) ctx.fail(std::string(name) + " needs one value per spatial dimension");
        return v;
    };
    const auto strides = perDim("strides", 1), dil = perDim("dilations", 1);
    std::vector<std::int64_t> in(2, 1), k(2, 1), s(2, 1), d(2, 1), full(2, 1), pb(2, 0), outLen(2, 1);
    for (int i = 0; i < sp; ++i) {
        const std::size_t D = static_cast<std::size_t>(2 - sp + i);
        in[D] = x.shape[static_cast<std::size_t>(2 + i)];
        k[D] = w.shape[static_cast<std::size_t>(2 + i)];
        s[D] = strides[static_cast<std::size_t>(i)];
        d[D] = dil[static_cast<std::size_t>(i)];
        if (s[D] <= 0 || d[D] <= 0) ctx.fail("strides and dilations must be positive");
        full[D] = in[D] == 0 ? 0 : (in[D] - 1) * s[D] + (k[D] - 1) * d[D] + 1;
    }
    const std::string padType = ctx.stringParam("pad_type", "valid");
    std::vector<std::int64_t> pa(2, 0);
    for (int i = 0; i < sp; ++i) {
        const std::size_t D = static_cast<std::size_t>(2 - sp + i);
        if (padType == "custom") {
            const auto pad = ctx.intsParam("pad");
            if (static_cast<int>(pad.size()) != 2 * sp) ctx.fail("pad needs two values per spatial dimension");
            pb[D] = pad[static_cast<std::size_t>(2 * i)];
            pa[D] = pad[static_cast<std::size_t>(2 * i + 1)];
        } else if (padType == "same" || padType == "same_lower") {
            const std::int64_t total = std::max<std::int64_t>(0, full[D] - in[D] * s[D]);
            pb[D] = padType == "same_lower" ? (total + 1) / 2 : total / 2;
            pa[D] = total - pb[D];
        } else if (padType != "valid") {
            ctx.unsupported("pad_type " + padType);
        }
        outLen[D] = full[D] - pb[D] - pa[D];
    }
    if (ctx.has("output_shape")) {
        const auto os = ctx.intsParam("output_shape");
        if (static_cast<int>(os.size()) == x.rank())
            for (int i = 0; i < sp; ++i) outLen[static_cast<std::size_t>(2 - sp + i)] = os[static_cast<std::size_t>(2 + i)];
    }
    for (auto v : outLen)
        if (v < 0) ctx.fail("padding larger than the output");
    Shape outShape{N, Co};
    for (int i = 0; i < sp; ++i) outShape.push_back(outLen[static_cast<std::size_t>(2 - sp + i)]);
    Tensor r = Tensor::make(DType::fp32, outShape);
    const std::int64_t P = outLen[0] * outLen[1];
    std::vector<float> bias(static_cast<std::size_t>(Co), 0.0f);
    if (const Tensor* b = ctx.opt("bias")) {
        const Tensor bf = asFloat(*b);
        if (bf.count() != Co) ctx.fail("bias must have one value per output channel");
        std::copy(bf.f(), bf.f() + Co, bias.begin());
    }
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t c = 0; c < Co; ++c) std::fill_n(r.f() + (n * Co + c) * P, P, bias[static_cast<std::size_t>(c)]);
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t ci = 0; ci < C; ++ci) {
            const std::int64_t g = ci / Cg;
            for (std::int64_t ih = 0; ih < in[0]; ++ih)
                for (std::int64_t iw = 0; iw < in[1]; ++iw) {
                    const float v = x.f()[((n * C + ci) * in[0] + ih) * in[1] + iw];
                    for (std::int64_t co = 0; co < Cog; ++co)
                        for (std::int64_t kh = 0; kh < k[0]; ++kh) {
                            const std::int64_t oh = ih * s[0] + kh * d[0] - pb[0];
                            if (oh < 0 || oh >= outLen[0]) continue;
                            for (std::int64_t kw = 0; kw < k[1]; ++kw) {
                                const std::int64_t ow = iw * s[1] + kw * d[1] - pb[1];
                                if (ow < 0 || ow >= outLen[1]) continue;
                                r.f()[((n * Co + g * Cog + co) * outLen[0] + oh) * outLen[1] + ow] +=
                                    v * w.f()[((ci * Cog + co) * k[0] + kh) * k[1] + kw];
                            }
                        }
                }
        }
    ctx.set(0, std::move(r));
}

} // namespace

void registerConvTransposeOps(KernelTable& t) { t["conv_transpose"] = convTransposeOp; }

} // namespace coreml::mil
