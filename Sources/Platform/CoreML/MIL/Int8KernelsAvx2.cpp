// The AVX2 kernel of the panel products and the AVX2 input quantisation and rescale of the integer products,
// compiled for AVX2 (without FMA: the rescale rounds each step as written) and chosen at run time only on CPUs
// that have it. Bytes are multiplied as 16-bit pairs summed into 32 bits (exact, unlike the saturating byte
// products; on CPUs without VNNI a byte product made exact costs as many multiplies again to widen its sums).
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/GemmKernels.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"

#include <cstring>
#include <immintrin.h>

namespace coreml::mil::gemm {

namespace {

ONDREL_KERNEL_TARGET_BEGIN("avx2")

// Inputs per pass: a run of a panel's codes widened to 16-bit pairs (16 KiB) and 32 rows' inputs (8 KiB) stay in L1
// (runs of 64 to 256 measured alike).
constexpr std::int64_t kWideRun = 128;

// The inputs of rows [0, rows) over the quads [k0 / 4, k0 / 4 + quads) as the kernels read them: each quad as two
// words, inputs 0 and 2 then 1 and 3 in their low and high halves, the rows `stride` words apart. Quads come in
// multiples of 16 (the depth is a multiple of 64).
void pairInputs(const std::uint8_t* u, std::int64_t ldu, int rows, std::int64_t k0, std::int64_t quads, std::int64_t stride,
                std::uint32_t* pairs) {
    // Each quad's bytes 0, 2, 1, 3, then widened to 16 bits: the two words of a quad in order.
    const __m128i order = _mm_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
    for (int m = 0; m < rows; ++m) {
        const std::uint8_t* b = u + m * ldu + k0;
        std::uint32_t* pr = pairs + m * stride;
        for (std::int64_t q = 0; q < quads; q += 4) {
            const __m128i bytes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + q * 4)), order);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pr + q * 2), _mm256_cvtepu8_epi16(bytes));
        }
    }
}

// A run of a panel's codes widened: for each group of 8 columns c and quad q, at wide[(c * quads + q) * 2] the
// even codes (inputs 0 and 2) and after it the odd ones (1 and 3), each column's pair as the two 16-bit halves of
// its word.
void widenRun(const std::int8_t* panel, std::int64_t q0, std::int64_t quads, __m256i* wide) {
    for (std::int64_t q = 0; q < quads; ++q)
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panel + (q0 + q) * 256 + c * 32));
            _mm256_store_si256(wide + (c * quads + q) * 2, _mm256_srai_epi16(_mm256_slli_epi16(w, 8), 8));
            _mm256_store_si256(wide + (c * quads + q) * 2 + 1, _mm256_srai_epi16(w, 8));
        }
}

// Rows [0, R) against 16 columns (two groups of 8 of a widened run, `w0` and `w1`) over `quads` quads, added to
// `out` (rows 64 apart). `pairs` holds the rows' quads as pairInputs leaves them, kWideRun / 2 words a row. Four
// rows by 16 columns: 8 accumulators, the four codes' vectors and the two inputs in the 16 registers, two products
// a broadcast input.
template <int R>
void wideRows(const std::uint32_t* pairs, std::int64_t quads, const __m256i* w0, const __m256i* w1, std::int32_t* out) {
    __m256i acc[R][2];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < 2; ++c) acc[r][c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + r * 64 + c * 8));
    for (std::int64_t q = 0; q < quads; ++q) {
        const __m256i e0 = _mm256_load_si256(w0 + q * 2), o0 = _mm256_load_si256(w0 + q * 2 + 1),
                      e1 = _mm256_load_si256(w1 + q * 2), o1 = _mm256_load_si256(w1 + q * 2 + 1);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const std::uint32_t* pr = pairs + r * kWideRun / 2 + q * 2;
            const __m256i ue = _mm256_set1_epi32(static_cast<int>(pr[0])),
                          uo = _mm256_set1_epi32(static_cast<int>(pr[1]));
            acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_add_epi32(_mm256_madd_epi16(e0, ue), _mm256_madd_epi16(o0, uo)));
            acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_add_epi32(_mm256_madd_epi16(e1, ue), _mm256_madd_epi16(o1, uo)));
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < 2; ++c) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * 64 + c * 8), acc[r][c]);
}

constexpr int kWideRows = 4;
using WideRowsFn = void (*)(const std::uint32_t*, std::int64_t, const __m256i*, const __m256i*, std::int32_t*);
constexpr WideRowsFn kWideRowsFns[kWideRows + 1] = {nullptr, &wideRows<1>, &wideRows<2>, &wideRows<3>, &wideRows<4>};

} // namespace

void avx2PanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                       std::int64_t depth, std::int64_t count, std::int32_t* out) {
    std::memset(out, 0, static_cast<std::size_t>(count * rows * 64) * sizeof(std::int32_t));
    alignas(32) std::uint32_t pairs[kBlockMaxRows * kWideRun / 2];
    alignas(32) __m256i wide[8 * kWideRun / 4 * 2];
    // Each run of each panel widened once, then every group of four rows over it, 16 columns at a time. (Widening
    // the codes in registers for each group of rows instead measured as fast for one or two rows, slower from three
    // on: a fifth slower at 32 rows, twice as slow at a depth of 4,096.)
    for (std::int64_t k0 = 0; k0 < depth; k0 += kWideRun) {
        const std::int64_t quads = (depth - k0 < kWideRun ? depth - k0 : kWideRun) / 4;
        pairInputs(u, ldu, rows, k0, quads, kWideRun / 2, pairs);
        for (std::int64_t p = 0; p < count; ++p) {
            widenRun(panels + p * depth * 64, k0 / 4, quads, wide);
            // The codes widened next (the next panel's run, or the first panel's next run) are asked for while
            // these are multiplied, a few lines a group of rows: their loads held up the widening, which took a
            // seventh of the products' time, most of it waiting for them (a panel's next run lies 64 KiB on and the
            // next panel's further still, beyond what a hardware prefetcher foresees).
            const char* next = p + 1 < count         ? reinterpret_cast<const char*>(panels + (p + 1) * depth * 64 + k0 * 64)
                               : k0 + kWideRun < depth ? reinterpret_cast<const char*>(panels + (k0 + kWideRun) * 64)
                                                       : nullptr;
            const std::int64_t nextBytes = next ? (depth - k0 < kWideRun ? depth - k0 : kWideRun) * 64 : 0;
            const std::int64_t groups = 4 * ((rows + kWideRows - 1) / kWideRows);
            const std::int64_t linesPerGroup = (nextBytes / 64 + groups - 1) / groups;
            std::int64_t line = 0;
            std::int32_t* o = out + p * rows * 64;
            for (int c = 0; c < 8; c += 2)
                for (int r0 = 0; r0 < rows; r0 += kWideRows) {
                    for (const std::int64_t end = line + linesPerGroup; line < end && line * 64 < nextBytes; ++line)
                        _mm_prefetch(next + line * 64, _MM_HINT_T0);
                    const int r = rows - r0 < kWideRows ? rows - r0 : kWideRows;
                    kWideRowsFns[r](pairs + r0 * kWideRun / 2, quads, wide + c * quads * 2, wide + (c + 1) * quads * 2,
                                    o + r0 * 64 + c * 8);
                }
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
