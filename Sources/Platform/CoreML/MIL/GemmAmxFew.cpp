// Compiled for AMX-TILE and AMX-BF16 with AVX-512 (F, BW, DQ, VL); amxFewProduct is only called where
// amxFewProductRuns says the CPU has them.
//
// A code less its row's offset (a whole code) is an integer of at most 255 in size: exact in one bf16. Each
// fp32 input splits exactly into three bf16 parts (Bf16Split.hpp). A product of two bf16 values is exact in
// fp32 and the tiles add in fp32, so the tiles compute fp32 arithmetic on the codes less their offsets, with
// only the sums rounded; the row's scale multiplies the finished sum, as the stored-row kernels do.
//
// Layout: the weight rows are the tiles' A operand as they are stored, 16 rows by 32 codes per tile, each
// converted to bf16 into a 1 KiB buffer (no repacking of the weight). The input rows are the B operand, made
// once per product: for each chunk of 32 elements and each part, 16 rows of bf16 pairs with one column per
// input row. The pair p of a chunk holds its elements p and p + 16 (on both sides), which the conversion
// forms without a shuffle. Each part sums into its own accumulator (three independent sums) over the whole
// inner length; the three sums are added at the end, the smaller parts first. Up to 8 input rows, the first
// two parts lie side by side in one input tile (columns 0-7 and 8-15) and so sum in one accumulator tile: a
// tile product costs the same for 8 columns as for 16, so each chunk takes two tile products and three tile
// loads instead of three and four (the sums, and so the results, are the same as with a tile per part).
//
// The tiles treat subnormal numbers as zero, as in the many-row tile products (GemmAmxFloat.cpp): an input
// part below 2^-126 counts as zero, so an input below 2^-110 may lose up to 2^-16 of itself, and a subnormal
// input counts as zero, as does a sum that ends up subnormal. Inputs that are not finite (or round to
// infinity in bf16) are found while the inputs are split: the product then goes to the caller's kernel.
#include "Platform/CoreML/MIL/GemmAmxFew.hpp"
#include "Platform/CoreML/MIL/AmxTiles.hpp"
#include "Platform/CoreML/MIL/Bf16Split.hpp"
#include "Platform/CoreML/MIL/GemmAmxFloat.hpp"
#include "Platform/CoreML/MIL/Transpose16.hpp"

// GCC 12's AVX-512 conversion intrinsics start from _mm512_undefined_ps(), a self-initialised value that it
// then reports as used uninitialised wherever they are inlined (Release builds): no value of ours is.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <immintrin.h>
#include <memory>
#include <new>

namespace coreml::mil::gemm {

namespace {

constexpr std::int64_t kChunk = 32;    // inner elements of one weight tile row
constexpr std::int64_t kTileRows = 16; // weight rows of one tile
constexpr std::int64_t kParts = 3;
// Input rows that the narrow layout takes (two parts side by side in one tile), and the words of one of its
// chunks: a 16 x 16 tile of parts 1 and 2, then a 16 x 8 tile of part 3.
constexpr std::int64_t kNarrowRows = 8;
constexpr std::int64_t kNarrowChunkWords = 16 * 16 + 16 * 8;
// Chunks of the inputs one share of their preparation takes.
constexpr std::int64_t kShareChunks = 16;
// Below this many weight elements a product runs on the calling thread (as the stored-row kernels do).
constexpr std::int64_t kParallelElements = 1 << 16;

struct AlignedFree {
    void operator()(std::uint32_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
};

// Bytes of each weight row requested ahead of its conversion (2 KiB measured ahead of 512 B, 1 KiB and 4 KiB
// on eight threads, though within the noise of 1 KiB).
constexpr std::int64_t kAhead = 2048;

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,amx-tile,amx-bf16")

// Chunks [c0, c1) of the input parts of x[M, K] (elements past K zero), chunk c at out + c · (its words).
// Wide (any M up to 16): part i at + i · 16 · ld, 16 rows (pairs) of M columns, ld apart. Narrow (M <= 8):
// kNarrowChunkWords a chunk, 16 rows of 16 columns (part 1 of the input rows in columns 0-7, part 2 in 8-15),
// then part 3 as 16 rows of 8 columns. True when an input cannot be split.
template <bool Narrow>
bool prepareInputs(const float* x, std::int64_t M, std::int64_t K, std::int64_t ld, std::int64_t c0, std::int64_t c1,
                   std::uint32_t* out) {
    __mmask16 bad = 0;
    const __mmask16 columns = lanes(M);
    const std::int64_t chunkWords = Narrow ? kNarrowChunkWords : kParts * 16 * ld;
    for (std::int64_t c = c0; c < c1; ++c) {
        const std::int64_t k = c * kChunk;
        const __mmask16 loLanes = lanes(K - k), hiLanes = lanes(K - k - 16);
        __m512 rows[kParts][16];
        for (std::int64_t m = 0; m < 16; ++m) {
            if (m < M) {
                __m512 lo[kParts], hi[kParts];
                bad |= splitThree(_mm512_maskz_loadu_ps(loLanes, x + m * K + k), lo);
                bad |= splitThree(_mm512_maskz_loadu_ps(hiLanes, x + m * K + k + 16), hi);
                for (int i = 0; i < kParts; ++i)
                    rows[i][m] = _mm512_castsi512_ps(bf16Pairs(lo[i], hi[i]));
            } else {
                for (int i = 0; i < kParts; ++i)
                    rows[i][m] = _mm512_setzero_ps();
            }
        }
        std::uint32_t* const chunk = out + c * chunkWords;
        if constexpr (Narrow) {
            for (std::int64_t m = 0; m < kNarrowRows; ++m) rows[0][kNarrowRows + m] = rows[1][m];
            transpose16(rows[0]); // rows[0][p]: pair p of part 1, then of part 2, of every input row
            transpose16(rows[2]);
            for (int p = 0; p < 16; ++p) {
                _mm512_store_ps(chunk + p * 16, rows[0][p]);
                _mm512_mask_storeu_ps(chunk + 256 + p * kNarrowRows, 0xFF, rows[2][p]);
            }
        } else {
            for (int i = 0; i < kParts; ++i) {
                transpose16(rows[i]); // rows[i][p]: pair p of every input row
                std::uint32_t* dst = chunk + i * 16 * ld;
                for (int p = 0; p < 16; ++p)
                    _mm512_mask_storeu_ps(dst + p * ld, columns, rows[i][p]);
            }
        }
    }
    return bad != 0;
}

// Codes k .. k + 31 of one row less its offset, as 16 bf16 pairs (k + p, k + 16 + p); codes past `valid`
// (at most 32) read as zero.
template <bool Signed, bool Offset, bool Tail>
inline __m512i convertCodes(const std::uint8_t* p, float offset, std::int64_t valid) {
    __m128i a, b;
    if constexpr (Tail) {
        a = _mm_maskz_loadu_epi8(lanes(valid), p);
        b = _mm_maskz_loadu_epi8(lanes(valid - 16), p + 16);
    } else {
        a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    }
    __m512 lo = _mm512_cvtepi32_ps(Signed ? _mm512_cvtepi8_epi32(a) : _mm512_cvtepu8_epi32(a));
    __m512 hi = _mm512_cvtepi32_ps(Signed ? _mm512_cvtepi8_epi32(b) : _mm512_cvtepu8_epi32(b));
    if constexpr (Offset) {
        // Past `valid` this leaves -offset, which meets inputs that are zero.
        lo = _mm512_sub_ps(lo, _mm512_set1_ps(offset));
        hi = _mm512_sub_ps(hi, _mm512_set1_ps(offset));
    }
    return bf16Pairs(lo, hi);
}

// One block of up to 16 weight rows.
struct RowBlock {
    const std::uint8_t* rows = nullptr; // the first row's codes
    std::int64_t rowBytes = 0;
    std::int64_t valid = 0;             // rows in the block (the rest of the tile's rows are zeros)
    const std::uint8_t* next = nullptr; // the first row of the block after it, or null
    float offsets[kTileRows] = {};
    bool offset = false; // an offset is not zero
};

// One chunk of the block's rows converted into `tile` (16 rows of 64 bytes), with the line kAhead bytes
// further along each row requested (in the next block's rows once past the row's end).
template <bool Signed, bool Offset, bool Tail>
inline void convertChunk(const RowBlock& b, std::int64_t k, std::int64_t K, std::uint8_t* tile) {
    const bool fetch = !Tail && k % 64 == 0;
    for (std::int64_t j = 0; j < kTileRows; ++j) {
        if (j >= b.valid) {
            _mm512_store_si512(tile + j * 64, _mm512_setzero_si512());
            continue;
        }
        const std::uint8_t* row = b.rows + j * b.rowBytes;
        if (fetch) {
            if (k + kAhead < K) _mm_prefetch(reinterpret_cast<const char*>(row + k + kAhead), _MM_HINT_T0);
            else if (b.next)
                _mm_prefetch(reinterpret_cast<const char*>(b.next + j * b.rowBytes + (k + kAhead - K)), _MM_HINT_T0);
        }
        _mm512_store_si512(tile + j * 64, convertCodes<Signed, Offset, Tail>(row + k, b.offsets[j], K - k));
    }
}

// The three part sums of one block of weight rows over the whole inner length, stored as 16 rows of 16 floats
// a tile. Wide: part i in tile i (0-2), stored at sums + 256 i, the first M columns used; tiles 3-4 the weight
// rows (alternately), 5-7 the input parts. Narrow: parts 1 and 2 in tile 0 (columns 0-7 and 8-15), stored at
// sums, part 3 in tile 1, at sums + 256; tiles 2-3 the weight rows, and 4-5 and 6-7 the two input tiles (each
// pair alternately, so that no load waits for the product before it to read its tile). The chunks go in
// pairs: a pair's tiles are loaded and multiplied, then the next pair is converted while the tiles work
// (converting each chunk just before its load, or four chunks at a time, measured 5-15% slower).
template <bool Signed, bool Offset, bool Narrow>
void blockSums(const RowBlock& b, const std::uint32_t* inputs, std::int64_t ld, std::int64_t K, float* sums) {
    alignas(64) std::uint8_t tiles[2][2][1024];
    const std::int64_t full = K / kChunk, chunks = (K + kChunk - 1) / kChunk;
    const auto convert = [&](std::int64_t c, std::uint8_t* tile) {
        if (c >= chunks) return;
        if (c < full) convertChunk<Signed, Offset, false>(b, c * kChunk, K, tile);
        else convertChunk<Signed, Offset, true>(b, c * kChunk, K, tile);
    };
    convert(0, tiles[0][0]);
    convert(1, tiles[0][1]);
    if constexpr (Narrow) {
        _tile_zero(0);
        _tile_zero(1);
#define ONDREL_CHUNK_PRODUCTS(A, parts12, part3, tile, c)                                                      \
    _tile_loadd(A, tile, 64);                                                                                \
    _tile_loadd(parts12, inputs + (c)*kNarrowChunkWords, 64);                                                \
    _tile_loadd(part3, inputs + (c)*kNarrowChunkWords + 256, kNarrowRows * 4);                               \
    _tile_dpbf16ps(0, A, parts12);                                                                           \
    _tile_dpbf16ps(1, A, part3)
        for (std::int64_t c = 0, pair = 0; c < chunks; c += 2, pair ^= 1) {
            ONDREL_CHUNK_PRODUCTS(2, 4, 6, tiles[pair][0], c);
            if (c + 1 < chunks) {
                ONDREL_CHUNK_PRODUCTS(3, 5, 7, tiles[pair][1], c + 1);
            }
            convert(c + 2, tiles[pair ^ 1][0]);
            convert(c + 3, tiles[pair ^ 1][1]);
        }
#undef ONDREL_CHUNK_PRODUCTS
        _tile_stored(0, sums, 64);
        _tile_stored(1, sums + 256, 64);
    } else {
        const std::int64_t partWords = 16 * ld, stride = ld * 4;
        _tile_zero(0);
        _tile_zero(1);
        _tile_zero(2);
#define ONDREL_CHUNK_PRODUCTS(A, tile, c)                                                                     \
    _tile_loadd(A, tile, 64);                                                                                \
    _tile_loadd(5, inputs + ((c)*kParts + 0) * partWords, stride);                                           \
    _tile_loadd(6, inputs + ((c)*kParts + 1) * partWords, stride);                                           \
    _tile_loadd(7, inputs + ((c)*kParts + 2) * partWords, stride);                                           \
    _tile_dpbf16ps(0, A, 5);                                                                                 \
    _tile_dpbf16ps(1, A, 6);                                                                                 \
    _tile_dpbf16ps(2, A, 7)
        for (std::int64_t c = 0, pair = 0; c < chunks; c += 2, pair ^= 1) {
            ONDREL_CHUNK_PRODUCTS(3, tiles[pair][0], c);
            if (c + 1 < chunks) {
                ONDREL_CHUNK_PRODUCTS(4, tiles[pair][1], c + 1);
            }
            convert(c + 2, tiles[pair ^ 1][0]);
            convert(c + 3, tiles[pair ^ 1][1]);
        }
#undef ONDREL_CHUNK_PRODUCTS
        _tile_stored(0, sums, 64);
        _tile_stored(1, sums + 256, 64);
        _tile_stored(2, sums + 512, 64);
    }
}

TileConfig fewTiles(std::int64_t M, bool narrow) {
    TileConfig config;
    const auto columns = static_cast<std::uint16_t>(M * 4);
    for (int t = 0; t < 8; ++t) {
        config.rows[t] = kTileRows;
        if (narrow) config.bytesPerRow[t] = t == 1 || t >= 6 ? columns : 64; // part 3's sums and inputs: M columns
        else config.bytesPerRow[t] = t == 3 || t == 4 ? 64 : columns;
    }
    return config;
}

template <bool Narrow>
void runBlock(bool isSigned, const RowBlock& b, const std::uint32_t* inputs, std::int64_t ld, std::int64_t K, float* sums) {
    if (isSigned) b.offset ? blockSums<true, true, Narrow>(b, inputs, ld, K, sums) : blockSums<true, false, Narrow>(b, inputs, ld, K, sums);
    else b.offset ? blockSums<false, true, Narrow>(b, inputs, ld, K, sums) : blockSums<false, false, Narrow>(b, inputs, ld, K, sums);
}

#pragma GCC pop_options

// Whether every row of [n0, n1) has a whole offset that leaves every code less it within ±256 (exact in bf16);
// their offsets into `offsets`, `any` when one is not zero.
bool wholeOffsets(const PackedWeight& w, std::int64_t n0, std::int64_t n1, float* offsets, bool& any) {
    const float low = w.isSigned ? -128.0f : -1.0f, high = w.isSigned ? 128.0f : 256.0f;
    any = false;
    for (std::int64_t n = n0; n < n1; ++n) {
        const float o = w.offset.empty() ? 0.0f : w.offset[static_cast<std::size_t>(w.block(n, 0))];
        if (!(o >= low && o <= high && o == std::nearbyint(o))) return false;
        offsets[n - n0] = o;
        any = any || o != 0.0f;
    }
    return true;
}

} // namespace

bool amxFewProductRuns(const KernelSet& ks, const PackedWeight& w, std::int64_t M) {
    return M >= kAmxFewMinRows && M <= kAmxFewRows && w.form == PackedWeight::Form::codes8 && w.map == PackedWeight::Map::affine &&
           w.blocksK == 1 && w.blockK >= w.K && w.data && amxFloatProductRuns(ks);
}

// The input parts are made by the tasks together: each task first takes shares of them until none is left,
// then waits for the shares others took (begun, so the wait ends whoever runs late), then runs its rows.
bool amxFewProduct(const float* x, std::int64_t M, const PackedWeight& w, const float* bias, Activation act,
                   float* y) {
    const std::int64_t N = w.N, K = w.K, chunks = (K + kChunk - 1) / kChunk;
    const std::int64_t shares = (chunks + kShareChunks - 1) / kShareChunks;
    thread_local std::unique_ptr<std::uint32_t[], AlignedFree> inputBuffer;
    thread_local std::size_t inputWords = 0;
    // Input rows of a part tile 4, 8, 16, 32 or 64 bytes apart: none crosses a cache line.
    const bool narrow = M <= kNarrowRows;
    std::int64_t ld = 1;
    while (ld < M) ld *= 2;
    const auto words = static_cast<std::size_t>(chunks * (narrow ? kNarrowChunkWords : kParts * 16 * ld));
    if (inputWords < words) {
        inputBuffer.reset(new (std::align_val_t{64}) std::uint32_t[words]);
        inputWords = words;
    }
    std::uint32_t* const inputs = inputBuffer.get();
    std::atomic<std::int64_t> nextShare{0}, doneShares{0};
    std::atomic<bool> failed{false};
    const int threads = parallelThreads();
    const std::int64_t rowsPerTask =
        std::clamp<std::int64_t>((N / (8 * threads) + kTileRows - 1) / kTileRows * kTileRows, kTileRows, 64 * kTileRows);
    const std::int64_t tasks = (N + rowsPerTask - 1) / rowsPerTask;
    const TileConfig config = fewTiles(M, narrow);
    parallelForEach(tasks, N * K >= kParallelElements, [&](std::int64_t t) {
        for (std::int64_t s; (s = nextShare.fetch_add(1, std::memory_order_relaxed)) < shares;) {
            const std::int64_t c0 = s * kShareChunks, c1 = std::min(chunks, (s + 1) * kShareChunks);
            if (narrow ? prepareInputs<true>(x, M, K, ld, c0, c1, inputs) : prepareInputs<false>(x, M, K, ld, c0, c1, inputs))
                failed.store(true, std::memory_order_relaxed);
            doneShares.fetch_add(1, std::memory_order_release);
        }
        while (doneShares.load(std::memory_order_acquire) < shares) _mm_pause();
        if (failed.load(std::memory_order_relaxed)) return;
        const TileScope tiles(config);
        alignas(64) float sums[kParts * 256];
        const std::int64_t nEnd = std::min(N, (t + 1) * rowsPerTask);
        for (std::int64_t n0 = t * rowsPerTask; n0 < nEnd; n0 += kTileRows) {
            RowBlock b;
            b.rows = w.data + n0 * w.rowBytes;
            b.rowBytes = w.rowBytes;
            b.valid = std::min(kTileRows, nEnd - n0);
            b.next = n0 + kTileRows < N ? b.rows + kTileRows * w.rowBytes : nullptr;
            if (!wholeOffsets(w, n0, n0 + b.valid, b.offsets, b.offset)) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            if (narrow) runBlock<true>(w.isSigned, b, inputs, ld, K, sums);
            else runBlock<false>(w.isSigned, b, inputs, ld, K, sums);
            // Where the sums of parts 2 and 3 lie from part 1's.
            const std::int64_t second = narrow ? kNarrowRows : 256, third = narrow ? 256 : 512;
            for (std::int64_t j = 0; j < b.valid; ++j) {
                const std::int64_t n = n0 + j;
                const float scale = w.scale[static_cast<std::size_t>(w.block(n, 0))], shift = bias ? bias[n] : 0.0f;
                for (std::int64_t m = 0; m < M; ++m) {
                    const float* s = sums + j * 16 + m;
                    const float v = shift + scale * (s[0] + (s[second] + s[third]));
                    y[m * N + n] = act == Activation::relu && !(v > 0.0f) ? 0.0f : v;
                }
            }
        }
    });
    return !failed.load(std::memory_order_relaxed);
}

} // namespace coreml::mil::gemm
