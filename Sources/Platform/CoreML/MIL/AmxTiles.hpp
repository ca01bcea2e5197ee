// What every kernel on the AMX tiles shares: the memory form of a tile configuration, the process's
// permission to use the tile registers, and the scratch buffers a kernel keeps from one call to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <immintrin.h>
#include <memory>
#include <new>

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

// Tile instructions on tile registers named by template arguments (the compiler's own take only literal
// numbers). Loads read and stores write memory as far as the compiler knows, so that neither moves across the
// stores that fill a buffer or the loads that read one.
#define ONDREL_TILE_OP __attribute__((always_inline)) inline
template <int T>
ONDREL_TILE_OP void tileLoad(const void* base, std::int64_t stride) {
    __asm__ volatile("{tileloadd\t(%0,%1,1), %%tmm%c2|tileloadd\t%%tmm%c2, [%0+%1*1]}" ::"r"(base), "r"(stride), "n"(T)
                     : "memory");
}
template <int T>
ONDREL_TILE_OP void tileStore(void* base, std::int64_t stride) {
    __asm__ volatile("{tilestored\t%%tmm%c2, (%0,%1,1)|tilestored\t[%0+%1*1], %%tmm%c2}" ::"r"(base), "r"(stride), "n"(T)
                     : "memory");
}
template <int T>
ONDREL_TILE_OP void tileZero() {
    __asm__ volatile("tilezero\t%%tmm%c0" ::"n"(T));
}
// C += A · B in int32 over bytes: A signed (tdpbssd) or unsigned (tdpbusd), B signed.
template <bool SignedA, int C, int A, int B>
ONDREL_TILE_OP void tileDotBytes() {
    if constexpr (SignedA)
        __asm__ volatile("{tdpbssd\t%%tmm%c2, %%tmm%c1, %%tmm%c0|tdpbssd\t%%tmm%c0, %%tmm%c1, %%tmm%c2}" ::"n"(C), "n"(A), "n"(B));
    else
        __asm__ volatile("{tdpbusd\t%%tmm%c2, %%tmm%c1, %%tmm%c0|tdpbusd\t%%tmm%c0, %%tmm%c1, %%tmm%c2}" ::"n"(C), "n"(A), "n"(B));
}
#undef ONDREL_TILE_OP

// Whether this process may use the tile registers: Linux hands out their state (8 KiB per thread) only on
// request, made once here. Ask only where the CPU has AMX-TILE.
bool amxTileStateGranted();

// AMX-TILE and AMX-INT8 in the CPU, and the tile registers granted to this process.
bool amxIntegersUsable();

// A 64-byte aligned buffer of at least the bytes asked for, kept from one call to the next (grown when a call
// needs more); a kernel holds one per thread.
class KeptBuffer {
public:
    std::uint8_t* get(std::size_t bytes) {
        if (size_ < bytes) {
            data_.reset(new (std::align_val_t{64}) std::uint8_t[bytes]);
            size_ = bytes;
        }
        return data_.get();
    }

private:
    struct AlignedFree {
        void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
    };
    std::unique_ptr<std::uint8_t[], AlignedFree> data_;
    std::size_t size_ = 0;
};

} // namespace coreml::mil::gemm
