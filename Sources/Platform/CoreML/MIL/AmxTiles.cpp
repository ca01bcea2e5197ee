/*
 * Reports, once per process, whether AMX integer tile instructions can be used. The CPU must
 * advertise both AMX tiles and AMX-INT8 in CPUID leaf 7, and the Linux kernel must grant this
 * process permission to use tile data state.
 */
#include "Platform/CoreML/MIL/AmxTiles.hpp"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace coreml::mil::gemm {

bool amxTileStateGranted() {
    static const bool granted = [] {
        constexpr long kRequestPermission = 0x1023; // ARCH_REQ_XCOMP_PERM
        constexpr long kTileData = 18;              // XFEATURE_XTILEDATA
        return ::syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
    }();
    return granted;
}

bool amxIntegersUsable() {
    static const bool usable = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        const bool tiles = (d >> 24) & 1u, int8 = (d >> 25) & 1u;
        return tiles && int8 && amxTileStateGranted();
    }();
    return usable;
}

} // namespace coreml::mil::gemm
