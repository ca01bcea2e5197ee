// The AMX kernel of the panel products, compiled for AMX-TILE and AMX-INT8 and chosen at run time only where
// the CPU has them and the system lets this process use the tiles.
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/KernelTarget.hpp"
#include "Platform/CoreML/MIL/AmxTiles.hpp"

#include <cstring>
#include <immintrin.h>
#include <initializer_list>

namespace coreml::mil::gemm {

namespace {

ONDREL_KERNEL_TARGET_BEGIN("amx-tile,amx-int8")

// Bytes of the panels requested ahead of the product into L1: they stream from memory once, and a tile load
// that misses stalls every tile instruction after it. One step's worth (16 lines, as many as L1 has misses in
// flight) is enough with the hardware prefetcher beside it; requesting further ahead (8 KiB) measured 10-15%
// slower on one thread, the requests beyond L1's queue waiting in line before the loads they were for.
constexpr std::int64_t kAhead = 1024;

void rowBlock(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
              std::int64_t depth, std::int64_t count, std::int32_t* out, int outRows) {
    // Tiles 0-3 hold the products of up to 16 rows with the panel's four groups of 16 columns, tile 4 the rows'
    // next 64 input bytes, tiles 5 to 7 the codes of 16 columns for those 64 inputs.
    TileConfig config;
    for (int t = 0; t < 5; ++t) {
        config.bytesPerRow[t] = 64;
        config.rows[t] = static_cast<std::uint8_t>(rows);
    }
    for (int t = 5; t < 8; ++t) {
        config.bytesPerRow[t] = 64;
        config.rows[t] = 16;
    }
    const TileScope tiles(config);
    for (std::int64_t p = 0; p < count; ++p) {
        const char* panel = reinterpret_cast<const char*>(panels + p * depth * 64);
        _tile_zero(0);
        _tile_zero(1);
        _tile_zero(2);
        _tile_zero(3);
        // 64 inputs at a time: 16 groups of four, each a 256-byte row of the panel (a past-the-end prefetch
        // runs into the next panel, or does no harm). Tiles are not renamed: a load into a tile waits for the
        // products still reading it. So three code tiles are loaded before the input tile (which waits for the
        // last product of the step before), and the fourth reuses the tile of the first product: the loads from
        // memory start as early as they can, 15-25% faster streaming than two code tiles alternating.
        for (std::int64_t k = 0; k < depth; k += 64) {
            const char* codes = panel + k * 64;
            for (int line = 0; line < 64; ++line)
                _mm_prefetch(codes + kAhead + line * 64, _MM_HINT_T0);
            _tile_loadd(5, codes, 256);
            _tile_loadd(6, codes + 64, 256);
            _tile_loadd(7, codes + 128, 256);
            _tile_loadd(4, u + k, ldu);
            _tile_dpbusd(0, 4, 5);
            _tile_dpbusd(1, 4, 6);
            _tile_loadd(5, codes + 192, 256);
            _tile_dpbusd(2, 4, 7);
            _tile_dpbusd(3, 4, 5);
        }
        std::int32_t* o = out + p * outRows * 64;
        _tile_stored(0, o, 256);
        _tile_stored(1, o + 16, 256);
        _tile_stored(2, o + 32, 256);
        _tile_stored(3, o + 48, 256);
    }
}

// Up to 32 rows by one panel's 64 columns, 32 columns at a time: one row tile of up to 16 rows (4), or two (4 and
// 5, the second for rows 16-31), by two tiles of 16 columns (6 and 7) into accumulators (0 and 1, and 2 and 3 for
// the second row tile) kept over the whole depth, so that each tile loaded serves every product it can. The
// codes are loaded with the hint that they are not used again soon (each is read once per block of rows, the
// rows once per 32 columns): the rows' lines then stay in L1 longer, ~10% faster at a depth of 1024.
template <bool kTwoRowTiles>
void panelColumns(const std::uint8_t* u, std::int64_t ldu, const char* panel, std::int64_t depth, std::int32_t* o) {
    for (int half = 0; half < 2; ++half) {
        const char* codes = panel + half * 128;
        _tile_zero(0);
        _tile_zero(1);
        if constexpr (kTwoRowTiles) {
            _tile_zero(2);
            _tile_zero(3);
        }
        for (std::int64_t k = 0; k < depth; k += 64) {
            _tile_loadd(4, u + k, ldu);
            _tile_stream_loadd(6, codes + k * 64, 256);
            _tile_dpbusd(0, 4, 6);
            if constexpr (kTwoRowTiles) {
                _tile_loadd(5, u + 16 * ldu + k, ldu);
                _tile_dpbusd(2, 5, 6);
            }
            _tile_stream_loadd(7, codes + k * 64 + 64, 256);
            _tile_dpbusd(1, 4, 7);
            if constexpr (kTwoRowTiles) _tile_dpbusd(3, 5, 7);
        }
        std::int32_t* oh = o + half * 32;
        _tile_stored(0, oh, 256);
        _tile_stored(1, oh + 16, 256);
        if constexpr (kTwoRowTiles) {
            _tile_stored(2, oh + 16 * 64, 256);
            _tile_stored(3, oh + 16 * 64 + 16, 256);
        }
    }
}

ONDREL_KERNEL_TARGET_END

} // namespace

ONDREL_KERNEL_TARGET_BEGIN("amx-tile,amx-int8")

void amxPanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                      std::int64_t depth, std::int64_t count, std::int32_t* out) {
    // The tiles' shapes are set on every call: other code on this thread (oneDNN's kernels) sets its own.
    for (int r0 = 0; r0 < rows; r0 += 16)
        rowBlock(u + r0 * ldu, ldu, rows - r0 < 16 ? rows - r0 : 16, panels, depth, count, out + r0 * 64,
                 rows);
}

void amxBlockProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                      std::int64_t depth, std::int64_t count, std::int32_t* out) {
    const int first = rows < 16 ? rows : 16, second = rows - first;
    TileConfig config;
    for (int t : {0, 1, 4}) {
        config.bytesPerRow[t] = 64;
        config.rows[t] = static_cast<std::uint8_t>(first);
    }
    if (second > 0)
        for (int t : {2, 3, 5}) {
            config.bytesPerRow[t] = 64;
            config.rows[t] = static_cast<std::uint8_t>(second);
        }
    for (int t : {6, 7}) {
        config.bytesPerRow[t] = 64;
        config.rows[t] = 16;
    }
    const TileScope tiles(config);
    for (std::int64_t p = 0; p < count; ++p) {
        const char* panel = reinterpret_cast<const char*>(panels + p * depth * 64);
        std::int32_t* o = out + p * rows * 64;
        if (second > 0)
            panelColumns<true>(u, ldu, panel, depth, o);
        else
            panelColumns<false>(u, ldu, panel, depth, o);
    }
}

ONDREL_KERNEL_TARGET_END

} // namespace coreml::mil::gemm
