/*
 * Builds the rescorer's tuning values, either from explicit arguments or from the
 * ContextBiasingConstants defaults marked as coming from the environment. It caches one
 * process-wide default, scales a base context-biasing weight by a term's token count, and rejects
 * values that would make weights or floors infinite or not a number. `validate` can name the
 * environment variable behind a bad value only for configurations built through `fromEnvironment`,
 * because only those carry the flag.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerConfig.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerError.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace solvane {

VocabularyRescorerConfig::VocabularyRescorerConfig(
    bool useAdaptiveThresholds, std::int64_t referenceTokenCount, std::int64_t shortTermCbwTaperPivot,
    float shortTermCbwTaperExponent, float spotterRescueMinSimilarity,
    float spotterRescueMultiWordMinSimilarity, bool spotterRescueEnabled)
    : useAdaptiveThresholds_(useAdaptiveThresholds), referenceTokenCount_(referenceTokenCount),
      shortTermCbwTaperPivot_(shortTermCbwTaperPivot), shortTermCbwTaperExponent_(shortTermCbwTaperExponent),
      spotterRescueMinSimilarity_(spotterRescueMinSimilarity),
      spotterRescueMultiWordMinSimilarity_(spotterRescueMultiWordMinSimilarity),
      spotterRescueEnabled_(spotterRescueEnabled) {}

VocabularyRescorerConfig VocabularyRescorerConfig::fromEnvironment() {
    using C = ContextBiasingConstants;
    // The values come from ContextBiasingConstants. The flag is set after construction, so that
    // `validate` can report the variable name.
    VocabularyRescorerConfig config(
        C::defaultUseAdaptiveThresholds, C::defaultReferenceTokenCount, C::defaultShortTermCbwTaperPivot(),
        C::defaultShortTermCbwTaperExponent(), C::defaultSpotterRescueMinSimilarity(),
        C::defaultSpotterRescueMultiWordMinSimilarity(), C::defaultSpotterRescueEnabled());
    config.fromEnvironment_ = true;
    return config;
}

const VocabularyRescorerConfig& VocabularyRescorerConfig::defaults() {
    // A function-local static, so it is initialised once and thread-safely on first call. It is
    // never validated here.
    static const VocabularyRescorerConfig instance = fromEnvironment();
    return instance;
}

// Example: with pivot 4 and exponent 0.5, 1 token gives a share of 0.25, so the weight is halved;
// 0 tokens count as 1. With reference 8, 16 tokens give a ratio of 2, so the weight is multiplied
// by 1.3. Counts from the pivot up to the reference are unchanged.
float VocabularyRescorerConfig::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
    if (!useAdaptiveThresholds_) return baseCbw;
    const std::int64_t pivot = shortTermCbwTaperPivot_;
    // The taper is checked first, so when the pivot exceeds the reference count, a count below the
    // pivot is tapered rather than grown. A pivot below 2 turns the taper off.
    if (pivot >= 2 && tokenCount < pivot) {
        const float share =
            static_cast<float>(std::max<std::int64_t>(tokenCount, 1)) / static_cast<float>(pivot);
        return baseCbw * std::pow(share, shortTermCbwTaperExponent_);
    }
    if (tokenCount > referenceTokenCount_) {
        // This division relies on `validate` having enforced a reference count of at least 1.
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount_);
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    return baseCbw;
}

void VocabularyRescorerConfig::validate() const {
    const auto source = [this](const char* variable) {
        // The suffix is empty for configurations built by hand.
        return fromEnvironment_ && variable ? std::string(" (from ") + variable + ")" : std::string();
    };
    // A count of 0 makes every longer term's weight infinite, a negative one makes it not a number.
    if (referenceTokenCount_ < 1)
        throw VocabularyRescorerError::invalidConfiguration("referenceTokenCount must be at least 1, got " +
                                                            std::to_string(referenceTokenCount_));
    // Any infinity is reported as "inf", whatever its sign.
    const auto finite = [&](float value, const char* field, const char* variable) {
        if (!std::isfinite(value))
            throw VocabularyRescorerError::invalidConfiguration(std::string(field) + source(variable) +
                                                                " must be a finite number, got " +
                                                                (std::isnan(value) ? "nan" : "inf"));
    };
    // Checks run in a fixed order, so only the first failing field is reported. The pivot and the
    // two switches are not checked.
    finite(shortTermCbwTaperExponent_, "shortTermCbwTaperExponent", "SOLVA_CBW_TAPER_EXP");
    finite(spotterRescueMinSimilarity_, "spotterRescueMinSimilarity", "SOLVA_SPOTTER_MIN_SIM");
    finite(spotterRescueMultiWordMinSimilarity_, "spotterRescueMultiWordMinSimilarity",
           "SOLVA_SPOTTER_MIN_SIM_MULTI");
}

bool VocabularyRescorerConfig::operator==(const VocabularyRescorerConfig& other) const {
    // `fromEnvironment_` is left out, so the default compares equal to a hand-built configuration
    // with the same values.
    return useAdaptiveThresholds_ == other.useAdaptiveThresholds_ &&
           referenceTokenCount_ == other.referenceTokenCount_ &&
           shortTermCbwTaperPivot_ == other.shortTermCbwTaperPivot_ &&
           shortTermCbwTaperExponent_ == other.shortTermCbwTaperExponent_ &&
           spotterRescueMinSimilarity_ == other.spotterRescueMinSimilarity_ &&
           spotterRescueMultiWordMinSimilarity_ == other.spotterRescueMultiWordMinSimilarity_ &&
           spotterRescueEnabled_ == other.spotterRescueEnabled_;
}

} // namespace solvane
