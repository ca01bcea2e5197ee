// Tuning of the vocabulary rescorer: how the context-biasing weight adapts to a term's token count, and the
// similarity floors and switch of the spotter rescue. The process-wide default reads five environment
// variables once, at its first use.
#pragma once

#include <cstdint>

namespace solvane {

class VocabularyRescorerConfig {
  public:
    VocabularyRescorerConfig(bool useAdaptiveThresholds, std::int64_t referenceTokenCount,
                             std::int64_t shortTermCbwTaperPivot, float shortTermCbwTaperExponent,
                             float spotterRescueMinSimilarity, float spotterRescueMultiWordMinSimilarity,
                             bool spotterRescueEnabled);

    // Computed once per process, on first use, from `fromEnvironment()`; later changes of the environment
    // do not reach it.
    static const VocabularyRescorerConfig& defaults();
    // The same values read from the environment now (SOLVA_CBW_TAPER_PIVOT, SOLVA_CBW_TAPER_EXP,
    // SOLVA_SPOTTER_MIN_SIM, SOLVA_SPOTTER_MIN_SIM_MULTI, SOLVA_SPOTTER_RESCUE); a missing or unreadable
    // value gives the built-in default.
    static VocabularyRescorerConfig fromEnvironment();

    // The base weight for a term of `tokenCount` tokens: tapered below the pivot (when the pivot is at least
    // 2), grown logarithmically above the reference count, else unchanged. 32-bit arithmetic throughout.
    float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;

    // Throws VocabularyRescorerError::invalidConfiguration naming the first field that would give infinite
    // or undefined weights or floors: a reference count below 1, a non-finite exponent or floor.
    void validate() const;

    bool useAdaptiveThresholds() const { return useAdaptiveThresholds_; }
    std::int64_t referenceTokenCount() const { return referenceTokenCount_; }
    std::int64_t shortTermCbwTaperPivot() const { return shortTermCbwTaperPivot_; }
    float shortTermCbwTaperExponent() const { return shortTermCbwTaperExponent_; }
    float spotterRescueMinSimilarity() const { return spotterRescueMinSimilarity_; }
    float spotterRescueMultiWordMinSimilarity() const { return spotterRescueMultiWordMinSimilarity_; }
    bool spotterRescueEnabled() const { return spotterRescueEnabled_; }

    bool operator==(const VocabularyRescorerConfig& other) const;

  private:
    bool useAdaptiveThresholds_;
    std::int64_t referenceTokenCount_;
    std::int64_t shortTermCbwTaperPivot_;
    float shortTermCbwTaperExponent_;
    float spotterRescueMinSimilarity_;
    float spotterRescueMultiWordMinSimilarity_;
    bool spotterRescueEnabled_;
    // Set for configurations read from the environment, so an error can name the variable.
    bool fromEnvironment_ = false;
};

} // namespace solvane
