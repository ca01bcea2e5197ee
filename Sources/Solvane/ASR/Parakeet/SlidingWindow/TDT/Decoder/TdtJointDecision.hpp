// The outcome of one joint evaluation: token, its probability as the model gave it, the duration-bin
// index, and the top-K candidates when the model gives them (both lists or neither).
#pragma once

#include <optional>
#include <vector>

namespace solvane {

struct TdtJointDecision {
    int tokenId = 0;
    float probability = 0.0f; // unclamped
    int durationBin = 0;      // a bin index, not yet frames
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

} // namespace solvane
