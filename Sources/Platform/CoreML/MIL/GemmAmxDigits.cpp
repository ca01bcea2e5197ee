// Compiled for AMX-TILE and AMX-INT8 with AVX-512 (F, BW, DQ, VL); amxDigitsProduct is only called where
// amxDigitsProductRuns says the CPU has them.
//
// The weight codes are the tiles' first operand as they are stored: 16 rows by 64 codes a tile load, the rows
// rowBytes apart, straight from the mapped file (signed codes by tdpbssd, unsigned ones by tdpbusd). Each fp32
// input row m is cut once per product into kDigits signed digits against a power of two of its own, 2^E_m:
//     x = 2^E_m · Σ_i d_i · 2^(-7(i+1)) + t,   |d_0| <= 127, |d_i| <= 64 after it,
// each digit the nearest integer to what the digits before it leave, times 128 (E_m is the smallest exponent
// with max |x_m| · 2^(7 - E_m) < 127.5, so d_0 fits a byte). The digits are the tiles' second operand, one
// column per (input row, digit), up to 16 columns a tile. Every tile sum S = Σ_k code · d is an exact int32
// (|code · d| <= 255 · 127, so up to 65536 codes a row), the row's offset comes off exactly in integers
// (S - offset · Σ_k d), and an output is scale · Σ_i 2^(E_m - 7(i+1)) · (S_i - offset · Σ_k d_i) + bias
// added in double (each term an integer times a power of two, exact; the sum rounds at 2^-53) and rounded to
// fp32 once. So the sums are exact integers and the results the same bits on any thread count.
//
// What the digits leave out, t, is the only loss. An fp32 input has 24 significant bits; one of at least
// 2^(E_m - 19) has its last bit at or above 2^(E_m - 42), the unit of the sixth digit, so it is taken whole
// (t = 0): every input of at least 2^-17 of its row's largest, A (which is at least 2^(E_m - 2)). A smaller one
// leaves at most half the last unit, |t| <= 2^(E_m - 43) <= 2^-41 · A. An output thus misses the exact sum of
// its products by at most 2^-41 · A · Σ_k |w_k| over the small inputs (beside its one rounding), where fp32
// arithmetic rounds each partial sum holding the largest input's product, A · |w_a|, by up to 2^-24 of it:
// over K weights of like size the digits lose 2^-41 · K of A · |w|, 2^-7 of that one rounding for K = 1024.
// Five digits would lose 2^-34 · K of it, as much as that rounding at K = 1024 (the tests show it with a row of
// tiny inputs beside one large input whose weights are zero); a seventh digit would cost a tile product more
// per chunk for most row counts (7 rows: 49 columns, four tiles instead of three), for inputs below 2^-17 of
// their row's largest only.
//
// An input that is not finite is found while the row's largest is sought, before anything is written: the
// product then goes to the caller's kernel, as it does for an offset that is not a whole number (of at most
// 2^24). A row of zeros has no digits but zeros; a row whose largest input is subnormal is scaled up exactly.
//
// Work: the calling thread finds each row's exponent (one pass over the inputs), the tasks make the digits
// together (shares of 8 chunks of 64 inputs, each task taking shares until none is left, then waiting for
// those begun by others), then each task runs its blocks of 16 weight rows down the whole inner length:
// per 64 codes one tile load of codes and, per tile of digit columns, a load from the digit buffer (in L2)
// and a tile product into that tile's own sums. The next block's rows, one run of memory, are requested into
// L2 in even parts as the block's chunks go by (a request per row a fixed distance ahead into L1, as the
// stored-row kernels make, measured 5-25% slower: 16 short streams). The last chunk when the length is not a
// whole number of 64, and every chunk of a last block of fewer than 16 rows, are copied into a zero-filled
// tile first. Rows of a block's outputs are finished 16 at a time in double, from the sum tiles turned.
#include "Platform/CoreML/MIL/GemmAmxDigits.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"
#include "Platform/CoreML/MIL/AmxTiles.hpp"
#include "Platform/CoreML/MIL/Bf16Split.hpp"
#include "Platform/CoreML/MIL/GemmAmxFloat.hpp"
#include "Platform/CoreML/MIL/Transpose16.hpp"

#include "Platform/CoreML/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <utility>

// GCC 12's AVX-512 conversion intrinsics start from undefined values that it then reports as used
// uninitialised wherever they are inlined (Release builds): no value of ours is.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace coreml::mil::gemm {

namespace {

constexpr int kDigits = 6;
constexpr std::int64_t kChunk = 64;      // codes of a weight row in one tile row
constexpr std::int64_t kTileRows = 16;   // weight rows of one tile
constexpr std::int64_t kTileWords = 256; // 32-bit words of one tile
constexpr int kMaxTiles = static_cast<int>((kAmxDigitsRows * kDigits + 15) / 16);
constexpr int kMaxColumns = static_cast<int>(kAmxDigitsRows) * kDigits;
constexpr std::int64_t kMaxK = 65536;       // 65536 · 255 · 127 < 2^31
constexpr std::int64_t kShareChunks = 8;    // chunks of the inputs one share of the digits takes
constexpr std::int64_t kParallelElements = 1 << 16;

ONDREL_KERNEL_TARGET_BEGIN("avx512f,avx512bw,avx512dq,avx512vl,amx-tile,amx-int8")

// exponents[m] = E_m of each row of x[M, K]; false when an input is not finite.
bool rowExponents(const float* x, std::int64_t M, std::int64_t K, int* exponents) {
    const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
    for (std::int64_t m = 0; m < M; ++m) {
        // The largest magnitude as bits: for floats that are not negative the integer order is the float order.
        __m512i top = _mm512_setzero_si512();
        for (std::int64_t k = 0; k < K; k += 16)
            top = _mm512_max_epu32(top, _mm512_and_si512(_mm512_maskz_loadu_epi32(lanes(K - k), x + m * K + k), magnitude));
        const std::uint32_t bits = _mm512_reduce_max_epu32(top);
        if (bits >= 0x7F800000u) return false; // infinite or NaN
        if (bits == 0) {
            exponents[m] = 0;
            continue;
        }
        float a;
        std::memcpy(&a, &bits, 4);
        int e = std::ilogb(a) + 1; // a < 2^e
        if (std::ldexp(static_cast<double>(a), 7 - e) >= 127.5) ++e;
        exponents[m] = e;
    }
    return true;
}

// The 16 bytes of four vectors of small integers, lane order, as the 64 bytes of one vector.
inline __m512i packBytes(__m512i a, __m512i b, __m512i c, __m512i d) {
    __m512i r = _mm512_castsi128_si512(_mm512_cvtepi32_epi8(a));
    r = _mm512_inserti32x4(r, _mm512_cvtepi32_epi8(b), 1);
    r = _mm512_inserti32x4(r, _mm512_cvtepi32_epi8(c), 2);
    return _mm512_inserti32x4(r, _mm512_cvtepi32_epi8(d), 3);
}

// Chunks [c0, c1) of the digits of x[M, K] (inputs past K zero): chunk c's tile t at out + (c · tiles + t) ·
// kTileWords, 16 rows of 16 columns, row r holding digits 4r .. 4r + 3 of the chunk for each column; column j of
// the whole = m · kDigits + i, the rest zero. sums[j] = the sum of column j's digits over these chunks.
void makeDigits(const float* x, std::int64_t M, std::int64_t K, const int* exponents, int tiles, std::int64_t c0,
                std::int64_t c1, std::uint32_t* out, std::int32_t* sums) {
    const int columns = static_cast<int>(M) * kDigits;
    __m512i laneSums[kMaxColumns];
    for (int j = 0; j < columns; ++j) laneSums[j] = _mm512_setzero_si512();
    const __m512 radix = _mm512_set1_ps(128.0f);
    for (std::int64_t c = c0; c < c1; ++c) {
        const std::int64_t k = c * kChunk;
        std::uint32_t* const chunk = out + c * tiles * kTileWords;
        __m512 column[16];
        int filled = 0, tile = 0;
        const auto flush = [&] {
            for (int j = filled; j < 16; ++j) column[j] = _mm512_setzero_ps();
            transpose16(column); // column[r]: word r of every column
            for (int r = 0; r < 16; ++r) _mm512_store_ps(chunk + tile * kTileWords + r * 16, column[r]);
            ++tile;
            filled = 0;
        };
        for (std::int64_t m = 0; m < M; ++m) {
            const __m512 shift = _mm512_set1_ps(static_cast<float>(7 - exponents[m]));
            __m512 r[4];
            for (int q = 0; q < 4; ++q)
                r[q] = _mm512_scalef_ps(_mm512_maskz_loadu_ps(lanes(K - k - 16 * q), x + m * K + k + 16 * q), shift);
            for (int i = 0; i < kDigits; ++i) {
                __m512i d[4];
                for (int q = 0; q < 4; ++q) {
                    const __m512 nearest = _mm512_roundscale_ps(r[q], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                    if (i + 1 < kDigits) r[q] = _mm512_mul_ps(_mm512_sub_ps(r[q], nearest), radix); // exact
                    d[q] = _mm512_cvtps_epi32(nearest);
                }
                const int j = static_cast<int>(m) * kDigits + i;
                laneSums[j] = _mm512_add_epi32(laneSums[j], _mm512_add_epi32(_mm512_add_epi32(d[0], d[1]), _mm512_add_epi32(d[2], d[3])));
                column[filled++] = _mm512_castsi512_ps(packBytes(d[0], d[1], d[2], d[3]));
                if (filled == 16) flush();
            }
        }
        if (filled > 0) flush();
    }
    for (int j = 0; j < columns; ++j) sums[j] = _mm512_reduce_add_epi32(laneSums[j]);
}

// One block of up to 16 weight rows.
struct RowBlock {
    const std::uint8_t* rows = nullptr; // the first row's codes
    std::int64_t rowBytes = 0;
    std::int64_t valid = 0;             // rows in the block (the rest of the tile's rows are zeros)
    const std::uint8_t* next = nullptr; // the first row of the block after it, or null
};

// The digit-column sums of one block of weight rows over the whole inner length, tile t's at sums + t ·
// kTileWords (16 weight rows of 16 columns). Tiles 0 .. Tiles - 1 hold the sums, then one or two tiles the codes
// (alternately, so that a load need not wait for the products still reading the tile before), the rest the
// digits.
template <int Tiles, bool Signed>
void blockSums(const RowBlock& b, const std::uint32_t* digits, std::int64_t K, std::int32_t* sums) {
    constexpr int kCodeTiles = Tiles <= 4 ? 2 : 1, kFirstDigits = Tiles + kCodeTiles, kDigitTiles = 8 - kFirstDigits;
    alignas(64) std::uint8_t edge[kTileRows * kChunk];
    const std::int64_t chunks = (K + kChunk - 1) / kChunk;
    const std::int64_t direct = b.valid == kTileRows ? K / kChunk : 0; // chunks loaded where they are stored
    const std::int64_t nextLines = (kTileRows * b.rowBytes / 64 + chunks - 1) / chunks;
    [&]<int... T>(std::integer_sequence<int, T...>) { (tileZero<T>(), ...); }(std::make_integer_sequence<int, Tiles>{});
    const auto step = [&]<int A>(std::int64_t c) {
        const std::int64_t k = c * kChunk;
        if (c < direct) {
            // The next block's rows (one run of memory) requested into L2 in even parts as this one's go by.
            if (b.next)
                for (std::int64_t line = c * nextLines; line < (c + 1) * nextLines; ++line)
                    _mm_prefetch(reinterpret_cast<const char*>(b.next + line * 64), _MM_HINT_T1);
            tileLoad<A>(b.rows + k, b.rowBytes);
        } else {
            const __mmask64 bytes = K - k >= kChunk ? ~__mmask64{0} : (__mmask64{1} << (K - k)) - 1;
            for (std::int64_t j = 0; j < kTileRows; ++j)
                _mm512_store_si512(edge + j * kChunk, j < b.valid ? _mm512_maskz_loadu_epi8(bytes, b.rows + j * b.rowBytes + k)
                                                                  : _mm512_setzero_si512());
            tileLoad<A>(edge, kChunk);
        }
        const std::uint32_t* const in = digits + c * Tiles * kTileWords;
        [&]<int... T>(std::integer_sequence<int, T...>) {
            ((tileLoad<kFirstDigits + T % kDigitTiles>(in + T * kTileWords, 64),
              tileDotBytes<Signed, T, A, kFirstDigits + T % kDigitTiles>()),
             ...);
        }(std::make_integer_sequence<int, Tiles>{});
    };
    for (std::int64_t c = 0; c < chunks; c += kCodeTiles) {
        step.template operator()<Tiles>(c);
        if constexpr (kCodeTiles == 2)
            if (c + 1 < chunks) step.template operator()<Tiles + 1>(c + 1);
    }
    [&]<int... T>(std::integer_sequence<int, T...>) {
        (tileStore<T>(sums + T * kTileWords, 64), ...);
    }(std::make_integer_sequence<int, Tiles>{});
}

void runBlock(int tiles, bool isSigned, const RowBlock& b, const std::uint32_t* digits, std::int64_t K, std::int32_t* sums) {
    switch (tiles * 2 + (isSigned ? 1 : 0)) {
    case 2: blockSums<1, false>(b, digits, K, sums); break;
    case 3: blockSums<1, true>(b, digits, K, sums); break;
    case 4: blockSums<2, false>(b, digits, K, sums); break;
    case 5: blockSums<2, true>(b, digits, K, sums); break;
    case 6: blockSums<3, false>(b, digits, K, sums); break;
    case 7: blockSums<3, true>(b, digits, K, sums); break;
    case 8: blockSums<4, false>(b, digits, K, sums); break;
    case 9: blockSums<4, true>(b, digits, K, sums); break;
    case 10: blockSums<5, false>(b, digits, K, sums); break;
    case 11: blockSums<5, true>(b, digits, K, sums); break;
    case 12: blockSums<6, false>(b, digits, K, sums); break;
    default: blockSums<6, true>(b, digits, K, sums); break;
    }
}

// The outputs of one block of weight rows from its column sums (as blockSums leaves them): y[m · N + j] for
// its `valid` rows j, one vector of 16 rows at a time.
void finishBlock(std::int32_t* sums, int tiles, int M, std::int64_t N, const std::int64_t* offsets,
                 const std::int64_t* digitSums, const double* unit, const float* scales, const float* bias,
                 Activation act, std::int64_t valid, float* y) {
    // Each tile turned so that word j of row c is column c's sum for weight row j.
    for (int t = 0; t < tiles; ++t) {
        __m512 r[16];
        for (int c = 0; c < 16; ++c) r[c] = _mm512_load_ps(reinterpret_cast<const float*>(sums + t * kTileWords + c * 16));
        transpose16(r);
        for (int c = 0; c < 16; ++c) _mm512_store_ps(reinterpret_cast<float*>(sums + t * kTileWords + c * 16), r[c]);
    }
    const __mmask16 rows = lanes(valid);
    const __mmask8 lo = static_cast<__mmask8>(rows), hi = static_cast<__mmask8>(rows >> 8);
    const __m512d offLo = _mm512_cvtepi64_pd(_mm512_maskz_loadu_epi64(lo, offsets)),
                  offHi = _mm512_cvtepi64_pd(_mm512_maskz_loadu_epi64(hi, offsets + 8));
    const __m512d scaleLo = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(lo, scales)),
                  scaleHi = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(hi, scales + 8));
    const __m512d biasLo = bias ? _mm512_cvtps_pd(_mm256_maskz_loadu_ps(lo, bias)) : _mm512_setzero_pd(),
                  biasHi = bias ? _mm512_cvtps_pd(_mm256_maskz_loadu_ps(hi, bias + 8)) : _mm512_setzero_pd();
    for (int m = 0; m < M; ++m) {
        __m512d vLo = _mm512_setzero_pd(), vHi = _mm512_setzero_pd();
        for (int i = kDigits - 1; i >= 0; --i) { // the smallest first
            const int col = m * kDigits + i;
            const std::int32_t* s = sums + (col / 16) * kTileWords + (col % 16) * 16;
            // S - offset · Σ d: integers below 2^53, exact.
            const __m512d d = _mm512_set1_pd(static_cast<double>(digitSums[col])), u = _mm512_set1_pd(unit[col]);
            const __m512d sLo = _mm512_fnmadd_pd(offLo, d, _mm512_cvtepi32_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(s)))),
                          sHi = _mm512_fnmadd_pd(offHi, d, _mm512_cvtepi32_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(s + 8))));
            vLo = _mm512_fmadd_pd(sLo, u, vLo);
            vHi = _mm512_fmadd_pd(sHi, u, vHi);
        }
        __m512 out = _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(_mm512_fmadd_pd(vLo, scaleLo, biasLo))),
                                        _mm512_cvtpd_ps(_mm512_fmadd_pd(vHi, scaleHi, biasHi)), 1);
        if (act == Activation::relu) out = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(out, _mm512_setzero_ps(), _CMP_GT_OQ), out);
        _mm512_mask_storeu_ps(y + m * N, rows, out);
    }
}

ONDREL_KERNEL_TARGET_END

static_assert(kMaxTiles == 6, "blockSums is instantiated for 1 to 6 tiles of digit columns");

} // namespace

bool amxDigitsProductRuns(const KernelSet& ks, const PackedWeight& w, std::int64_t M) {
    return M >= kAmxDigitsMinRows && M <= kAmxDigitsRows && w.form == PackedWeight::Form::codes8 &&
           w.map == PackedWeight::Map::affine && w.blocksK == 1 && w.blockK >= w.K && w.K <= kMaxK && w.data &&
           amxFloatProductRuns(ks) && amxIntegersUsable();
}

bool amxDigitsProduct(const float* x, std::int64_t M, const PackedWeight& w, const float* bias, Activation act,
                      float* y) {
    const std::int64_t N = w.N, K = w.K, chunks = (K + kChunk - 1) / kChunk;
    int exponents[kAmxDigitsRows];
    if (!rowExponents(x, M, K, exponents)) return false;
    const int columns = static_cast<int>(M) * kDigits, tiles = (columns + 15) / 16;
    const std::int64_t shares = (chunks + kShareChunks - 1) / kShareChunks;
    // The digits, then each share's column sums.
    thread_local KeptBuffer buffer;
    const std::int64_t digitWords = chunks * tiles * kTileWords;
    const auto words = static_cast<std::size_t>(digitWords + shares * columns);
    auto* const digits = reinterpret_cast<std::uint32_t*>(buffer.get(words * 4));
    auto* const shareSums = reinterpret_cast<std::int32_t*>(digits + digitWords);
    double unit[kMaxColumns]; // the weight of each column's digits
    for (int j = 0; j < columns; ++j) unit[j] = std::ldexp(1.0, exponents[j / kDigits] - 7 * (j % kDigits + 1));
    std::atomic<std::int64_t> nextShare{0}, doneShares{0};
    std::atomic<bool> failed{false};
    const int threads = parallelThreads();
    const std::int64_t rowsPerTask =
        std::clamp<std::int64_t>((N / (8 * threads) + kTileRows - 1) / kTileRows * kTileRows, kTileRows, 64 * kTileRows);
    const std::int64_t tasks = (N + rowsPerTask - 1) / rowsPerTask;
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.rows[t] = kTileRows;
        config.bytesPerRow[t] = 64;
    }
    parallelForEach(tasks, N * K >= kParallelElements, [&](std::int64_t t) {
        for (std::int64_t s; (s = nextShare.fetch_add(1, std::memory_order_relaxed)) < shares;) {
            makeDigits(x, M, K, exponents, tiles, s * kShareChunks, std::min(chunks, (s + 1) * kShareChunks), digits,
                       shareSums + s * columns);
            doneShares.fetch_add(1, std::memory_order_release);
        }
        while (doneShares.load(std::memory_order_acquire) < shares) _mm_pause();
        if (failed.load(std::memory_order_relaxed)) return;
        std::int64_t digitSums[kMaxColumns] = {};
        for (std::int64_t s = 0; s < shares; ++s)
            for (int j = 0; j < columns; ++j) digitSums[j] += shareSums[s * columns + j];
        const TileScope tileScope(config);
        alignas(64) std::int32_t sums[kMaxTiles * kTileWords];
        const std::int64_t nEnd = std::min(N, (t + 1) * rowsPerTask);
        for (std::int64_t n0 = t * rowsPerTask; n0 < nEnd; n0 += kTileRows) {
            RowBlock b;
            b.rows = w.data + n0 * w.rowBytes;
            b.rowBytes = w.rowBytes;
            b.valid = std::min(kTileRows, nEnd - n0);
            b.next = n0 + kTileRows < nEnd ? b.rows + kTileRows * w.rowBytes : nullptr;
            std::int64_t offsets[kTileRows];
            for (std::int64_t j = 0; j < b.valid; ++j) {
                const float o = w.offset.empty() ? 0.0f : w.offset[static_cast<std::size_t>(w.block(n0 + j, 0))];
                if (!(std::fabs(o) <= 16777216.0f && o == std::nearbyint(o))) {
                    failed.store(true, std::memory_order_relaxed);
                    return;
                }
                offsets[j] = static_cast<std::int64_t>(o);
            }
            runBlock(tiles, w.isSigned, b, digits, K, sums);
            const float* const rowBias = bias ? bias + n0 : nullptr;
            if (w.blockN == 1) {
                finishBlock(sums, tiles, static_cast<int>(M), N, offsets, digitSums, unit, w.scale.data() + n0, rowBias, act, b.valid, y + n0);
            } else {
                float scales[kTileRows];
                for (std::int64_t j = 0; j < b.valid; ++j) scales[j] = w.scale[static_cast<std::size_t>(w.block(n0 + j, 0))];
                finishBlock(sums, tiles, static_cast<int>(M), N, offsets, digitSums, unit, scales, rowBias, act, b.valid, y + n0);
            }
        }
    });
    return !failed.load(std::memory_order_relaxed);
}

} // namespace coreml::mil::gemm
