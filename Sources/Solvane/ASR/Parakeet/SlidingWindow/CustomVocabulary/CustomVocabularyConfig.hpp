// The JSON form of a vocabulary file: the terms and the optional thresholds, exactly as written in the file
// (defaults are applied by the loader, not here).
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include "Platform/Foundation/Json.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace solvane {

struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<std::int64_t> minTermLength;

    // "terms" is required; the other keys are optional and unknown keys are ignored. Throws nlohmann::json
    // exceptions naming the key.
    static CustomVocabularyConfig fromJson(const foundation::Json& object);
    // Absent fields are left out.
    foundation::OrderedJson toJson() const;

    bool operator==(const CustomVocabularyConfig&) const = default;
};

} // namespace solvane
