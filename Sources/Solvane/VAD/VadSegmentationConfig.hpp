// The rules that turn chunk probabilities into speech regions, offline and while streaming: minimum speech
// and silence, the longest region before a split, padding, and the entry / exit thresholds.
#pragma once

#include <limits>
#include <optional>

namespace solvane {

class VadSegmentationConfig {
  public:
    // Throws std::invalid_argument naming the first value out of range (NaN is never in range):
    // silenceThresholdForSplit and negativeThreshold within [0, 1], maxSpeechDuration > 0, the rest >= 0.
    // maxSpeechDuration may be +infinity (no limit).
    explicit VadSegmentationConfig(double minSpeechDuration = 0.15, double minSilenceDuration = 0.75,
                                   double maxSpeechDuration = 14.0, double speechPadding = 0.1,
                                   float silenceThresholdForSplit = 0.3f,
                                   std::optional<float> negativeThreshold = std::nullopt,
                                   float negativeThresholdOffset = 0.15f,
                                   double minSilenceAtMaxSpeech = 0.098,
                                   bool useMaxPossibleSilenceAtMaxSpeech = true);

    static const VadSegmentationConfig& defaultConfig();

    double minSpeechDuration() const { return minSpeechDuration_; }
    double minSilenceDuration() const { return minSilenceDuration_; }
    double maxSpeechDuration() const { return maxSpeechDuration_; }
    double speechPadding() const { return speechPadding_; }
    float silenceThresholdForSplit() const { return silenceThresholdForSplit_; }
    std::optional<float> negativeThreshold() const { return negativeThreshold_; }
    float negativeThresholdOffset() const { return negativeThresholdOffset_; }
    double minSilenceAtMaxSpeech() const { return minSilenceAtMaxSpeech_; }
    bool useMaxPossibleSilenceAtMaxSpeech() const { return useMaxPossibleSilenceAtMaxSpeech_; }

    // The exit threshold: negativeThreshold when set, else base - offset but at least 0.01.
    float effectiveNegativeThreshold(float baseThreshold) const;

    struct Thresholds {
        float entry;
        float exit;
    };
    // Entry and exit thresholds for a manager whose voice threshold is `defaultThreshold`: without a negative
    // threshold the entry is defaultThreshold; with one, the exit is it and the entry is exit + offset (at
    // most 1).
    Thresholds thresholds(float defaultThreshold) const;

  private:
    double minSpeechDuration_;
    double minSilenceDuration_;
    double maxSpeechDuration_;
    double speechPadding_;
    float silenceThresholdForSplit_;
    std::optional<float> negativeThreshold_;
    float negativeThresholdOffset_;
    double minSilenceAtMaxSpeech_;
    bool useMaxPossibleSilenceAtMaxSpeech_;
};

} // namespace solvane
