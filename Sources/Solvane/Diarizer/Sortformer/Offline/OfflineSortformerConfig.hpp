// Configuration of the offline Sortformer diarizer: the window of the whole-recording model and how far
// consecutive windows overlap. Only the precision and the overlap are chosen; the rest is the model's.
#pragma once

#include "Solvane/ModelNames.hpp"

#include <cstdint>

namespace solvane {

struct OfflineSortformerConfig {
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    std::int64_t windowOutputFrames = 384;
    std::int64_t subsamplingFactor = 8;
    std::int64_t numSpeakers = 4;
    std::int64_t melFeatures = 128;
    std::int64_t sampleRate = 16000;
    std::int64_t melWindow = 400;
    std::int64_t melStride = 160;
    // Output frames each window shares with the one before.
    std::int64_t overlapOutputFrames = 100;

    constexpr OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision,
                                      std::int64_t overlapOutputFrames)
        : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

    static const OfflineSortformerConfig offlineV2_1;

    // Mel frames of one window: 3,072.
    constexpr std::int64_t windowMelFrames() const { return windowOutputFrames * subsamplingFactor; }
    // Seconds per output frame, in single precision: 0.08.
    constexpr float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) /
               static_cast<float>(sampleRate);
    }

    bool operator==(const OfflineSortformerConfig&) const = default;
};

inline constexpr OfflineSortformerConfig OfflineSortformerConfig::offlineV2_1{
    ModelNames::Sortformer::ModelPrecision::fp16, 100};

} // namespace solvane
