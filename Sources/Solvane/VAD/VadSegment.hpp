// One speech region in seconds, with its sample positions at a given rate.
#pragma once

#include <cstdint>

namespace solvane {

struct VadSegment {
    double startTime = 0.0;
    double endTime = 0.0;

    double duration() const { return endTime - startTime; }
    // Times x rate truncated toward zero. Throws std::invalid_argument when a product is not finite or does
    // not fit a signed 64-bit integer.
    std::int64_t startSample(double sampleRate = 16000.0) const;
    std::int64_t endSample(double sampleRate = 16000.0) const;
    std::int64_t sampleCount(double sampleRate = 16000.0) const; // may throw the same, or on overflow
};

} // namespace solvane
