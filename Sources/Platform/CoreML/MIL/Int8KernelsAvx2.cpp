// The AVX2 kernel of the panel products and the AVX2 input quantisation and rescale of the integer products,
// compiled for AVX2 (without FMA: the rescale rounds each step as written) and chosen at run time only on CPUs
// that have it. Bytes are multiplied as 16-bit pairs summed into 32 bits (exact, unlike the saturating byte
// products).
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"

#include <cstring>
#include <immintrin.h>

namespace coreml::mil::gemm {

namespace {

ONDREL_KERNEL_TARGET_BEGIN("avx2")

constexpr std::int64_t kRun = 256; // inputs per pass: the panel's 16 KiB of them stay in L1
constexpr int kGroupRows = 8;      // rows per pass over 8 columns: 8 accumulators

// Rows [0, R) against columns [8g, 8g + 8) of a panel over the quads [q0, q0 + quads), added to `out` (rows
// 64 apart). `pairs` holds each row's quads as two words: inputs 0 and 2, then 1 and 3, in the low and high
// halves.
template <int R>
void groupRows(const std::uint32_t* pairs, std::int64_t quads, const std::int8_t* panel, std::int64_t q0,
               int g, std::int32_t* out) {
    __m256i acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        acc[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + r * 64 + g * 8));
    for (std::int64_t q = 0; q < quads; ++q) {
        // Eight columns' four codes; even and odd codes as 16-bit halves of each column's word.
        const __m256i w =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + (q0 + q) * 256 + g * 32));
        const __m256i even = _mm256_srai_epi16(_mm256_slli_epi16(w, 8), 8), odd = _mm256_srai_epi16(w, 8);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const std::uint32_t* pr = pairs + (r * kRun / 4 + q) * 2;
            const __m256i ue = _mm256_set1_epi32(static_cast<int>(pr[0])),
                          uo = _mm256_set1_epi32(static_cast<int>(pr[1]));
            acc[r] = _mm256_add_epi32(
                acc[r], _mm256_add_epi32(_mm256_madd_epi16(even, ue), _mm256_madd_epi16(odd, uo)));
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * 64 + g * 8), acc[r]);
}

using GroupRowsFn = void (*)(const std::uint32_t*, std::int64_t, const std::int8_t*, std::int64_t, int,
                             std::int32_t*);
constexpr GroupRowsFn kGroupRowsFns[kGroupRows + 1] = {nullptr,       &groupRows<1>, &groupRows<2>,
                                                       &groupRows<3>, &groupRows<4>, &groupRows<5>,
                                                       &groupRows<6>, &groupRows<7>, &groupRows<8>};

} // namespace

void avx2PanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                       std::int64_t depth, std::int64_t count, std::int32_t* out) {
    std::memset(out, 0, static_cast<std::size_t>(count * rows * 64) * sizeof(std::int32_t));
    std::uint32_t pairs[kPanelMaxRows * kRun / 4 * 2];
    for (std::int64_t k0 = 0; k0 < depth; k0 += kRun) {
        const std::int64_t quads = (depth - k0 < kRun ? depth - k0 : kRun) / 4;
        for (int m = 0; m < rows; ++m)
            for (std::int64_t q = 0; q < quads; ++q) {
                const std::uint8_t* b = u + m * ldu + k0 + q * 4;
                std::uint32_t* pr = pairs + (m * kRun / 4 + q) * 2;
                pr[0] = b[0] | static_cast<std::uint32_t>(b[2]) << 16;
                pr[1] = b[1] | static_cast<std::uint32_t>(b[3]) << 16;
            }
        for (std::int64_t p = 0; p < count; ++p)
            for (int g = 0; g < 8; ++g)
                for (int r0 = 0; r0 < rows; r0 += kGroupRows) {
                    const int r = rows - r0 < kGroupRows ? rows - r0 : kGroupRows;
                    kGroupRowsFns[r](pairs + r0 * kRun / 4 * 2, quads, panels + p * depth * 64, k0 / 4, g,
                                     out + (p * rows + r0) * 64);
                }
    }
}

namespace {

// The sum of a vector's eight 32-bit lanes.
std::int32_t sumLanes(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// Eight 32-bit values in [-127, 127] as their eight bytes + 128 (the sign bit flipped), stored at `out`.
void storeCodes(__m256i p, std::uint8_t* out) {
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
    const __m128i bytes = _mm_xor_si128(_mm_packs_epi16(words, words), _mm_set1_epi8(static_cast<char>(0x80)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
}

// x · inv clamped to ±127, NaN to -127 (max takes its second operand when one is NaN), as the scalar code clamps.
__m256 clampedScale(const float* x, __m256 inv) {
    const __m256 v = _mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(x), inv), _mm256_set1_ps(-127.0f));
    return _mm256_min_ps(v, _mm256_set1_ps(127.0f));
}

} // namespace

float avx2AbsMax(const float* x, std::int64_t count) {
    // Four running maxima, so that the loop is not held to one max's latency a vector; max takes its second operand
    // when one is NaN: the running maxima stay.
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 m0 = _mm256_setzero_ps(), m1 = m0, m2 = m0, m3 = m0;
    std::int64_t k = 0;
    for (; k + 32 <= count; k += 32) {
        m0 = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + k), magnitude), m0);
        m1 = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + k + 8), magnitude), m1);
        m2 = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + k + 16), magnitude), m2);
        m3 = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + k + 24), magnitude), m3);
    }
    for (; k + 8 <= count; k += 8) m0 = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + k), magnitude), m0);
    const __m256 m = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_shuffle_ps(h, h, 0x4E));
    h = _mm_max_ps(h, _mm_shuffle_ps(h, h, 0xB1));
    float amax = _mm_cvtss_f32(h);
    for (; k < count; ++k) {
        const float v = x[k] < 0 ? -x[k] : x[k];
        if (v > amax) amax = v;
    }
    return amax;
}

std::int32_t avx2Quantize(const float* x, std::int64_t count, float inv, std::uint8_t* out) {
    const __m256 scale = _mm256_set1_ps(inv);
    __m256i sum = _mm256_setzero_si256();
    std::int64_t k = 0;
    for (; k + 8 <= count; k += 8) {
        // Rounded to nearest even (the default rounding), as the scalar code rounds.
        const __m256i p = _mm256_cvtps_epi32(clampedScale(x + k, scale));
        sum = _mm256_add_epi32(sum, p);
        storeCodes(p, out + k);
    }
    std::int32_t total = sumLanes(sum);
    if (k < count) total += scalarQuantize(x + k, count - k, inv, out + k);
    return total;
}

void avx2QuantizeDigits(const float* x, std::int64_t count, float inv, std::uint8_t* hi, std::uint8_t* lo,
                        std::int32_t* sums) {
    const __m256 scale = _mm256_set1_ps(inv), base = _mm256_set1_ps(kDigitBase), lo127 = _mm256_set1_ps(-127.0f),
                 hi127 = _mm256_set1_ps(127.0f);
    __m256i sumHi = _mm256_setzero_si256(), sumLo = _mm256_setzero_si256();
    std::int64_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 v = clampedScale(x + k, scale);
        const __m256 r = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256 e = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_sub_ps(v, r), base), lo127), hi127);
        const __m256i p = _mm256_cvtps_epi32(r), d = _mm256_cvtps_epi32(e);
        sumHi = _mm256_add_epi32(sumHi, p);
        sumLo = _mm256_add_epi32(sumLo, d);
        storeCodes(p, hi + k);
        storeCodes(d, lo + k);
    }
    std::int32_t tail[2] = {0, 0};
    if (k < count) scalarQuantizeDigits(x + k, count - k, inv, hi + k, lo + k, tail);
    sums[0] = sumLanes(sumHi) + tail[0];
    sums[1] = sumLanes(sumLo) + tail[1];
}

void avx2Rescale(const std::int32_t* p, std::int64_t count, const float* scale, const float* offset,
                 const std::int32_t* codeSum, const float* bias, float a, float sum, float* y) {
    const __m256 av = _mm256_set1_ps(a), sv = _mm256_set1_ps(sum);
    std::int64_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256i c = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j)),
                                           _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codeSum + j)), 7));
        const __m256 e = _mm256_mul_ps(_mm256_loadu_ps(scale + j), av);
        const __m256 d = _mm256_sub_ps(_mm256_cvtepi32_ps(c), _mm256_mul_ps(_mm256_loadu_ps(offset + j), sv));
        const __m256 b = bias ? _mm256_loadu_ps(bias + j) : _mm256_setzero_ps();
        _mm256_storeu_ps(y + j, _mm256_add_ps(b, _mm256_mul_ps(e, d)));
    }
    if (j < count)
        scalarRescale(p + j, count - j, scale + j, offset + j, codeSum + j, bias ? bias + j : nullptr, a, sum, y + j);
}

void avx2RescaleDigits(const std::int32_t* p, int rows, std::int64_t count, const float* scale, const float* offset,
                       const std::int32_t* codeSum, const float* bias, const float* a, const std::int32_t* sum, bool relu,
                       const float* residual, std::int64_t ldr, float factor, float* y, std::int64_t ldy) {
    const __m256 zero = _mm256_setzero_ps(), f = _mm256_set1_ps(factor);
    std::int64_t j = 0;
    // 8 columns at a time, their constants in registers for every row; the last few columns one at a time below.
    for (; j + 8 <= count; j += 8) {
        const __m256 s = _mm256_loadu_ps(scale + j), o = _mm256_loadu_ps(offset + j);
        const __m256i c = _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codeSum + j)), 7);
        const __m256 b = bias ? _mm256_loadu_ps(bias + j) : zero;
        for (int i = 0; i < rows; ++i) {
            __m256 v = b;
            for (int d = 0; d < 2; ++d) {
                const int r = d * rows + i;
                const __m256i q = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r * 64 + j)), c);
                const __m256 e = _mm256_mul_ps(s, _mm256_set1_ps(a[r]));
                const __m256 t = _mm256_sub_ps(_mm256_cvtepi32_ps(q), _mm256_mul_ps(o, _mm256_set1_ps(static_cast<float>(sum[r]))));
                v = _mm256_add_ps(v, _mm256_mul_ps(e, t));
            }
            if (relu) v = _mm256_max_ps(v, zero); // v > 0 ? v : 0, NaN to 0 as the scalar relu
            if (residual) v = _mm256_add_ps(_mm256_loadu_ps(residual + i * ldr + j), _mm256_mul_ps(v, f));
            _mm256_storeu_ps(y + i * ldy + j, v);
        }
    }
    for (; j < count; ++j)
        for (int i = 0; i < rows; ++i) {
            float v = bias ? bias[j] : 0.0f;
            for (int d = 0; d < 2; ++d) {
                const int r = d * rows + i;
                scalarRescale(p + r * 64 + j, 1, scale + j, offset + j, codeSum + j, &v, a[r], static_cast<float>(sum[r]), &v);
            }
            if (relu) v = v > 0.0f ? v : 0.0f;
            if (residual) {
                const float scaled = v * factor;
                v = residual[i * ldr + j] + scaled;
            }
            y[i * ldy + j] = v;
        }
}

ONDREL_KERNEL_TARGET_END


} // namespace coreml::mil::gemm
