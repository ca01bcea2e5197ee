// Settings of a diarization timeline: slot count, frame duration, the onset/offset state machine's
// thresholds, pads and minimum durations (in frames, with seconds accessors), how many finalized frames of
// probabilities to keep, and whether segments are filed under speakers.
#pragma once

#include "Solvane/Diarizer/DiarizerActivityType.hpp"

#include <cstdint>
#include <optional>

namespace solvane {

struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 1;
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    std::int64_t onsetPadFrames = 0;
    std::int64_t offsetPadFrames = 0;
    std::int64_t minFramesOn = 0;
    std::int64_t minFramesOff = 0;
    // Finalized frames of probabilities kept: none keeps all, 0 keeps none.
    std::optional<std::int64_t> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;

    DiarizerTimelineConfig() = default;
    // An absent slot count is 1 and an absent frame duration 0.08 s.
    DiarizerTimelineConfig(std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
                           float onsetThreshold = 0.5f, float offsetThreshold = 0.5f,
                           std::int64_t onsetPadFrames = 0, std::int64_t offsetPadFrames = 0,
                           std::int64_t minFramesOn = 0, std::int64_t minFramesOff = 0,
                           DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                           std::optional<std::int64_t> maxStoredFrames = std::nullopt,
                           bool storeSegments = true);

    // The same with pads and minimum durations in seconds, converted with the frame duration in force.
    static DiarizerTimelineConfig
    fromSeconds(std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
                float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                float minDurationOn, float minDurationOff,
                DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                std::optional<std::int64_t> maxStoredFrames = std::nullopt, bool storeSegments = true);

    // Thresholds 0.5, no pads, no minimums, every frame kept, plain probabilities, segments stored.
    static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds);
    // The preset of the Sortformer diarizer: 4 slots of 80 ms.
    static DiarizerTimelineConfig sortformerDefault();

    // Seconds views of the frame counts; setting rounds to whole frames, halves away from zero.
    float onsetPadSeconds() const { return toSeconds(onsetPadFrames); }
    float offsetPadSeconds() const { return toSeconds(offsetPadFrames); }
    float minDurationOn() const { return toSeconds(minFramesOn); }
    float minDurationOff() const { return toSeconds(minFramesOff); }
    void setOnsetPadSeconds(float seconds) { onsetPadFrames = toFrames(seconds); }
    void setOffsetPadSeconds(float seconds) { offsetPadFrames = toFrames(seconds); }
    void setMinDurationOn(float seconds) { minFramesOn = toFrames(seconds); }
    void setMinDurationOff(float seconds) { minFramesOff = toFrames(seconds); }

    friend bool operator==(const DiarizerTimelineConfig&, const DiarizerTimelineConfig&) = default;

  private:
    float toSeconds(std::int64_t frames) const { return static_cast<float>(frames) * frameDurationSeconds; }
    std::int64_t toFrames(float seconds) const;
};

} // namespace solvane
