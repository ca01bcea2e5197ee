#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/CoreML/MIL/AmxTiles.hpp"

#include "Platform/Foundation/Environment.hpp"

#include <atomic>
#include <cmath>

namespace coreml::mil::gemm {

namespace {

bool hasAvxVnni() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
}

Int8Kernels best() {
    static const Int8Kernels set = [] {
        __builtin_cpu_init();
        const bool vnni = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vnni");
        if (vnni && amxIntegersUsable()) return Int8Kernels::amx;
        if (vnni) return Int8Kernels::vnni;
        if (hasAvxVnni()) return Int8Kernels::avxVnni;
        if (__builtin_cpu_supports("avx2")) return Int8Kernels::avx2;
        return Int8Kernels::scalar;
    }();
    return set;
}

} // namespace

Int8Kernels int8Kernels() {
    // Read by every task of every product: the variable is looked up only when an override may have changed it.
    static std::atomic<std::uint64_t> kept{0};
    return foundation::environment::keptChoice<Int8Kernels>(kept, [] {
        const Int8Kernels widest = best();
        const auto forced = foundation::environment::get("ONDREL_GEMM_KERNELS");
        if (!forced) return widest;
        // The sets nest: each runs wherever a wider one does.
        const auto upTo = [widest](Int8Kernels s) {
            return static_cast<int>(s) <= static_cast<int>(widest) ? s : widest;
        };
        if (*forced == "scalar") return Int8Kernels::scalar;
        if (*forced == "avx2") return upTo(Int8Kernels::avx2);
        // Not every CPU with the wider sets has it.
        if (*forced == "avxvnni") return hasAvxVnni() ? upTo(Int8Kernels::avxVnni) : widest;
        if (*forced == "avx512") return upTo(Int8Kernels::vnni);
        return widest;
    });
}

PanelProducts panelProducts(Int8Kernels set) {
    switch (set) {
    case Int8Kernels::amx:
        return &amxPanelProducts;
    case Int8Kernels::vnni:
        return &vnniPanelProducts;
    case Int8Kernels::avxVnni:
        return &avxVnniPanelProducts;
    case Int8Kernels::avx2:
        return &avx2PanelProducts;
    default:
        return &scalarPanelProducts;
    }
}

PanelProducts blockProducts(Int8Kernels set) {
    if (set == Int8Kernels::amx) return &amxBlockProducts;
    return set == Int8Kernels::vnni ? &vnniBlockProducts : panelProducts(set);
}

PanelProducts oneRowProducts(Int8Kernels set) {
    return set == Int8Kernels::vnni ? &vnniOneRowProducts : panelProducts(set);
}

int blockRows(Int8Kernels set) {
    // The VNNI kernels take six rows at a time (AVX-512 up to seven, in groups as even as they go): 30 rows are five
    // whole groups of six, where 32 left a group of two on AVX-VNNI.
    // The AVX2 kernel widens each run of a panel's codes to 16 bits once a call: 64 rows share that widening (a
    // tenth of the products' time at 32), the panels staying in L2 all the same.
    if (set == Int8Kernels::avx2) return kBlockMaxRows;
    return set == Int8Kernels::vnni || set == Int8Kernels::avxVnni ? 30 : kPanelMaxRows;
}

bool fewRowsInFloats(Int8Kernels set) {
    static const bool fma = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return set == Int8Kernels::avx2 && fma;
}

void scalarPanelFloats(const float* x, std::int64_t ldx, int rows, std::int64_t K, const std::int8_t* panels,
                       std::int64_t depth, std::int64_t count, float* out) {
    for (std::int64_t p = 0; p < count; ++p) {
        const std::int8_t* panel = panels + p * depth * 64;
        for (int m = 0; m < rows; ++m)
            for (int j = 0; j < 64; ++j) {
                float s = 0.0f;
                for (std::int64_t k = 0; k < K; ++k)
                    s = std::fma(x[m * ldx + k], static_cast<float>(panel[(k / 4) * 256 + j * 4 + k % 4]), s);
                out[(p * rows + m) * 64 + j] = s;
            }
    }
}

void scalarPanelProducts(const std::uint8_t* u, std::int64_t ldu, int rows, const std::int8_t* panels,
                         std::int64_t depth, std::int64_t count, std::int32_t* out) {
    for (std::int64_t p = 0; p < count; ++p) {
        const std::int8_t* panel = panels + p * depth * 64;
        for (int m = 0; m < rows; ++m)
            for (int j = 0; j < 64; ++j) {
                std::int32_t s = 0;
                for (std::int64_t k = 0; k < depth; ++k)
                    s += static_cast<std::int32_t>(u[m * ldu + k]) * panel[(k / 4) * 256 + j * 4 + k % 4];
                out[(p * rows + m) * 64 + j] = s;
            }
    }
}

} // namespace coreml::mil::gemm
