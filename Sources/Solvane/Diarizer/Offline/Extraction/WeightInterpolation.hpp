// Linear interpolation of a per-frame weight sequence onto another length, sample positions at cell centres
// (input and output cover the same span). Coefficients are computed once and applied to many sequences.
#pragma once

#include <cstdint>
#include <vector>

namespace solvane::WeightInterpolation {

struct InterpolationCoefficients {
    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    std::int64_t maxSourceIndex = 0; // the largest upper index used
    std::int64_t outputLength = 0;

    // Both lengths must be at least 1 (OfflineDiarizationError::processingFailed otherwise).
    InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

    // outputLength values; empty for an empty input. An input not longer than maxSourceIndex is refused
    // with OfflineDiarizationError::processingFailed rather than read past.
    std::vector<float> interpolate(const std::vector<float>& input) const;
};

} // namespace solvane::WeightInterpolation
