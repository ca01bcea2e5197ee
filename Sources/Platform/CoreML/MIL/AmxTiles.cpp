#include "Platform/CoreML/MIL/AmxTiles.hpp"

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

} // namespace coreml::mil::gemm
