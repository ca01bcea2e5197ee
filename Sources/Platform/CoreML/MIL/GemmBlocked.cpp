// Compiled for AVX-512 (F) with F16C; blockedProduct is only called where blockedProductRuns says the CPU has
// it.
#include "Platform/CoreML/MIL/GemmBlocked.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"
#include "Platform/CoreML/MIL/Transpose16.hpp"

// GCC 12's AVX-512 conversion intrinsics start from _mm512_undefined_ps(), a self-initialised value that it
// then reports as used uninitialised wherever they are inlined (Release builds): no value of ours is.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstdlib>
#include <immintrin.h>
#include <memory>
#include <new>
#include <utility>

namespace coreml::mil::gemm {

namespace {

// Input rows a kernel call takes (each broadcast against two vectors of weights), weight columns it takes
// (two vectors), the inner length of one pass over a block, and the weight columns packed at a time: one pass
// reads a packed input panel of kPanelRows x kKC (14 KiB, L1) against packed weight panels of kKC x
// kPanelCols (32 KiB each, kNB / kPanelCols of them, 512 KiB in L2).
constexpr int kPanelRows = kInputPanelRows;
constexpr int kPanelCols = 32;
constexpr std::int64_t kKC = 256;
constexpr std::int64_t kNB = 512;
static_assert(kMostColumns <= kNB, "columnsProduct packs its columns into the weight panels' buffer");
// Most rows one call packs at once; a taller block is done in strips of this many.
constexpr std::int64_t kMostRows = 64 * kPanelRows;

struct Free {
    void operator()(float* p) const { std::free(p); }
};

// A thread's packing buffers, kept from one product to the next.
struct Scratch {
    std::unique_ptr<float[], Free> a, b, widened;
    Scratch()
        : a(static_cast<float*>(std::aligned_alloc(64, kMostRows * kKC * sizeof(float)))),
          b(static_cast<float*>(std::aligned_alloc(64, kNB * kKC * sizeof(float)))),
          widened(static_cast<float*>(std::aligned_alloc(64, 16 * kKC * sizeof(float)))) {
        if (!a || !b || !widened) throw std::bad_alloc();
    }
};

ONDREL_KERNEL_TARGET_BEGIN("avx512f,avx2,fma,f16c")

// ap[panel][k][kPanelRows] = x rows [panel * kPanelRows, + kPanelRows) at elements [0, kc), rows past `rows`
// zero. Each strip of rows asks for the next strip's lines as it goes: the rows lie far apart, and waiting on
// each line in turn would cost more than the transposes.
void packRows(const float* x, std::int64_t ldx, std::int64_t rows, std::int64_t kc, float* ap) {
    constexpr __mmask16 kRowMask = (1u << kPanelRows) - 1;
    for (std::int64_t m = 0; m < rows; m += kPanelRows) {
        const int mr = static_cast<int>(std::min<std::int64_t>(kPanelRows, rows - m));
        const bool ahead = m + kPanelRows < rows;
        float* dst = ap + m * kc;
        std::int64_t k = 0;
        for (; k + 16 <= kc; k += 16) {
            if (ahead)
                for (int j = 0; j < std::min<std::int64_t>(kPanelRows, rows - m - kPanelRows); ++j)
                    _mm_prefetch(reinterpret_cast<const char*>(x + (m + kPanelRows + j) * ldx + k),
                                 _MM_HINT_T0);
            __m512 r[16];
            for (int j = 0; j < 16; ++j)
                r[j] = j < mr ? _mm512_loadu_ps(x + (m + j) * ldx + k) : _mm512_setzero_ps();
            transpose16(r);
            for (int j = 0; j < 16; ++j)
                _mm512_mask_storeu_ps(dst + (k + j) * kPanelRows, kRowMask, r[j]);
        }
        for (; k < kc; ++k)
            for (int j = 0; j < kPanelRows; ++j)
                dst[k * kPanelRows + j] = j < mr ? x[(m + j) * ldx + k] : 0.0f;
    }
}

__mmask16 lanes(std::int64_t count) {
    return count >= 16  ? static_cast<__mmask16>(0xFFFF)
           : count <= 0 ? 0
                        : static_cast<__mmask16>((1u << count) - 1);
}

// Where a group of 16 weight rows is read from: fp32 and fp16 rows as stored, any other form widened a chunk
// at a time into the thread's buffer.
struct RowSource {
    enum class Kind { floats, halves, widened } kind;
    const std::uint8_t* base; // element [n][k] at base + n * stride + k * elementBytes
    std::int64_t stride, elementBytes;

    __m512 load(std::int64_t n, std::int64_t k) const {
        const std::uint8_t* p = base + n * stride + k * elementBytes;
        if (kind == Kind::halves)
            return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        return _mm512_loadu_ps(reinterpret_cast<const float*>(p));
    }
    float at(std::int64_t n, std::int64_t k) const {
        const std::uint8_t* p = base + n * stride + k * elementBytes;
        if (kind == Kind::halves) return _cvtsh_ss(*reinterpret_cast<const std::uint16_t*>(p));
        return *reinterpret_cast<const float*>(p);
    }
};

// Group g (16 rows from row g, `valid` of them real) of a block of `cols` rows read from src into the packed panels
// bp (rows past `valid` zero), elements [0, kc) of each; `ahead`: the next group's rows are asked for as it goes.
void packGroup(const RowSource& src, std::int64_t g, std::int64_t cols, std::int64_t kc, bool ahead, float* bp) {
    const int valid = static_cast<int>(std::min<std::int64_t>(16, cols - g));
    const int aheadRows = static_cast<int>(std::min<std::int64_t>(16, cols - g - 16));
    float* dst = bp + (g / kPanelCols) * kc * kPanelCols + g % kPanelCols;
    std::int64_t k = 0;
    if (valid == 16)
        for (; k + 16 <= kc; k += 16) {
            if (ahead)
                for (int j = 0; j < aheadRows; ++j)
                    _mm_prefetch(reinterpret_cast<const char*>(src.base + (16 + j) * src.stride + k * src.elementBytes),
                                 _MM_HINT_T0);
            __m512 r[16];
            for (int j = 0; j < 16; ++j)
                r[j] = src.load(j, k);
            transpose16(r);
            for (int j = 0; j < 16; ++j)
                _mm512_store_ps(dst + (k + j) * kPanelCols, r[j]);
        }
    for (; k < kc; ++k)
        for (int j = 0; j < 16; ++j)
            dst[k * kPanelCols + j] = j < valid ? src.at(j, k) : 0.0f;
    // The second half of a last panel that has no rows at all.
    if (g + 16 >= cols && g % kPanelCols == 0)
        for (std::int64_t kk = 0; kk < kc; ++kk)
            _mm512_store_ps(dst + kk * kPanelCols + 16, _mm512_setzero_ps());
}

// packWeights for column panels (n0 a multiple of 16): each group of 16 rows lies in one panel, as 16 columns
// of it per k, so the packed panels take them as they are, a vector per k, with no transposes.
void packPanelColumns(const PackedWeight& w, std::int64_t n0, std::int64_t cols, std::int64_t k0, std::int64_t kc, float* bp) {
    const bool half = w.form == PackedWeight::Form::fp16Panels;
    const std::int64_t bytes = half ? 2 : 4;
    for (std::int64_t g = 0; g < cols || g % kPanelCols != 0; g += 16) {
        const std::int64_t n = n0 + g, p = n / PackedWeight::kPanelColumns;
        float* dst = bp + (g / kPanelCols) * kc * kPanelCols + g % kPanelCols;
        if (g >= cols) {
            for (std::int64_t k = 0; k < kc; ++k) _mm512_store_ps(dst + k * kPanelCols, _mm512_setzero_ps());
            continue;
        }
        const std::int64_t stride = w.panelWidth(p) * bytes;
        const std::uint8_t* src = w.data + w.panelAt(n, k0) * bytes;
        // A panel's columns past N are zero, and its width a multiple of 16: whole vectors of it can be read.
        const __mmask16 keep = lanes(cols - g);
        for (std::int64_t k = 0; k < kc; ++k, src += stride) {
            const __m512 v = half ? _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)))
                                  : _mm512_loadu_ps(reinterpret_cast<const float*>(src));
            _mm512_store_ps(dst + k * kPanelCols, _mm512_maskz_mov_ps(keep, v));
        }
    }
}

// bp[panel][k][kPanelCols] = weight rows n0 + panel * kPanelCols + j (j < kPanelCols) at elements [k0, k0 +
// kc), rows past `cols` zero.
void packWeights(const KernelSet& ks, const PackedWeight& w, std::int64_t n0, std::int64_t cols,
                 std::int64_t k0, std::int64_t kc, float* bp, float* widened) {
    const bool stored =
        (w.form == PackedWeight::Form::fp32 && w.rowBytes % 4 == 0) || w.form == PackedWeight::Form::fp16;
    if (w.columnPanels() && n0 % 16 == 0) {
        packPanelColumns(w, n0, cols, k0, kc, bp);
        return;
    }
    for (std::int64_t g = 0; g < cols; g += 16) {
        RowSource src{};
        if (stored) {
            const bool half = w.form == PackedWeight::Form::fp16;
            src = {half ? RowSource::Kind::halves : RowSource::Kind::floats,
                   w.data + (n0 + g) * w.rowBytes + k0 * (half ? 2 : 4), w.rowBytes, half ? 2 : 4};
        } else {
            for (int j = 0; j < std::min<std::int64_t>(16, cols - g); ++j)
                ks.widen(w, n0 + g + j, k0, kc, widened + j * kc);
            src = {RowSource::Kind::widened, reinterpret_cast<const std::uint8_t*>(widened), kc * 4, 4};
        }
        packGroup(src, g, cols, kc, stored && g + 16 < cols, bp);
    }
}

// bp[panel][k][kPanelCols] = columns [n0 + panel * kPanelCols, + kPanelCols) of rows [k0, k0 + kc) of B (ldb floats
// apart), columns past `cols` zero.
void packColumns(const float* B, std::int64_t ldb, std::int64_t n0, std::int64_t cols, std::int64_t k0, std::int64_t kc,
                 float* bp) {
    for (std::int64_t p = 0; p < cols; p += kPanelCols) {
        const __mmask16 m0 = lanes(cols - p), m1 = lanes(cols - p - 16);
        float* dst = bp + p * kc;
        for (std::int64_t k = 0; k < kc; ++k) {
            const float* row = B + (k0 + k) * ldb + n0 + p;
            _mm512_store_ps(dst + k * kPanelCols, _mm512_maskz_loadu_ps(m0, row));
            _mm512_store_ps(dst + k * kPanelCols + 16, _mm512_maskz_loadu_ps(m1, row + 16));
        }
    }
}

// What a kernel call adds its sums to: the outputs already there (a later pass over the inner dimension), the
// bias (one value a column), the bias of each row (one value a row), or nothing.
enum class Start { output, bias, rowBias, zero };

// acc0[r] / acc1[r] = Σk a[k][r] · b[k][0..16) / [16..32) for r < MR, k < kc (a and b packed panels).
template <int MR>
__attribute__((always_inline)) inline void accumulate(std::int64_t kc, const float* a, const float* b, __m512* acc0, __m512* acc1) {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
        acc0[r] = acc1[r] = _mm512_setzero_ps();
#pragma GCC unroll 2
    for (std::int64_t k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_load_ps(b + k * kPanelCols), b1 = _mm512_load_ps(b + k * kPanelCols + 16);
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
            const __m512 av = _mm512_set1_ps(a[k * kPanelRows + r]);
            acc0[r] = _mm512_fmadd_ps(av, b0, acc0[r]);
            acc1[r] = _mm512_fmadd_ps(av, b1, acc1[r]);
        }
    }
}

// c[r * ldc + j] (r < MR, j < 32 where the masks allow) = start + Σk a[k][r] · b[k][j], passed through relu
// when asked. a is a packed input panel (kPanelRows apart), b a packed weight panel; `bias` holds a value a column
// (Start::bias) or a row (Start::rowBias).
template <int MR>
void kernel(std::int64_t kc, const float* a, const float* b, float* c, std::int64_t ldc, __mmask16 mask0,
            __mmask16 mask1, Start start, const float* bias, bool relu) {
    __m512 acc0[MR], acc1[MR];
    accumulate<MR>(kc, a, b, acc0, acc1);
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    if (start == Start::bias) {
        s0 = _mm512_maskz_loadu_ps(mask0, bias);
        s1 = _mm512_maskz_loadu_ps(mask1, bias + 16);
    }
    const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
        float* cr = c + r * ldc;
        __m512 v0 = s0, v1 = s1;
        if (start == Start::output) {
            v0 = _mm512_maskz_loadu_ps(mask0, cr);
            v1 = _mm512_maskz_loadu_ps(mask1, cr + 16);
        } else if (start == Start::rowBias) {
            v0 = v1 = _mm512_set1_ps(bias[r]);
        }
        v0 = _mm512_add_ps(v0, acc0[r]);
        v1 = _mm512_add_ps(v1, acc1[r]);
        if (relu) { // max gives its second operand for a NaN: 0, as the relu op does
            v0 = _mm512_max_ps(v0, zero);
            v1 = _mm512_max_ps(v1, zero);
        }
        _mm512_mask_storeu_ps(cr, mask0, v0);
        _mm512_mask_storeu_ps(cr + 16, mask1, v1);
    }
}

using Kernel = void (*)(std::int64_t, const float*, const float*, float*, std::int64_t, __mmask16, __mmask16,
                        Start, const float*, bool);

template <int... R> constexpr Kernel kKernels[] = {nullptr, &kernel<R + 1>...};

template <std::size_t... I> constexpr const Kernel* kernelTable(std::index_sequence<I...>) {
    return kKernels<static_cast<int>(I)...>;
}

const Kernel* const kByRows = kernelTable(std::make_index_sequence<kPanelRows>{});

// c[r * ldc + j] (r < MR, j < 32 where the masks allow) = Σk a[k][r] · b[k][j], added to the outputs already there
// when `partial` (a later pass over the inner dimension), then added to `sum` (rows lds apart; null: none) and
// multiplied by `factor` (1: not), each step rounded as the add and mul ops round it.
template <int MR>
void valueKernel(std::int64_t kc, const float* a, const float* b, float* c, std::int64_t ldc, __mmask16 mask0,
                 __mmask16 mask1, bool partial, const float* sum, std::int64_t lds, float factor) {
    __m512 acc0[MR], acc1[MR];
    accumulate<MR>(kc, a, b, acc0, acc1);
    const __m512 f = _mm512_set1_ps(factor);
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
        float* cr = c + r * ldc;
        __m512 v0 = acc0[r], v1 = acc1[r];
        if (partial) {
            v0 = _mm512_add_ps(_mm512_maskz_loadu_ps(mask0, cr), v0);
            v1 = _mm512_add_ps(_mm512_maskz_loadu_ps(mask1, cr + 16), v1);
        }
        if (sum) {
            v0 = _mm512_add_ps(_mm512_maskz_loadu_ps(mask0, sum + r * lds), v0);
            v1 = _mm512_add_ps(_mm512_maskz_loadu_ps(mask1, sum + r * lds + 16), v1);
        }
        if (factor != 1.0f) {
            v0 = _mm512_mul_ps(v0, f);
            v1 = _mm512_mul_ps(v1, f);
        }
        _mm512_mask_storeu_ps(cr, mask0, v0);
        _mm512_mask_storeu_ps(cr + 16, mask1, v1);
    }
}

using ValueKernel = void (*)(std::int64_t, const float*, const float*, float*, std::int64_t, __mmask16, __mmask16, bool,
                             const float*, std::int64_t, float);

template <int... R> constexpr ValueKernel kValueKernels[] = {nullptr, &valueKernel<R + 1>...};

template <std::size_t... I> constexpr const ValueKernel* valueKernelTable(std::index_sequence<I...>) {
    return kValueKernels<static_cast<int>(I)...>;
}

const ValueKernel* const kValueByRows = valueKernelTable(std::make_index_sequence<kPanelRows>{});

// The calling thread's packing buffers.
Scratch& threadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// Rows of the packed input panels: M rounded up to whole panels.
std::int64_t paddedRows(std::int64_t M) { return (M + kPanelRows - 1) / kPanelRows * kPanelRows; }

} // namespace

bool blockedProductRuns(const KernelSet& ks) {
    return &ks == &avx512Kernels();
}

std::int64_t packedInputSize(std::int64_t M, std::int64_t K) {
    return paddedRows(M) * K;
}

// The pass over [k0, k0 + kc) of all panels lies at packed + padded rows * k0, one panel after another.
void packInputPanels(const float* x, std::int64_t M, std::int64_t K, std::int64_t p0, std::int64_t p1, float* packed) {
    const std::int64_t padded = paddedRows(M);
    for (std::int64_t k0 = 0; k0 < K; k0 += kKC) {
        const std::int64_t kc = std::min(kKC, K - k0);
        const std::int64_t m = p0 * kPanelRows, rows = std::min(p1 * kPanelRows, M) - m;
        packRows(x + m * K + k0, K, rows, kc, packed + padded * k0 + m * kc);
    }
}

// For each pass over kKC of the inner dimension: the block's input rows are packed (unless they come packed),
// then the weight columns kNB at a time, and every packed input panel meets every weight panel of those columns
// while it sits in L1.
void blockedProduct(const KernelSet& ks, const float* x, const PackedInputs* inputs, const PackedWeight& w,
                    std::int64_t m0, std::int64_t rows, std::int64_t n0, std::int64_t cols, const float* bias,
                    Activation act, float* y) {
    const std::int64_t K = w.K, N = w.N;
    Scratch& scratch = threadScratch();
    float* bp = scratch.b.get();
    const std::int64_t stripSize = inputs ? rows : kMostRows;
    for (std::int64_t strip = 0; strip < rows; strip += stripSize) {
        const std::int64_t stripRows = std::min(stripSize, rows - strip), top = m0 + strip;
        for (std::int64_t k0 = 0; k0 < K; k0 += kKC) {
            const std::int64_t kc = std::min(kKC, K - k0);
            const Start start = k0 > 0 ? Start::output : bias ? Start::bias : Start::zero;
            const bool relu = act == Activation::relu && k0 + kc == K;
            const float* ap = scratch.a.get();
            if (inputs)
                ap = inputs->data + paddedRows(inputs->rows) * k0 + top * kc;
            else
                packRows(x + top * K + k0, K, stripRows, kc, scratch.a.get());
            for (std::int64_t nb = 0; nb < cols; nb += kNB) {
                const std::int64_t blockCols = std::min(kNB, cols - nb);
                packWeights(ks, w, n0 + nb, blockCols, k0, kc, bp, scratch.widened.get());
                for (std::int64_t m = 0; m < stripRows; m += kPanelRows) {
                    const Kernel kernelFor = kByRows[std::min<std::int64_t>(kPanelRows, stripRows - m)];
                    for (std::int64_t p = 0; p < blockCols; p += kPanelCols) {
                        const std::int64_t n = n0 + nb + p, left = blockCols - p;
                        kernelFor(kc, ap + m * kc, bp + p * kc, y + (top + m) * N + n, N, lanes(left),
                                  lanes(left - 16), start, bias ? bias + n : nullptr, relu);
                    }
                }
            }
        }
    }
}

// For each pass over kKC of the inner dimension: the block's columns of b packed, then every packed panel of a meets
// every panel of them while it sits in L1.
void columnsProduct(const PackedInputs& a, std::int64_t m0, std::int64_t rows, std::int64_t K, const float* b, std::int64_t ldb,
                    std::int64_t cols, const float* rowBias, Activation act, float* y, std::int64_t ldy) {
    float* const bp = threadScratch().b.get();
    const std::int64_t M = m0 + rows, padded = paddedRows(a.rows);
    for (std::int64_t k0 = 0; k0 < K; k0 += kKC) {
        const std::int64_t kc = std::min(kKC, K - k0);
        const Start start = k0 > 0 ? Start::output : rowBias ? Start::rowBias : Start::zero;
        const bool relu = act == Activation::relu && k0 + kc == K;
        packColumns(b, ldb, 0, cols, k0, kc, bp);
        const float* ap = a.data + padded * k0;
        for (std::int64_t m = m0; m < M; m += kPanelRows) {
            const Kernel kernelFor = kByRows[std::min<std::int64_t>(kPanelRows, M - m)];
            for (std::int64_t p = 0; p < cols; p += kPanelCols)
                kernelFor(kc, ap + m * kc, bp + p * kc, y + m * ldy + p, ldy, lanes(cols - p), lanes(cols - p - 16), start,
                          rowBias ? rowBias + m : nullptr, relu);
        }
    }
}

// For each pass over kKC of the inner dimension: B's columns kNB at a time packed, then A's rows a strip at a time,
// and every packed panel of A meets every panel of B while it sits in L1 (as blockedProduct, with the operands'
// strides and the sum and factor the last pass applies).
void valueProduct(bool transB, std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
                  const float* B, std::int64_t ldb, float* C, std::int64_t ldc, const ProductSum& sum) {
    Scratch& scratch = threadScratch();
    float* const ap = scratch.a.get();
    float* const bp = scratch.b.get();
    for (std::int64_t k0 = 0; k0 < K; k0 += kKC) {
        const std::int64_t kc = std::min(kKC, K - k0);
        const bool last = k0 + kc == K;
        for (std::int64_t nb = 0; nb < N; nb += kNB) {
            const std::int64_t cols = std::min(kNB, N - nb);
            if (transB)
                for (std::int64_t g = 0; g < cols; g += 16)
                    packGroup({RowSource::Kind::floats, reinterpret_cast<const std::uint8_t*>(B + (nb + g) * ldb + k0), ldb * 4, 4}, g,
                              cols, kc, g + 16 < cols, bp);
            else
                packColumns(B, ldb, nb, cols, k0, kc, bp);
            for (std::int64_t strip = 0; strip < M; strip += kMostRows) {
                const std::int64_t stripRows = std::min(kMostRows, M - strip);
                packRows(A + strip * lda + k0, lda, stripRows, kc, ap);
                for (std::int64_t m = 0; m < stripRows; m += kPanelRows) {
                    const ValueKernel kernelFor = kValueByRows[std::min<std::int64_t>(kPanelRows, stripRows - m)];
                    const std::int64_t row = strip + m;
                    for (std::int64_t p = 0; p < cols; p += kPanelCols) {
                        const std::int64_t n = nb + p, left = cols - p;
                        kernelFor(kc, ap + m * kc, bp + p * kc, C + row * ldc + n, ldc, lanes(left), lanes(left - 16), k0 > 0,
                                  last && sum.values ? sum.values + row * sum.ld + n : nullptr, sum.ld, last ? sum.factor : 1.0f);
                    }
                }
            }
        }
    }
}

ONDREL_KERNEL_TARGET_END

} // namespace coreml::mil::gemm
