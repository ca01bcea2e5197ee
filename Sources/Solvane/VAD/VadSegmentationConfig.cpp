/*
 * Checks segmentation settings when a config is built and turns them into the entry and exit
 * probabilities used for hysteresis. The constructor stores every value first and then checks each
 * one, so a config that exists is always in range. defaultConfig shares one instance built from
 * the constructor defaults. When negativeThreshold is set, thresholds() derives the entry from it;
 * otherwise it uses effectiveNegativeThreshold().
 */
#include "Solvane/VAD/VadSegmentationConfig.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace solvane {
namespace {

// Written so that NaN fails each test.
void require(bool holds, const char* name, const char* rule) {
    // The message reads, for example, "VadSegmentationConfig: maxSpeechDuration must be > 0".
    if (!holds)
        throw std::invalid_argument(std::string("VadSegmentationConfig: ") + name + " must be " + rule);
}

} // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit,
                                             std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration_(minSpeechDuration), minSilenceDuration_(minSilenceDuration),
      maxSpeechDuration_(maxSpeechDuration), speechPadding_(speechPadding),
      silenceThresholdForSplit_(silenceThresholdForSplit), negativeThreshold_(negativeThreshold),
      negativeThresholdOffset_(negativeThresholdOffset), minSilenceAtMaxSpeech_(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech_(useMaxPossibleSilenceAtMaxSpeech) {
    // The checks run in this order, so the split threshold is reported before the durations and
    // negativeThreshold is reported last.
    require(silenceThresholdForSplit >= 0.0f && silenceThresholdForSplit <= 1.0f, "silenceThresholdForSplit",
            "within [0, 1]");
    require(minSpeechDuration >= 0.0, "minSpeechDuration", ">= 0");
    require(minSilenceDuration >= 0.0, "minSilenceDuration", ">= 0");
    require(maxSpeechDuration > 0.0, "maxSpeechDuration", "> 0");
    require(speechPadding >= 0.0, "speechPadding", ">= 0");
    require(negativeThresholdOffset >= 0.0f, "negativeThresholdOffset", ">= 0");
    require(minSilenceAtMaxSpeech >= 0.0, "minSilenceAtMaxSpeech", ">= 0");
    require(!negativeThreshold || (*negativeThreshold >= 0.0f && *negativeThreshold <= 1.0f),
            "negativeThreshold", "absent or within [0, 1]");
}

const VadSegmentationConfig& VadSegmentationConfig::defaultConfig() {
    // This function-local static is built on the first call and is initialised safely across
    // threads.
    static const VadSegmentationConfig config;
    return config;
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold_) return *negativeThreshold_;
    const float exit = baseThreshold - negativeThresholdOffset_;
    // With the default offset 0.15, a base of 0.5 gives 0.35, while a base of 0.1 gives -0.05,
    // which is raised to 0.01.
    return exit <= 0.01f ? 0.01f : exit;
}

VadSegmentationConfig::Thresholds VadSegmentationConfig::thresholds(float defaultThreshold) const {
    if (!negativeThreshold_) return {defaultThreshold, effectiveNegativeThreshold(defaultThreshold)};
    // Take negativeThreshold 0.9 with offset 0.15: the entry is min(1.05, 1) = 1.0 and the exit is
    // 0.9.
    return {std::min(*negativeThreshold_ + negativeThresholdOffset_, 1.0f), *negativeThreshold_};
}

} // namespace solvane
