/*
 * Builds timeline settings: resolves the absent slot count and frame duration, converts pad and
 * minimum-duration seconds to whole frames, and supplies two presets. In fromSeconds the frame
 * duration must be settled before any seconds value is converted, because every conversion divides
 * by it.
 */
#include "Solvane/Diarizer/DiarizerTimelineConfig.hpp"

#include <cmath>

namespace solvane {

// Only the slot count and the frame duration fall back to defaults here. Each other argument is
// stored exactly as given.
DiarizerTimelineConfig::DiarizerTimelineConfig(
    std::optional<std::int64_t> numSpeakers_, std::optional<float> frameDurationSeconds_,
    float onsetThreshold_, float offsetThreshold_, std::int64_t onsetPadFrames_,
    std::int64_t offsetPadFrames_, std::int64_t minFramesOn_, std::int64_t minFramesOff_,
    DiarizerActivityType activityType_, std::optional<std::int64_t> maxStoredFrames_, bool storeSegments_)
    : numSpeakers(numSpeakers_.value_or(1)), frameDurationSeconds(frameDurationSeconds_.value_or(0.08f)),
      onsetThreshold(onsetThreshold_), offsetThreshold(offsetThreshold_), onsetPadFrames(onsetPadFrames_),
      offsetPadFrames(offsetPadFrames_), minFramesOn(minFramesOn_), minFramesOff(minFramesOff_),
      maxStoredFrames(maxStoredFrames_), activityType(activityType_), storeSegments(storeSegments_) {}

// Builds with zero frame counts first so the frame duration is already resolved, for example an
// absent one becomes 0.08 s. The setters below then divide by that resolved value.
DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn,
    float minDurationOff, DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames,
    bool storeSegments) {
    DiarizerTimelineConfig config(numSpeakers, frameDurationSeconds, onsetThreshold, offsetThreshold, 0, 0, 0,
                                  0, activityType, maxStoredFrames, storeSegments);
    // Example: 0.5 s of onset pad at 0.08 s per frame is 6.25 frames, which is stored as 6.
    config.setOnsetPadSeconds(onsetPadSeconds);
    config.setOffsetPadSeconds(offsetPadSeconds);
    config.setMinDurationOn(minDurationOn);
    config.setMinDurationOff(minDurationOff);
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers,
                                                             float frameDurationSeconds) {
    return DiarizerTimelineConfig(numSpeakers, frameDurationSeconds);
}

// Builds on defaultConfig, so the thresholds stay at 0.5, there are no pads or minimums, and every
// frame is kept.
DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() {
    return defaultConfig(4, 0.08f);
}

// llround rounds a half away from zero, so 0.2 s at 0.08 s per frame gives 3 frames, not 2, if the
// quotient comes out exactly 2.5.
std::int64_t DiarizerTimelineConfig::toFrames(float seconds) const {
    return static_cast<std::int64_t>(std::llround(seconds / frameDurationSeconds));
}

} // namespace solvane
