// Compiled for AMX-TILE and AMX-BF16 with AVX-512 (F, BW, DQ); amxFloatProduct is only called where
// amxFloatProductRuns says the CPU has them.
//
// Each fp32 input a is split into three bf16 parts with no loss, a = a1 + a2 + a3 (a1 = a rounded to bf16, a2
// = what is left rounded again, a3 the rest: 8 significant bits each); an fp16 weight b into two, b = b1 +
// b2, an fp32 weight into three like the inputs (as is every other form, widened to fp32 first). A product of
// two bf16 values is exact in fp32 and the tiles add in fp32, so the tiles compute fp32 arithmetic on the
// same values with only the sums rounded:
// - fp16 weights: all six cross products a_i b_j.
// - fp32 weights: the six largest (a1b1, a1b2, a1b3, a2b1, a2b2, a3b1). The three left out, a2b3, a3b2 and
//   a3b3, are at most 2^-24, 2^-24 and 2^-32 of |a b| (a2 is at most 2^-8 of a, a3 2^-16), together at most
//   2^-23 of |a b|, the size of one fp32 rounding of the product, and far inside the error of the fp32 sums
//   over the inner length; keeping them would cost half as many tile products again.
// The tiles treat subnormal numbers as zero: a part below 2^-126 counts as zero, so a value below 2^-110 may
// lose up to 2^-16 of itself, and a subnormal input or weight counts as zero, as does a sum that ends up
// subnormal (fp32 products of normal sizes are unaffected).
// Inputs or weights that are not finite cannot be split (an infinite a1 leaves a2 = NaN): they are found
// while packing, and the product is then left to the caller's other kernel.
#include "Platform/CoreML/MIL/GemmAmxFloat.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"
#include "Platform/CoreML/MIL/AmxTiles.hpp"
#include "Platform/CoreML/MIL/Bf16Split.hpp"
#include "Platform/CoreML/MIL/Transpose16.hpp"

// GCC 12's AVX-512 conversion intrinsics start from _mm512_undefined_ps(), a self-initialised value that it
// then reports as used uninitialised wherever they are inlined (Release builds): no value of ours is.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/Foundation/Environment.hpp"

#include <algorithm>
#include <atomic>
#include <cpuid.h>
#include <cstring>
#include <immintrin.h>
#include <memory>

namespace coreml::mil::gemm {

namespace {

// Inner elements one tile row holds (32 bf16), rows of a tile, and the packed bytes of one tile.
constexpr std::int64_t kChunk = 32;
constexpr std::int64_t kTileRows = 16;
constexpr std::int64_t kTileBytes = 1024;
// A kernel call takes two row tiles by two column tiles (32 x 32 outputs in four accumulators) over one pass
// of kPass inner elements. A piece of the product (kPieceCols columns, all rows) runs its passes in turn:
// each pass packs the piece's weight parts once (8 column pairs x 96 KiB, L2) and every row pair's input
// parts (96 KiB) meet them all while they sit in L2. Longer passes load and store the outputs less often;
// wider pieces read the inputs fewer times. (Measured, 750 rows, 1024 x 4096 and 4096 x 1024 weights on one
// thread: passes of 512 and pieces of 256 ahead of 128/128 by 20-30%, of 256/512 and 512/512 by 5-15%, of
// 1024/256 by 5-15% with 4096 inner elements.)
constexpr std::int64_t kPairRows = 2 * kTileRows;
constexpr std::int64_t kPass = 512;
constexpr std::int64_t kPassChunks = kPass / kChunk;
constexpr std::int64_t kInputParts = 3;
// Packed bytes of one row pair over one chunk: every part of both row tiles.
constexpr std::int64_t kPairChunkBytes = kInputParts * 2 * kTileBytes;
constexpr std::int64_t kPieceCols = 256;

ONDREL_KERNEL_TARGET_BEGIN("avx512f,avx512bw,avx512dq,avx512vl,f16c,amx-tile,amx-bf16")

// The input parts of row pairs [p0, p1) of x[M, K]: pair p, chunk c, part i, row tile t at packed + (p ·
// chunks + c) · kPairChunkBytes + (i · 2 + t) · kTileBytes, each tile 16 rows of 32 bf16 (rows past M and
// elements past K zero). True when an input is not finite.
bool packInputs(const float* x, std::int64_t M, std::int64_t K, std::int64_t p0, std::int64_t p1,
                std::uint8_t* packed) {
    const std::int64_t chunks = (K + kChunk - 1) / kChunk;
    bool bad = false;
    // A run of chunks at a time for all 32 rows of a pair: the run's packed bytes (48 KiB) are written one
    // after the other, rather than each row visiting a line of every chunk (a page apart) from end to end.
    constexpr std::int64_t kRunChunks = 8;
    for (std::int64_t p = p0; p < p1; ++p)
        for (std::int64_t c0 = 0; c0 < chunks; c0 += kRunChunks) {
            const std::int64_t c1 = std::min(chunks, c0 + kRunChunks);
            for (std::int64_t r = 0; r < kPairRows; ++r) {
                const std::int64_t m = p * kPairRows + r;
                std::uint8_t* dst = packed + (p * chunks + c0) * kPairChunkBytes + (r / kTileRows) * kTileBytes +
                                    (r % kTileRows) * 64;
                const float* row = x + m * K;
                for (std::int64_t c = c0; c < c1; ++c, dst += kPairChunkBytes) {
                    __m512i parts[3];
                    if (m < M) {
                        const std::int64_t k = c * kChunk;
                        const __m512 lo = _mm512_maskz_loadu_ps(lanes(K - k), row + k);
                        const __m512 hi = _mm512_maskz_loadu_ps(lanes(K - k - 16), row + k + 16);
                        bad |= split(lo, hi, true, parts);
                    } else {
                        parts[0] = parts[1] = parts[2] = _mm512_setzero_si512();
                    }
                    for (int i = 0; i < 3; ++i)
                        _mm512_store_si512(dst + i * 2 * kTileBytes, parts[i]);
                }
            }
        }
    return bad;
}

// The weight parts of rows [n0, n0 + cols) (cols <= kPieceCols) at elements [k0, k0 + kc) of w: column pair
// q, chunk c, part i, column tile t at packed + ((q · kPassChunks + c) · parts + i) · 2 · kTileBytes + t ·
// kTileBytes, each tile 16 rows of bf16 pairs (two inner elements) for its 16 columns; columns past `cols`
// and elements past K zero. True when a weight is not finite.
bool packWeights(const PackedWeight& w, std::int64_t n0, std::int64_t cols, std::int64_t k0, std::int64_t kc,
                 std::uint8_t* packed) {
    const bool half = w.form == PackedWeight::Form::fp16;
    // fp32 and fp16 rows are read as stored; other forms are widened 16 rows at a time into this buffer.
    const bool stored = half || (w.form == PackedWeight::Form::fp32 && w.rowBytes % 4 == 0);
    thread_local std::unique_ptr<float[]> widenedRows(new float[kTileRows * kPass]);
    float* widened = widenedRows.get();
    const int parts = half ? 2 : 3;
    const std::int64_t chunks = (kc + kChunk - 1) / kChunk, K = w.K;
    const std::int64_t padded =
        (cols + kPairRows - 1) / kPairRows * kPairRows; // a last pair's second tile too
    bool bad = false;
    for (std::int64_t g = 0; g < padded; g += kTileRows) {
        const std::int64_t valid = std::min(kTileRows, cols - g);
        std::uint8_t* tileBase = packed + (g / kPairRows) * kPassChunks * parts * 2 * kTileBytes +
                                 ((g / kTileRows) % 2) * kTileBytes;
        if (!stored)
            for (std::int64_t j = 0; j < valid; ++j)
                avx512Kernels().widen(w, n0 + g + j, k0, kc, widened + j * kPass);
        for (std::int64_t c = 0; c < chunks; ++c) {
            const std::int64_t k = k0 + c * kChunk;
            const __mmask16 loLanes = lanes(K - k), hiLanes = lanes(K - k - 16);
            __m512 rows[3][16];
            for (std::int64_t j = 0; j < kTileRows; ++j) {
                __m512i p[3];
                if (j < valid) {
                    const std::uint8_t* src = w.data + (n0 + g + j) * w.rowBytes;
                    __m512 lo, hi;
                    if (half) {
                        const auto* h = reinterpret_cast<const std::uint16_t*>(src) + k;
                        _mm_prefetch(reinterpret_cast<const char*>(h + kChunk), _MM_HINT_T0);
                        lo = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(loLanes, h));
                        hi = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(hiLanes, h + 16));
                    } else if (!stored) {
                        const float* f = widened + j * kPass + (k - k0);
                        lo = _mm512_maskz_loadu_ps(loLanes, f);
                        hi = _mm512_maskz_loadu_ps(hiLanes, f + 16);
                    } else {
                        const auto* f = reinterpret_cast<const float*>(src) + k;
                        _mm_prefetch(reinterpret_cast<const char*>(f + kChunk), _MM_HINT_T0);
                        _mm_prefetch(reinterpret_cast<const char*>(f + kChunk + 16), _MM_HINT_T0);
                        lo = _mm512_maskz_loadu_ps(loLanes, f);
                        hi = _mm512_maskz_loadu_ps(hiLanes, f + 16);
                    }
                    bad |= split(lo, hi, !half, p);
                } else {
                    p[0] = p[1] = p[2] = _mm512_setzero_si512();
                }
                for (int i = 0; i < parts; ++i)
                    rows[i][j] = _mm512_castsi512_ps(p[i]);
            }
            for (int i = 0; i < parts; ++i) {
                transpose16(rows[i]); // rows[i][kp]: the pair kp of every column
                std::uint8_t* dst = tileBase + (c * parts + i) * 2 * kTileBytes;
                for (int kp = 0; kp < 16; ++kp)
                    _mm512_store_ps(dst + kp * 64, rows[i][kp]);
            }
        }
    }
    return bad;
}

// Accumulators: tile 2i + j holds the outputs of row tile i by column tile j; tiles 4 and 5 take a part of
// the two row tiles, 6 and 7 a part of the two column tiles.
#define ONDREL_LOAD_INPUTS(i)                                                                                \
    _tile_loadd(4, a + (i)*2 * kTileBytes, 64);                                                              \
    _tile_loadd(5, a + (i)*2 * kTileBytes + kTileBytes, 64)
#define ONDREL_LOAD_WEIGHTS(j)                                                                               \
    _tile_loadd(6, b + (j)*2 * kTileBytes, 64);                                                              \
    _tile_loadd(7, b + (j)*2 * kTileBytes + kTileBytes, 64)
#define ONDREL_PRODUCTS()                                                                                    \
    _tile_dpbf16ps(0, 4, 6);                                                                                 \
    _tile_dpbf16ps(2, 5, 6);                                                                                 \
    _tile_dpbf16ps(1, 4, 7);                                                                                 \
    _tile_dpbf16ps(3, 5, 7)

// The accumulators += the products of one row pair's input parts `a` (chunk after chunk, kPairChunkBytes
// apart) with one column pair's weight parts `b` over `chunks` chunks, in the same order for every output:
// chunk by chunk, within a chunk the cross products of the parts in a fixed order (each part pair loaded once
// where the order allows). The next chunk's lines are asked into L1 a chunk ahead, and (on a pair's first
// call) the next pair's into L2: a tile load that waits on memory holds up the products queued behind it.
inline void fetchAhead(const std::uint8_t* a, const std::uint8_t* b, std::int64_t bBytes,
                       const std::uint8_t* aNext) {
    for (std::int64_t i = 0; i < kPairChunkBytes; i += 64)
        _mm_prefetch(reinterpret_cast<const char*>(a + kPairChunkBytes + i), _MM_HINT_T0);
    for (std::int64_t i = 0; i < bBytes; i += 64)
        _mm_prefetch(reinterpret_cast<const char*>(b + bBytes + i), _MM_HINT_T0);
    if (aNext)
        for (std::int64_t i = 0; i < kPairChunkBytes; i += 64)
            _mm_prefetch(reinterpret_cast<const char*>(aNext + i), _MM_HINT_T1);
}

void pairProducts(const std::uint8_t* a, const std::uint8_t* b, std::int64_t chunks, bool half,
                  const std::uint8_t* aNext) {
    if (half) {
        for (std::int64_t c = 0; c < chunks; ++c, a += kPairChunkBytes, b += 2 * 2 * kTileBytes) {
            fetchAhead(a, b, 2 * 2 * kTileBytes, aNext ? aNext + c * kPairChunkBytes : nullptr);
            ONDREL_LOAD_INPUTS(0);
            ONDREL_LOAD_WEIGHTS(0);
            ONDREL_PRODUCTS(); // a1 b1
            ONDREL_LOAD_WEIGHTS(1);
            ONDREL_PRODUCTS(); // a1 b2
            ONDREL_LOAD_INPUTS(1);
            ONDREL_PRODUCTS(); // a2 b2
            ONDREL_LOAD_WEIGHTS(0);
            ONDREL_PRODUCTS(); // a2 b1
            ONDREL_LOAD_INPUTS(2);
            ONDREL_PRODUCTS(); // a3 b1
            ONDREL_LOAD_WEIGHTS(1);
            ONDREL_PRODUCTS(); // a3 b2
        }
        return;
    }
    for (std::int64_t c = 0; c < chunks; ++c, a += kPairChunkBytes, b += 3 * 2 * kTileBytes) {
        fetchAhead(a, b, 3 * 2 * kTileBytes, aNext ? aNext + c * kPairChunkBytes : nullptr);
        ONDREL_LOAD_INPUTS(0);
        ONDREL_LOAD_WEIGHTS(0);
        ONDREL_PRODUCTS(); // a1 b1
        ONDREL_LOAD_WEIGHTS(1);
        ONDREL_PRODUCTS(); // a1 b2
        ONDREL_LOAD_WEIGHTS(2);
        ONDREL_PRODUCTS(); // a1 b3
        ONDREL_LOAD_INPUTS(1);
        ONDREL_LOAD_WEIGHTS(1);
        ONDREL_PRODUCTS(); // a2 b2
        ONDREL_LOAD_WEIGHTS(0);
        ONDREL_PRODUCTS(); // a2 b1
        ONDREL_LOAD_INPUTS(2);
        ONDREL_PRODUCTS(); // a3 b1
    }
}

#undef ONDREL_LOAD_INPUTS
#undef ONDREL_LOAD_WEIGHTS
#undef ONDREL_PRODUCTS

// Every tile 16 rows of 64 bytes.
TileConfig squareTiles() {
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.bytesPerRow[t] = 64;
        config.rows[t] = kTileRows;
    }
    return config;
}

// What a pass starts its sums from, and what it does with them.
struct PassEnds {
    bool first, last, relu;
    const float* bias; // at the block's first column; null for none
};

// Outputs y[rows, cols] (rows <= 32, cols <= 32, ldy apart) += one pass: the accumulators are loaded from y
// (the bias or zeros on the first pass), then stored back, through relu on the last pass when asked. Whole
// blocks move between y and the tiles directly, others through `c` (32 x 32).
void passBlock(const std::uint8_t* a, const std::uint8_t* b, std::int64_t chunks, bool half,
               const std::uint8_t* aNext, float* y, std::int64_t ldy, std::int64_t rows, std::int64_t cols,
               const PassEnds& ends, float* c) {
    const bool whole = rows == kPairRows && cols == kPairRows;
    const __mmask16 m0 = lanes(cols), m1 = lanes(cols - 16);
    if (ends.first) {
        const __m512 s0 = ends.bias ? _mm512_maskz_loadu_ps(m0, ends.bias) : _mm512_setzero_ps();
        const __m512 s1 = ends.bias ? _mm512_maskz_loadu_ps(m1, ends.bias + 16) : _mm512_setzero_ps();
        for (std::int64_t r = 0; r < kTileRows; ++r) {
            _mm512_store_ps(c + r * 32, s0);
            _mm512_store_ps(c + r * 32 + 16, s1);
        }
        // Both row tiles start from the same 16 rows.
        _tile_loadd(0, c, 128);
        _tile_loadd(1, c + 16, 128);
        _tile_loadd(2, c, 128);
        _tile_loadd(3, c + 16, 128);
    } else if (whole) {
        _tile_loadd(0, y, ldy * 4);
        _tile_loadd(1, y + 16, ldy * 4);
        _tile_loadd(2, y + 16 * ldy, ldy * 4);
        _tile_loadd(3, y + 16 * ldy + 16, ldy * 4);
    } else {
        for (std::int64_t r = 0; r < kPairRows; ++r) {
            const bool real = r < rows;
            _mm512_store_ps(c + r * 32, real ? _mm512_maskz_loadu_ps(m0, y + r * ldy) : _mm512_setzero_ps());
            _mm512_store_ps(c + r * 32 + 16,
                            real ? _mm512_maskz_loadu_ps(m1, y + r * ldy + 16) : _mm512_setzero_ps());
        }
        _tile_loadd(0, c, 128);
        _tile_loadd(1, c + 16, 128);
        _tile_loadd(2, c + 16 * 32, 128);
        _tile_loadd(3, c + 16 * 32 + 16, 128);
    }
    pairProducts(a, b, chunks, half, aNext);
    if (whole && !(ends.last && ends.relu)) {
        _tile_stored(0, y, ldy * 4);
        _tile_stored(1, y + 16, ldy * 4);
        _tile_stored(2, y + 16 * ldy, ldy * 4);
        _tile_stored(3, y + 16 * ldy + 16, ldy * 4);
        return;
    }
    _tile_stored(0, c, 128);
    _tile_stored(1, c + 16, 128);
    _tile_stored(2, c + 16 * 32, 128);
    _tile_stored(3, c + 16 * 32 + 16, 128);
    const bool relu = ends.last && ends.relu;
    const __m512 zero = _mm512_setzero_ps();
    for (std::int64_t r = 0; r < rows; ++r) {
        __m512 v0 = _mm512_load_ps(c + r * 32), v1 = _mm512_load_ps(c + r * 32 + 16);
        if (relu) {
            v0 = _mm512_max_ps(v0, zero);
            v1 = _mm512_max_ps(v1, zero);
        }
        _mm512_mask_storeu_ps(y + r * ldy, m0, v0);
        _mm512_mask_storeu_ps(y + r * ldy + 16, m1, v1);
    }
}

// Columns [n0, n0 + cols) of y, the rows of row pairs [p0, p1), every pass in turn: the weight parts of the
// piece are packed once per pass and meet every row pair. False when a weight is not finite (or another piece
// found one).
bool piece(const std::uint8_t* inputs, std::int64_t M, std::int64_t p0, std::int64_t p1, const PackedWeight& w,
           std::int64_t n0, std::int64_t cols, const float* bias, Activation act, float* y,
           std::atomic<bool>& failed) {
    const bool half = w.form == PackedWeight::Form::fp16;
    const std::int64_t K = w.K, N = w.N, chunks = (K + kChunk - 1) / kChunk;
    const std::int64_t colPairs = (cols + kPairRows - 1) / kPairRows;
    const std::int64_t weightPairBytes = kPassChunks * (half ? 2 : 3) * 2 * kTileBytes;
    thread_local KeptBuffer weights;
    std::uint8_t* packed = weights.get(static_cast<std::size_t>(kPieceCols / kPairRows * weightPairBytes));
    alignas(64) float c[kPairRows * kPairRows];
    const TileScope tiles(squareTiles());
    for (std::int64_t k0 = 0; k0 < K; k0 += kPass) {
        if (failed.load(std::memory_order_relaxed)) return false;
        const std::int64_t kc = std::min(kPass, K - k0), passChunks = (kc + kChunk - 1) / kChunk;
        if (packWeights(w, n0, cols, k0, kc, packed)) {
            failed = true;
            return false;
        }
        const PassEnds ends{k0 == 0, k0 + kc >= K, act == Activation::relu, nullptr};
        for (std::int64_t p = p0; p < p1; ++p) {
            const std::uint8_t* a = inputs + (p * chunks + k0 / kChunk) * kPairChunkBytes;
            const std::int64_t rows = std::min(kPairRows, M - p * kPairRows);
            for (std::int64_t q = 0; q < colPairs; ++q) {
                const std::int64_t n = n0 + q * kPairRows;
                PassEnds here = ends;
                here.bias = bias ? bias + n : nullptr;
                passBlock(a, packed + q * weightPairBytes, passChunks, half,
                          q == 0 && p + 1 < p1 ? a + chunks * kPairChunkBytes : nullptr,
                          y + p * kPairRows * N + n, N, rows, std::min(kPairRows, n0 + cols - n), here, c);
            }
        }
    }
    return true;
}

ONDREL_KERNEL_TARGET_END

} // namespace

bool amxFloatsUsable() {
    static const bool usable = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        const bool bf16 = (d >> 22) & 1u, tiles = (d >> 24) & 1u;
        __builtin_cpu_init();
        if (!bf16 || !tiles || !__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
            !__builtin_cpu_supports("avx512dq") || !__builtin_cpu_supports("avx512vl"))
            return false;
        return amxTileStateGranted();
    }();
    return usable;
}

bool amxFloatProductRuns(const KernelSet& ks) {
    if (&ks != &avx512Kernels() || !amxFloatsUsable()) return false;
    // Asked on every product: the variable is looked up only when an override may have changed it.
    static std::atomic<std::uint64_t> kept{0};
    return foundation::environment::keptChoice<bool>(kept, [] {
        const auto forced = foundation::environment::get("ONDREL_GEMM_KERNELS");
        return !forced || *forced != "avx512";
    });
}

// The input rows are split and packed once for the whole product (by the threads together), then the columns
// are cut into pieces that the threads claim one at a time.
bool amxFloatProduct(const float* x, std::int64_t M, const PackedWeight& w, const float* bias, Activation act,
                     float* y) {
    const std::int64_t K = w.K, N = w.N;
    const std::int64_t chunks = (K + kChunk - 1) / kChunk, pairs = (M + kPairRows - 1) / kPairRows;
    const int threads = parallelThreads();
    thread_local KeptBuffer inputBuffer;
    std::uint8_t* inputs = inputBuffer.get(static_cast<std::size_t>(pairs * chunks * kPairChunkBytes));
    std::atomic<bool> failed{false};
    const std::int64_t perPack = std::max<std::int64_t>(1, pairs / (2 * threads));
    parallelForEach((pairs + perPack - 1) / perPack, threads > 1, [&](std::int64_t i) {
        if (packInputs(x, M, K, i * perPack, std::min(pairs, (i + 1) * perPack), inputs)) failed = true;
    });
    if (failed) return false;
    // Where the columns are few, so that each thread has a couple of pieces to claim, the rows are cut into
    // parts first (each part packs the piece's weights again, but a narrow piece would read all the inputs for
    // a few columns: 750 rows by 4096 inputs on 8 threads, 64-column pieces over all rows measured ~25% slower
    // than 256 columns by a quarter of the rows), down to parts of kPartPairs row pairs; then the pieces narrow.
    constexpr std::int64_t kPartPairs = 4;
    std::int64_t pieceCols = kPieceCols, rowParts = 1;
    const auto pieces = [&] { return (N + pieceCols - 1) / pieceCols * rowParts; };
    if (threads > 1 && pieces() < 2 * threads)
        rowParts = std::clamp<std::int64_t>((2 * threads + pieces() - 1) / pieces(), 1,
                                            std::max<std::int64_t>(1, pairs / kPartPairs));
    while (threads > 1 && pieceCols > kPairRows && pieces() < 2 * threads)
        pieceCols /= 2;
    const std::int64_t partPairs = (pairs + rowParts - 1) / rowParts;
    rowParts = (pairs + partPairs - 1) / partPairs; // no empty part
    parallelForEach(pieces(), threads > 1, [&](std::int64_t i) {
        const std::int64_t n0 = (i / rowParts) * pieceCols, p0 = (i % rowParts) * partPairs;
        piece(inputs, M, p0, std::min(pairs, p0 + partPairs), w, n0, std::min(pieceCols, N - n0), bias, act, y,
              failed);
    });
    return !failed;
}

} // namespace coreml::mil::gemm
