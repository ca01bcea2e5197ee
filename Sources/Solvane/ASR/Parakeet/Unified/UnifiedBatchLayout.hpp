// Where the offline recognizer's windows lie: whole encoder frames of 15 seconds, overlapping by the whole
// frames of the smaller of half a window and 2 seconds. A window that would lie entirely inside the
// previous window's overlap is not planned.
#pragma once

#include "Solvane/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include <cstdint>
#include <vector>

namespace solvane {

struct UnifiedBatchLayout {
    UnifiedConfig config;

    std::int64_t windowSamples() const;
    std::int64_t overlapSamples() const;
    std::int64_t strideSamples() const { return windowSamples() - overlapSamples(); }

    // The window starts for a recording of `totalSamples`; each window covers start ..< min(total, start +
    // windowSamples()).
    std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;
};

} // namespace solvane
