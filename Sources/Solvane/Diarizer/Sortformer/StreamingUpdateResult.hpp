// The outcome of one streaming state update: the chunk's final probabilities and the provisional ones
// of its right context, both frame-major with numSpeakers values per frame.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace solvane {

struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t numSpeakers = 0;

    StreamingUpdateResult() = default;
    StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative,
                          std::int64_t numSpeakers)
        : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {}

    // Whole frames; numSpeakers must not be 0.
    std::int64_t confirmedFrameCount() const {
        return static_cast<std::int64_t>(confirmed.size()) / numSpeakers;
    }
    std::int64_t tentativeFrameCount() const {
        return static_cast<std::int64_t>(tentative.size()) / numSpeakers;
    }
};

} // namespace solvane
