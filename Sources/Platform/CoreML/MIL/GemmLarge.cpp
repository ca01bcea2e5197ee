#include "Platform/CoreML/MIL/GemmLarge.hpp"

// GCC 12's AVX-512 intrinsics that start from _mm512_undefined_ps() (abs, reduce) are reported as reading it
// uninitialised wherever they are inlined (Release builds): no value of ours is.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "Platform/Accelerate/VectorMath.hpp"
#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MIL/GemmAmxFloat.hpp"
#include "Platform/CoreML/MIL/GemmBlocked.hpp"
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/Int8Matmul.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <dnnl.hpp>
#include <immintrin.h>
#include <map>
#include <memory>
#include <mutex>
#include <omp.h>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace coreml::mil::gemm {

namespace {

using dt = dnnl::memory::data_type;

// Below this many weight elements a loop runs on the calling thread.
constexpr std::int64_t kParallelElements = 1 << 16;
// Primitives kept for float products; a stream of ever new shapes starts the cache again past this many.
constexpr std::size_t kMostPrimitives = 64;
// Fewest rows of a tile of a float product (but for products of fewer rows).
constexpr std::int64_t kTileRows = 180;

const dnnl::engine& cpuEngine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

// A float product's primitive: M rows of x [M, K] with the weight rows [N][K] ldw apart, read as they are, the
// bias and the activation applied to the outputs as they are written into rows ldy apart.
struct FloatShape {
    std::int64_t M, N, K, ldw, ldy;
    bool bias;
    Activation act;
    int threads; // oneDNN's threads are fixed when a primitive is made
    bool byK = false; // the weight by rows of k ([K][N], ldw apart) rather than rows of n
    auto key() const { return std::tuple(M, N, K, ldw, ldy, bias, act, threads, byK); }
    bool operator<(const FloatShape& o) const { return key() < o.key(); }
};

struct FloatPrimitive {
    dnnl::matmul matmul;
    dnnl::memory::desc scratchpad;
};

FloatPrimitive floatPrimitive(const FloatShape& s) {
    static std::mutex lock;
    static std::map<FloatShape, FloatPrimitive> cache;
    const std::lock_guard guard(lock);
    if (auto it = cache.find(s); it != cache.end()) return it->second;
    if (cache.size() >= kMostPrimitives) cache.clear();
    const dnnl::memory::desc src({s.M, s.K}, dt::f32, {s.K, 1}),
        weights({s.K, s.N}, dt::f32, s.byK ? dnnl::memory::dims{s.ldw, 1} : dnnl::memory::dims{1, s.ldw}),
        dst({s.M, s.N}, dt::f32, {s.ldy, 1});
    dnnl::primitive_attr attr;
    // Scratch memory comes from the calling thread: oneDNN's own may be one buffer for the whole process, which
    // two predictions on two threads would then share.
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (s.act == Activation::relu) {
        dnnl::post_ops ops;
        ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
        attr.set_post_ops(ops);
    }
    const auto desc = s.bias ? dnnl::matmul::desc(src, weights, dnnl::memory::desc({1, s.N}, dt::f32, {s.N, 1}), dst)
                             : dnnl::matmul::desc(src, weights, dst);
    const dnnl::matmul::primitive_desc pd(desc, attr, cpuEngine());
    return cache.emplace(s, FloatPrimitive{dnnl::matmul(pd), pd.scratchpad_desc()}).first->second;
}

// y[M, N] (rows ldy apart) = act(bias + x · wᵀ) for weight rows [N][K] ldw apart (byK: the weight's columns, [K][N]
// ldw apart), as one oneDNN matmul on the calling thread's OpenMP threads.
void floatMatmul(const float* x, std::int64_t M, std::int64_t K, const float* rows, std::int64_t N, std::int64_t ldw,
                 const float* bias, Activation act, float* y, std::int64_t ldy, bool byK) {
    const FloatPrimitive p = floatPrimitive({M, N, K, ldw, ldy, bias != nullptr, act, omp_get_max_threads(), byK});
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < p.scratchpad.get_size()) scratch.resize(p.scratchpad.get_size());
    const dnnl::engine& engine = cpuEngine();
    dnnl::memory srcMem({{M, K}, dt::f32, {K, 1}}, engine, const_cast<float*>(x));
    dnnl::memory weightsMem({{K, N}, dt::f32, byK ? dnnl::memory::dims{ldw, 1} : dnnl::memory::dims{1, ldw}}, engine,
                            const_cast<float*>(rows));
    dnnl::memory dstMem({{M, N}, dt::f32, {ldy, 1}}, engine, y);
    dnnl::memory scratchMem(p.scratchpad, engine, scratch.data());
    std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, srcMem}, {DNNL_ARG_WEIGHTS, weightsMem}, {DNNL_ARG_DST, dstMem}, {DNNL_ARG_SCRATCHPAD, scratchMem}};
    if (bias) args.emplace(DNNL_ARG_BIAS, dnnl::memory({{1, N}, dt::f32, {N, 1}}, engine, const_cast<float*>(bias)));
    thread_local dnnl::stream stream(engine);
    p.matmul.execute(stream, args);
    stream.wait();
}

// How a product is cut into tiles for the pool: rows of `rows` (the last fewer) by columns of `cols`.
struct Tiling {
    std::int64_t rows, cols, rowTiles, colTiles;
};

// About three tiles a thread, so that threads which run late (a busy machine) leave their share to the others,
// each tile still large enough for the single-threaded kernel to run near its full pace (narrower than 256
// columns or shorter than ~180 rows it loses 10-25%): 512 columns where there are enough of them, else 256.
Tiling tiling(std::int64_t M, std::int64_t N, int threads) {
    const std::int64_t cols = N / 512 >= threads ? 512 : 256;
    const std::int64_t colTiles = (N + cols - 1) / cols;
    const std::int64_t mostRowTiles = std::max<std::int64_t>(M / kTileRows, 1);
    const std::int64_t rowTiles = std::clamp<std::int64_t>((3 * threads + colTiles - 1) / colTiles, 1, mostRowTiles);
    const std::int64_t rows = (M + rowTiles - 1) / rowTiles;
    return {rows, cols, (M + rows - 1) / rows, colTiles};
}

// Tiles for the blocked kernel: two row tiles (on whole input panels) by two column tiles a thread, in whole
// weight panels. Each tile packs its own weight columns, so more row tiles pack every weight again; narrow
// column tiles cost little, as the packed input rows are shared. (The 750-row stack on 8 threads measured
// 330-360 ms a forward with 2 x 16 tiles, 330-370 with 3 x 8, 355-370 with 1 x 16 or 1 x 32.)
Tiling blockedTiling(std::int64_t M, std::int64_t N, int threads) {
    const std::int64_t rowTiles = M >= 4 * kInputPanelRows ? 2 : 1, colTiles = 2 * threads;
    const std::int64_t rows = ((M + rowTiles - 1) / rowTiles + kInputPanelRows - 1) / kInputPanelRows * kInputPanelRows;
    const std::int64_t cols = ((N + colTiles - 1) / colTiles + 31) / 32 * 32;
    return {rows, cols, (M + rows - 1) / rows, (N + cols - 1) / cols};
}

} // namespace

// The product runs on the AMX tiles where the CPU has them (GemmAmxFloat). Otherwise, with the AVX-512
// kernels the product runs on the blocked kernel on one thread (as one block), and on several
// for the forms it converts as it packs: cut into tiles that the pool's threads claim one at a time over
// input rows packed once for all. Otherwise each tile is a oneDNN matmul on its thread alone, rather than run
// on oneDNN's own threads, which split it evenly in advance: a thread the system runs late then holds back
// only its current tile. The matmul reads fp32 weight rows as stored; other forms are first widened whole, by
// the same threads, into a buffer the calling thread keeps. Each output is written once, bias and activation
// included.
void largeProduct(const KernelSet& ks, const float* x, std::int64_t M, const PackedWeight& w, const float* bias, Activation act,
                  float* y) {
    const std::int64_t N = w.N, K = w.K;
    const int threads = parallelThreads();
    const bool inPlace = w.form == PackedWeight::Form::fp32 && w.rowBytes % 4 == 0;
    // Every form goes to the AMX tiles where the CPU has them; a product they cannot take (a value not finite)
    // then runs on the blocked kernel.
    const bool amx = amxFloatProductRuns(ks);
    if (amx && amxFloatProduct(x, M, w, bias, act, y)) return;
    // Without the tiles, fp32 rows on several threads stay with oneDNN's tiles, which read them in place:
    // there they measured ~10% faster than the blocked kernel (295-317 against 327-350 ms for the 750-row
    // stack on 8 threads), which is ahead on one thread and for every form it has to convert.
    if (blockedProductRuns(ks) && (threads == 1 || !inPlace || amx)) {
        if (threads == 1) {
            blockedProduct(ks, x, nullptr, w, 0, M, 0, N, bias, act, y);
            return;
        }
        // The input rows are packed once, shared by every tile.
        thread_local std::vector<float> packed;
        const std::size_t size = static_cast<std::size_t>(packedInputSize(M, K));
        if (packed.size() < size) packed.resize(size);
        float* packedData = packed.data(); // the pool's threads see their own `packed`
        const std::int64_t panels = (M + kInputPanelRows - 1) / kInputPanelRows;
        const std::int64_t perPiece = std::max<std::int64_t>(1, panels / (2 * threads));
        parallelForEach((panels + perPiece - 1) / perPiece, true, [&](std::int64_t i) {
            packInputPanels(x, M, K, i * perPiece, std::min(panels, (i + 1) * perPiece), packedData);
        });
        const PackedInputs inputs{packedData, M};
        const Tiling t = blockedTiling(M, N, threads);
        parallelForEach(t.rowTiles * t.colTiles, true, [&](std::int64_t i) {
            const std::int64_t n0 = (i / t.rowTiles) * t.cols, m0 = (i % t.rowTiles) * t.rows;
            blockedProduct(ks, x, &inputs, w, m0, std::min(t.rows, M - m0), n0, std::min(t.cols, N - n0), bias, act,
                           y);
        });
        return;
    }
    const float* rows = nullptr;
    std::int64_t ldw = K;
    // Column panels are widened by rows of k ([K][N]): each panel's row of a k is a run of the columns there.
    const bool byK = w.columnPanels();
    if (inPlace) {
        rows = reinterpret_cast<const float*>(w.data);
        ldw = w.rowBytes / 4;
    } else if (byK) {
        thread_local std::vector<float> widened;
        if (widened.size() < static_cast<std::size_t>(N * K)) widened.resize(static_cast<std::size_t>(N * K));
        float* out = widened.data();
        const bool half = w.form == PackedWeight::Form::fp16Panels;
        parallelForEach(w.panels(), threads > 1 && N * K >= kParallelElements, [&](std::int64_t p) {
            const std::int64_t n0 = p * PackedWeight::kPanelColumns, cols = std::min(PackedWeight::kPanelColumns, N - n0);
            const std::int64_t width = w.panelWidth(p);
            const std::uint8_t* panel = w.panel(p);
            for (std::int64_t k = 0; k < K; ++k) {
                if (half)
                    halfToFloat(reinterpret_cast<const std::uint16_t*>(panel) + k * width, out + k * N + n0, static_cast<std::size_t>(cols));
                else
                    std::memcpy(out + k * N + n0, reinterpret_cast<const float*>(panel) + k * width, static_cast<std::size_t>(cols) * 4);
            }
        });
        rows = out;
        ldw = N;
    } else {
        // Kept from one product to the next: a fresh buffer would fault in its pages on every call.
        thread_local std::vector<float> widened;
        if (widened.size() < static_cast<std::size_t>(N * K)) widened.resize(static_cast<std::size_t>(N * K));
        float* out = widened.data();
        parallelForEach(N, threads > 1 && N * K >= kParallelElements, [&](std::int64_t n) { ks.widen(w, n, 0, K, out + n * K); });
        rows = out;
    }
    const auto tile = [&](std::int64_t m0, std::int64_t tileRows, std::int64_t n0, std::int64_t cols) {
        try {
            floatMatmul(x + m0 * K, tileRows, K, byK ? rows + n0 : rows + n0 * ldw, cols, ldw, bias ? bias + n0 : nullptr, act,
                        y + m0 * N + n0, N, byK);
        } catch (const dnnl::error& e) {
            throw MLModelError(MLModelError::Kind::predictionFailed, std::string("matrix product failed (oneDNN: ") + e.what() + ")");
        }
    };
    if (threads == 1) {
        tile(0, M, 0, N);
        return;
    }
    const Tiling t = tiling(M, N, threads);
    parallelForEach(t.rowTiles * t.colTiles, true, [&](std::int64_t i) {
        const std::int64_t n0 = (i / t.rowTiles) * t.cols, m0 = (i % t.rowTiles) * t.rows;
        tile(m0, std::min(t.rows, M - m0), n0, std::min(t.cols, N - n0));
    });
}

namespace {

// Passes a piece of a row just rescaled (still in L1) through the relu and adds the residual's piece (each in
// place, when given) and returns its largest magnitude, 16 at a time (the last few under a mask): the plain loop
// compiles to 4-wide steps (a separate relu pass took ~5% of a many-row integer forward). NaNs are passed over as
// KernelSet::absMax passes them (max takes its second operand when one is NaN), and relu makes them 0 for the
// same reason. The product by the factor is rounded before the sum, as the mul op rounds it: it is made by the
// rounding form of the multiply, which the compiler does not fuse with the add as it may fuse a plain one.
__attribute__((target("avx512f"))) float finishAvx512(float* out, std::int64_t count, bool relu, const Residual& residual) {
    const __m512 zero = _mm512_setzero_ps(), factor = _mm512_set1_ps(residual.factor);
    const float* add = residual.values;
    __m512 most = zero;
    for (std::int64_t j = 0; j < count; j += 16) {
        const __mmask16 lanes = count - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (count - j)) - 1);
        __m512 v = _mm512_maskz_loadu_ps(lanes, out + j);
        if (relu) v = _mm512_max_ps(v, zero);
        if (add)
            v = _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, add + j),
                              _mm512_mul_round_ps(v, factor, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        if (relu || add) _mm512_mask_storeu_ps(out + j, lanes, v);
        most = _mm512_max_ps(_mm512_abs_ps(v), most);
    }
    return _mm512_reduce_max_ps(most);
}

// finishAvx512 on 8 lanes, the last few elements as finishPlain takes them (max is exact: the same result).
__attribute__((target("avx2"))) float finishAvx2(float* out, std::int64_t count, bool relu, const Residual& residual) {
    const __m256 zero = _mm256_setzero_ps(), factor = _mm256_set1_ps(residual.factor);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const float* add = residual.values;
    __m256 most = zero;
    std::int64_t j = 0;
    for (; j + 8 <= count; j += 8) {
        __m256 v = _mm256_loadu_ps(out + j);
        if (relu) v = _mm256_max_ps(v, zero);
        if (add) v = _mm256_add_ps(_mm256_loadu_ps(add + j), _mm256_mul_ps(v, factor));
        if (relu || add) _mm256_storeu_ps(out + j, v);
        most = _mm256_max_ps(_mm256_and_ps(v, magnitude), most);
    }
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(most), _mm256_extractf128_ps(most, 1));
    h = _mm_max_ps(h, _mm_shuffle_ps(h, h, 0x4E));
    h = _mm_max_ps(h, _mm_shuffle_ps(h, h, 0xB1));
    float m = _mm_cvtss_f32(h);
    for (; j < count; ++j) {
        if (relu) out[j] = out[j] > 0.0f ? out[j] : 0.0f;
        if (add) {
            const float scaled = out[j] * residual.factor;
            out[j] = add[j] + scaled;
        }
        const float a = std::fabs(out[j]);
        m = a > m ? a : m;
    }
    return m;
}

float finishPlain(float* out, std::int64_t count, bool relu, const Residual& residual) {
    float m = 0.0f;
    for (std::int64_t j = 0; j < count; ++j) {
        if (relu) out[j] = out[j] > 0.0f ? out[j] : 0.0f;
        if (residual.values) {
            const float scaled = out[j] * residual.factor;
            out[j] = residual.values[j] + scaled;
        }
        const float a = std::fabs(out[j]);
        m = a > m ? a : m;
    }
    return m;
}

// A block's integers (`rows` rows of `count` panels, as blockProducts leaves them) rescaled into y (the block's first
// row, rows N apart, its first column n0), each through the relu and with the residual's piece (rows N apart) added
// when given, and each row's largest magnitude into most[m] when `most` is given: the rescale, the activation and
// finishAvx512 in one pass, with the same operations in the same order (so the same bits), the columns' constants held
// in registers for all the rows of a panel. Written as the rescale and then the finish over the rows, the block took
// ~8% of a 750-row forward, mostly calls of 64 columns and a second pass over the outputs. `stream`: whole 64-byte
// lines are written past the caches (the caller fences them); otherwise the lines of the piece kAheadRows rows on are
// asked for writing while a row's piece is made: the pieces lie a whole result row apart (16 KiB in a 4,096-wide
// product), so no hardware prefetcher foresees them, and the stores waited for their lines (the eight feed-forward
// blocks of a TDT window's size on one thread: 0.98-0.99 of the time without, the finish 5-20% shorter; 8 rows on
// measured the same as 4, 2 less). Each row's magnitudes are gathered lane by lane over all the block's panels and
// reduced once per row (max is exact: the same maxima), and not at all when `most` is null: a reduction per row and
// panel took about a quarter of the finish.
__attribute__((target("avx512f,prfchw"))) void finishBlockAvx512(const std::int32_t* block, int rows, std::int64_t count,
                                                          std::int64_t n0, std::int64_t N, const float* scales,
                                                          const float* offsets, const std::int32_t* codeSums,
                                                          const float* bias, const float* a, const std::int32_t* pSum,
                                                          bool relu, const Residual& residual, float* y, float* most,
                                                          bool stream) {
    constexpr int kAheadRows = 4; // asked with PREFETCHW, which every CPU with AVX-512 has
    const __m512 zero = _mm512_setzero_ps(), factor = _mm512_set1_ps(residual.factor);
    __m512 tops[kBlockMaxRows];
    for (int m = 0; m < rows; ++m) tops[m] = zero;
    for (std::int64_t p = 0; p < count; ++p) {
        const std::int64_t n = n0 + p * 64, cols = std::min<std::int64_t>(64, N - n);
        __mmask16 lanes[4];
        __m512 scale[4], offset[4], b[4];
        __m512i shift[4];
        for (int c = 0; c < 4; ++c) {
            const std::int64_t left = cols - 16 * c;
            lanes[c] = left >= 16 ? __mmask16(0xFFFF) : left > 0 ? static_cast<__mmask16>((1u << left) - 1) : __mmask16(0);
            scale[c] = _mm512_maskz_loadu_ps(lanes[c], scales + n + 16 * c);
            offset[c] = _mm512_maskz_loadu_ps(lanes[c], offsets + n + 16 * c);
            shift[c] = _mm512_slli_epi32(_mm512_maskz_loadu_epi32(lanes[c], codeSums + n + 16 * c), 7);
            b[c] = bias ? _mm512_maskz_loadu_ps(lanes[c], bias + n + 16 * c) : zero;
        }
        for (int m = 0; m < rows; ++m) {
            const std::int32_t* in = block + (p * rows + m) * 64;
            float* out = y + m * N + n;
            const float* add = residual.values ? residual.values + m * N + n : nullptr;
            const __m512 av = _mm512_set1_ps(a[m]), sv = _mm512_set1_ps(static_cast<float>(pSum[m]));
            __m512 top = tops[m];
            if (!stream && m + kAheadRows < rows)
#pragma GCC unroll 4
                for (int c = 0; c < 4; ++c)
                    if (lanes[c]) __builtin_prefetch(out + kAheadRows * N + 16 * c, 1, 3);
#pragma GCC unroll 4
            for (int c = 0; c < 4; ++c) {
                if (!lanes[c]) break;
                const __m512i q = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(lanes[c], in + 16 * c), shift[c]);
                const __m512 e = _mm512_mul_ps(scale[c], av);
                const __m512 d = _mm512_sub_ps(_mm512_cvtepi32_ps(q), _mm512_mul_ps(offset[c], sv));
                __m512 v = _mm512_add_ps(b[c], _mm512_mul_ps(e, d));
                if (relu) v = _mm512_max_ps(v, zero);
                if (add)
                    v = _mm512_add_ps(_mm512_maskz_loadu_ps(lanes[c], add + 16 * c),
                                      _mm512_mul_round_ps(v, factor, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
                if (stream && lanes[c] == __mmask16(0xFFFF) && reinterpret_cast<std::uintptr_t>(out + 16 * c) % 64 == 0)
                    _mm512_stream_ps(out + 16 * c, v);
                else
                    _mm512_mask_storeu_ps(out + 16 * c, lanes[c], v);
                if (most) top = _mm512_mask_max_ps(top, lanes[c], _mm512_abs_ps(v), top);
            }
            if (most) tops[m] = top;
        }
    }
    if (most)
        for (int m = 0; m < rows; ++m) most[m] = _mm512_reduce_max_ps(tops[m]);
}

using FinishRow = float (*)(float*, std::int64_t, bool, const Residual&);

// The finish of a product made by `ks`: its own set's width (the AVX2 set's on a CPU with AVX-512 too, where the
// integer products run on AVX2 for want of VNNI or by choice); the same results on each.
FinishRow finishRow(const KernelSet& ks) {
    static const bool avx512 = __builtin_cpu_supports("avx512f"), avx2 = __builtin_cpu_supports("avx2");
    if (avx512 && &ks == &avx512Kernels()) return &finishAvx512;
    return avx2 && &ks != &scalarKernels() ? &finishAvx2 : &finishPlain;
}

} // namespace

// Each share runs down its rows (all of them on one thread, else a part) a block at a time over its
// panels, which stay in cache from one block to the next; each block's integers are rescaled (and passed through
// the activation) while they are in L1, so every output is written once.
void largeInt8Product(const KernelSet& ks, const QuantizedRows& rows, std::int64_t M, const PackedWeight& w,
                      const float* offsets, const float* bias, Activation act, float* y, float* rowMax, bool shareFewRows,
                      const Residual& residual) {
    constexpr std::int64_t kMostPanels = 4;
    // On one thread a share's codes stay in L2 from one block of rows to the next: 4 panels at a depth of 1024, one
    // at 4096 (four there, 1 MiB, measured 3-5% slower, as did two at 1024). On several, shares of four panels
    // measured 1-2% faster (a TDT window's products on 4 threads).
    constexpr std::int64_t kShareCodes = 256 * 1024;
    constexpr std::int64_t kSharesPerThread = 6;
    const std::int64_t N = w.N, depth = w.int8Matmul->panelDepth();
    const std::int8_t* panels = w.int8Matmul->panels();
    const std::int64_t panelCount = (N + 63) / 64;
    const int threads = parallelThreads();
    const std::int64_t mostPanels =
        threads == 1 ? std::clamp<std::int64_t>(kShareCodes / (depth * 64), 1, kMostPanels) : kMostPanels;
    const bool share = M * N >= kParallelElements || (shareFewRows && threads > 1);
    // Few rows shared among the threads stream the weight: about two shares a thread to balance.
    const std::int64_t perShare = shareFewRows && threads > 1
                                      ? std::clamp<std::int64_t>(panelCount / (2 * threads), 1, kMostPanels)
                                      : std::min(mostPanels, panelCount);
    const std::int64_t groups = (panelCount + perShare - 1) / perShare;
    const Int8Kernels set = int8Kernels();
    const std::int64_t blockRows = gemm::blockRows(set);
    // Rows are parted among the shares in units of at most kPanelMaxRows (a set whose blocks are longer runs a
    // part's rows in blocks as long as they go): parts of whole 64-row blocks left 188 rows as 128 and 60.
    const std::int64_t unit = std::min<std::int64_t>(blockRows, kPanelMaxRows);
    const std::int64_t units = (M + unit - 1) / unit;
    std::int64_t rowParts = 1;
    if (threads > 1) {
        // Shares of a few panels by a part of the rows, about six a thread: a thread that ends its last share
        // early then waits for at most a small one (with two shares a thread, 8 threads spent ~15% of a 750-row
        // forward waiting; six measured 40-42 ms a forward against 45-53), and each share reads a part of the
        // input once per few panels rather than the whole input once per panel.
        rowParts = std::clamp<std::int64_t>((kSharesPerThread * threads + groups - 1) / groups, 1, units);
    }
    const std::int64_t partUnits = (units + rowParts - 1) / rowParts;
    rowParts = (units + partUnits - 1) / partUnits; // no empty part
    const std::int64_t shares = groups * rowParts;
    const std::int32_t* codeSums = w.codeSums.data();
    const float* scales = w.scale.data();
    const bool relu = act == Activation::relu, silu = act == Activation::silu;
    const FinishRow finish = finishRow(ks);
    // The AVX-512 set rescales and finishes each block in one pass (but for silu, a vector function of its own,
    // which then follows the rescale).
    const bool fused = &ks == &avx512Kernels() && finish == &finishAvx512;
    // Results of 8 MiB and more go past the caches: written with plain stores, each line is first read from memory,
    // and a result that size is read back from memory anyway (the 750-row stack's 12 MiB hidden rows: 2% off a
    // 1-thread forward, their reader's time included). Not with silu, which reads the rescaled block again.
    constexpr std::int64_t kStreamedResult = std::int64_t{1} << 21;
    const bool stream = fused && !silu && M * N >= kStreamedResult;
    // Each group of panels keeps its rows' largest magnitudes apart (each row of a group is one share's), joined
    // after the loop: the same maxima whatever the order the shares ran in.
    std::vector<float> groupMax(rowMax ? static_cast<std::size_t>(groups * M) : 0);
    float* const most = groupMax.data();
    const PanelProducts products = blockProducts(set);
    parallelForEach(shares, share, [&](std::int64_t t) {
        alignas(64) std::int32_t block[kMostPanels * kBlockMaxRows * 64];
        const std::int64_t group = t / rowParts, p0 = group * perShare, count = std::min(perShare, panelCount - p0);
        const std::int64_t mBegin = (t % rowParts) * partUnits * unit;
        const std::int64_t mEnd = std::min(M, mBegin + partUnits * unit);
        const std::int64_t nBegin = p0 * 64, nEnd = std::min(N, (p0 + count) * 64);
        for (std::int64_t m0 = mBegin; m0 < mEnd; m0 += blockRows) {
            const int rowsHere = static_cast<int>(std::min<std::int64_t>(blockRows, mEnd - m0));
            // The block's residual is fetched while its products run: each row's piece lies a whole row of the
            // result from the next one's, so no hardware prefetcher foresees them, and the finish otherwise waits
            // for memory at every piece (its share of a 1-thread encoder window halved). The outputs are not: their
            // prefetches, as many again, stalled the loop here for as long as they spared the stores (the finish asks
            // for them a few rows ahead instead).
            if (residual.values)
                for (std::int64_t m = m0; m < m0 + rowsHere; ++m)
                    for (std::int64_t n = nBegin; n < nEnd; n += 16)
                        __builtin_prefetch(residual.values + m * N + n, 0, 3);
            products(rows.u + m0 * rows.ldu, rows.ldu, rowsHere, panels + p0 * depth * 64, depth, count, block);
            if (fused) {
                // With silu only the rescale: the activation and the finish follow as below.
                float pieces[kBlockMaxRows];
                const Residual added{residual.values && !silu ? residual.values + m0 * N : nullptr, residual.factor};
                finishBlockAvx512(block, rowsHere, count, p0 * 64, N, scales, offsets, codeSums, bias, rows.a + m0,
                                  rows.pSum + m0, relu, added, y + m0 * N, rowMax && !silu ? pieces : nullptr, stream);
                if (!silu) {
                    if (rowMax)
                        for (int m = 0; m < rowsHere; ++m) most[group * M + m0 + m] = pieces[m];
                    continue;
                }
            } else {
                for (std::int64_t p = 0; p < count; ++p) {
                    const std::int64_t n0 = (p0 + p) * 64, cols = std::min<std::int64_t>(64, N - n0);
                    for (std::int64_t m = 0; m < rowsHere; ++m)
                        ks.rescale(block + (p * rowsHere + m) * 64, cols, scales + n0, offsets + n0, codeSums + n0,
                                   bias ? bias + n0 : nullptr, rows.a[m0 + m], static_cast<float>(rows.pSum[m0 + m]),
                                   y + (m0 + m) * N + n0);
                }
            }
            // The activation and the finish once over each row's columns of the block (the pieces are adjacent),
            // element by element as over each piece.
            for (std::int64_t m = m0; m < m0 + rowsHere; ++m) {
                float* out = y + m * N + nBegin;
                if (silu) vdsp::vsilu(out, out, static_cast<std::size_t>(nEnd - nBegin));
                const Residual added{residual.values ? residual.values + m * N + nBegin : nullptr, residual.factor};
                if (!rowMax && !relu && !added.values) continue;
                const float piece = finish(out, nEnd - nBegin, relu, added);
                if (rowMax) most[group * M + m] = piece;
            }
        }
        // Streamed lines are ordered before the share ends, for whichever thread reads them next.
        if (stream) _mm_sfence();
    });
    if (rowMax)
        for (std::int64_t m = 0; m < M; ++m) {
            float v = most[m];
            for (std::int64_t g = 1; g < groups; ++g) v = std::max(v, most[g * M + m]);
            rowMax[m] = v;
        }
}

namespace {

struct LeftMaxima {
    std::weak_ptr<const void> owner;
    const float* y = nullptr;
    std::int64_t M = 0, N = 0;
    std::vector<float> maxima;
};

// A few at once: predictions on several threads each leave theirs. The oldest is replaced first.
constexpr std::size_t kLeftMaxima = 8;

std::mutex leftLock;
std::array<LeftMaxima, kLeftMaxima> left;
std::size_t nextLeft = 0;

bool sameOwner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

void leaveRowMaxima(const std::shared_ptr<const void>& owner, const float* y, std::int64_t M, std::int64_t N,
                    std::vector<float> maxima) {
    const std::lock_guard guard(leftLock);
    LeftMaxima& slot = left[nextLeft];
    nextLeft = (nextLeft + 1) % kLeftMaxima;
    slot.owner = owner;
    slot.y = y;
    slot.M = M;
    slot.N = N;
    slot.maxima = std::move(maxima);
}

bool findRowMaxima(const std::shared_ptr<const void>& owner, const float* x, std::int64_t M, std::int64_t K, float* out) {
    if (!owner) return false;
    const std::lock_guard guard(leftLock);
    for (const LeftMaxima& slot : left)
        if (slot.y == x && slot.M == M && slot.N == K && !slot.owner.expired() && sameOwner(slot.owner, owner)) {
            std::copy(slot.maxima.begin(), slot.maxima.end(), out);
            return true;
        }
    return false;
}

} // namespace coreml::mil::gemm
