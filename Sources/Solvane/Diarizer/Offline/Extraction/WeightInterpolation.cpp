/*
 * Precomputes, for each output position, the two neighbouring input indices and their linear
 * weights, then applies them to any input sequence. The constructor maps output cell centres back
 * onto input positions and clamps them to the input's range. interpolate only blends two input
 * values per output with the stored weights, so one set of coefficients serves many sequences of
 * the same length.
 */
#include "Solvane/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace solvane::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength)
    : outputLength(outputLength) {
    if (inputLength < 1 || outputLength < 1) {
        throw OfflineDiarizationError::processingFailed(
            "weight interpolation needs lengths of at least 1, got " + std::to_string(inputLength) + " -> " +
            std::to_string(outputLength));
    }
    const auto n = static_cast<std::size_t>(outputLength);
    lowerIndices.resize(n);
    upperIndices.resize(n);
    lowerWeights.resize(n);
    upperWeights.resize(n);
    // 32-bit float arithmetic throughout, so the coefficients are the same on every host.
    const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
    const auto last = static_cast<float>(inputLength - 1);
    for (std::size_t i = 0; i < n; ++i) {
        // Take input length 4 and output length 8 (scale 2). i=3 gives x=1.25, so indices 1 and 2
        // with weights 0.75 and 0.25. i=7 gives 3.25, clamped to 3, so both indices are 3 and the
        // upper weight is 0.
        float x = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        if (x > last) x = last;
        // Also catches NaN; positions left of the first input centre take input 0 in full.
        if (!(x > 0.0f)) x = 0.0f;
        const auto lower = static_cast<std::int64_t>(std::floor(x));
        const std::int64_t upper = std::min(lower + 1, inputLength - 1);
        const float upperWeight = x - static_cast<float>(lower);
        lowerIndices[i] = lower;
        upperIndices[i] = upper;
        upperWeights[i] = upperWeight;
        lowerWeights[i] = 1.0f - upperWeight;
        maxSourceIndex = std::max(maxSourceIndex, upper);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& input) const {
    if (input.empty()) return {};
    // Longer inputs are accepted, and only their first maxSourceIndex+1 values are read.
    if (static_cast<std::int64_t>(input.size()) <= maxSourceIndex) {
        throw OfflineDiarizationError::processingFailed("weight interpolation needs " +
                                                        std::to_string(maxSourceIndex + 1) +
                                                        " input values, got " + std::to_string(input.size()));
    }
    std::vector<float> out(static_cast<std::size_t>(outputLength));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = input[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i] +
                 input[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
    }
    return out;
}

} // namespace solvane::WeightInterpolation
