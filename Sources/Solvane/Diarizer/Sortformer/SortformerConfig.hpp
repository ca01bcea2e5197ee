// Configuration record of the Sortformer diarizer. The defaults are those of the default preset
// (the fastV2_1 model variant); the mel settings, speaker count and dimensions are fixed by the models.
#pragma once

#include "Solvane/ModelNames.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace solvane {

struct SortformerConfig {
    // Fixed by construction: the variant given there, and the model's speaker count and dimensions.
    std::optional<ModelNames::Sortformer::Variant> modelVariant;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    std::int64_t numSpeakers = 4;
    std::int64_t preEncoderDims = 512;
    std::int64_t subsamplingFactor = 8;
    // Streaming geometry, in model frames.
    std::int64_t chunkLen = 6;
    std::int64_t chunkLeftContext = 1;
    std::int64_t chunkRightContext = 7;
    std::int64_t fifoLen = 40;
    std::int64_t spkcacheLen = 188;
    std::int64_t spkcacheUpdatePeriod = 31;
    std::int64_t spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;
    // Fixed mel front end.
    std::int64_t sampleRate = 16000;
    std::int64_t melWindow = 400;
    std::int64_t melStride = 160;
    std::int64_t melFeatures = 128;
    // Silence detection and speaker-cache compression.
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    std::int64_t maxIndex = 99999;

    constexpr SortformerConfig() = default;

    // Normalises the geometry: a chunk of at least one frame, a speaker cache that holds the silence
    // slots of every speaker plus one frame each, and an update period between one chunk and the
    // FIFO plus one chunk. Assigning a field later stores the value as it is.
    constexpr SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                               ModelNames::Sortformer::ModelPrecision precision, std::int64_t chunkLen,
                               std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                               std::int64_t fifoLen, std::int64_t spkcacheLen,
                               std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                               std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                               float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                               float minPosScoresRate, bool debugMode)
        : modelVariant(modelVariant), precision(precision), chunkLen(std::max<std::int64_t>(1, chunkLen)),
          chunkLeftContext(chunkLeftContext), chunkRightContext(chunkRightContext), fifoLen(fifoLen),
          spkcacheLen(std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * 4)),
          spkcacheUpdatePeriod(
              std::max(std::max<std::int64_t>(1, chunkLen),
                       std::min(spkcacheUpdatePeriod, fifoLen + std::max<std::int64_t>(1, chunkLen)))),
          spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk), debugMode(debugMode),
          silenceThreshold(silenceThreshold), predScoreThreshold(predScoreThreshold),
          scoresBoostLatest(scoresBoostLatest), strongBoostRate(strongBoostRate),
          weakBoostRate(weakBoostRate), minPosScoresRate(minPosScoresRate) {}

    // The presets of the exported model variants; default_ equals fastV2_1.
    static const SortformerConfig default_;
    static const SortformerConfig fastV2;
    static const SortformerConfig fastV2_1;
    static const SortformerConfig balancedV2;
    static const SortformerConfig balancedV2_1;
    static const SortformerConfig highContextV2;
    static const SortformerConfig highContextV2_1;
    static const SortformerConfig efficientV2_1;

    // Seconds per model frame, in single precision: 0.08 with the fixed values.
    constexpr float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) /
               static_cast<float>(sampleRate);
    }
    // The model's chunk input length in mel frames (context included).
    constexpr std::int64_t chunkMelFrames() const {
        return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
    }
    // Mel frames finalized per chunk.
    constexpr std::int64_t coreFrames() const { return chunkLen * subsamplingFactor; }
    // Whether a model exported for one configuration serves the other: the same chunk span, FIFO and cache.
    constexpr bool isCompatible(const SortformerConfig& other) const {
        return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
               spkcacheLen == other.spkcacheLen;
    }

    bool operator==(const SortformerConfig&) const = default;

  private:
    static constexpr SortformerConfig preset(ModelNames::Sortformer::Variant variant, std::int64_t chunkLen,
                                             std::int64_t chunkRightContext, std::int64_t fifoLen,
                                             std::int64_t spkcacheUpdatePeriod) {
        SortformerConfig c;
        c.modelVariant = variant;
        c.chunkLen = chunkLen;
        c.chunkRightContext = chunkRightContext;
        c.fifoLen = fifoLen;
        c.spkcacheUpdatePeriod = spkcacheUpdatePeriod;
        return c;
    }
};

using SortformerVariant = ModelNames::Sortformer::Variant;
inline constexpr SortformerConfig SortformerConfig::default_ =
    SortformerConfig::preset(SortformerVariant::fastV2_1, 6, 7, 40, 31);
inline constexpr SortformerConfig SortformerConfig::fastV2 =
    SortformerConfig::preset(SortformerVariant::fastV2, 6, 7, 40, 31);
inline constexpr SortformerConfig SortformerConfig::fastV2_1 =
    SortformerConfig::preset(SortformerVariant::fastV2_1, 6, 7, 40, 31);
inline constexpr SortformerConfig SortformerConfig::balancedV2 =
    SortformerConfig::preset(SortformerVariant::balancedV2, 6, 7, 188, 144);
inline constexpr SortformerConfig SortformerConfig::balancedV2_1 =
    SortformerConfig::preset(SortformerVariant::balancedV2_1, 6, 7, 188, 144);
inline constexpr SortformerConfig SortformerConfig::highContextV2 =
    SortformerConfig::preset(SortformerVariant::highContextV2, 340, 40, 40, 340);
inline constexpr SortformerConfig SortformerConfig::highContextV2_1 =
    SortformerConfig::preset(SortformerVariant::highContextV2_1, 340, 40, 40, 340);
inline constexpr SortformerConfig SortformerConfig::efficientV2_1 =
    SortformerConfig::preset(SortformerVariant::efficientV2_1, 25, 7, 40, 31);

} // namespace solvane
