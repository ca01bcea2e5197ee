/*
 * Places the offline windows in whole encoder frames: chunkStarts steps by window minus overlap
 * and drops any start whose window would add nothing past the overlap.
 */
#include "Solvane/ASR/Parakeet/Unified/UnifiedBatchLayout.hpp"

#include <algorithm>

namespace solvane {

std::int64_t UnifiedBatchLayout::windowSamples() const {
    return config.frameSamples * ((15 * config.sampleRate) / config.frameSamples);
}

std::int64_t UnifiedBatchLayout::overlapSamples() const {
    // At 16 kHz with 1,280-sample frames the window is 239,360 samples, the overlap 32,000 and the
    // stride 207,360.
    return config.frameSamples * (std::min(windowSamples() / 2, 2 * config.sampleRate) / config.frameSamples);
}

std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<std::int64_t> starts{0};
    const std::int64_t stride = strideSamples();
    if (stride >= totalSamples || stride < 1) return starts;
    for (std::int64_t s = stride; s < totalSamples; s += stride) {
        // For 230,000 samples, 207,360 plus 32,000 is not below the total, so only {0} is
        // returned.
        if (s + overlapSamples() < totalSamples) starts.push_back(s);
    }
    return starts;
}

} // namespace solvane
