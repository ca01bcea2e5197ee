// What every kernel on the AMX tiles shares: the memory form of a tile configuration and the process's
// permission to use the tile registers.
#pragma once

#include <cstdint>
#include <immintrin.h>

namespace coreml::mil::gemm {

// The 64 bytes a tile configuration load reads (palette 1): bytes per row and rows of each tile.
struct alignas(64) TileConfig {
    std::uint8_t palette = 1, startRow = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytesPerRow[16] = {};
    std::uint8_t rows[16] = {};
};

// Holds `config` in the tiles of this thread (other code on it, oneDNN's kernels, sets its own) and gives the
// tile state back when it goes.
struct TileScope {
    __attribute__((target("amx-tile"))) explicit TileScope(const TileConfig& config) { _tile_loadconfig(&config); }
    __attribute__((target("amx-tile"))) ~TileScope() { _tile_release(); }
    TileScope(const TileScope&) = delete;
    TileScope& operator=(const TileScope&) = delete;
};

// Whether this process may use the tile registers: Linux hands out their state (8 KiB per thread) only on
// request, made once here. Ask only where the CPU has AMX-TILE.
bool amxTileStateGranted();

} // namespace coreml::mil::gemm
