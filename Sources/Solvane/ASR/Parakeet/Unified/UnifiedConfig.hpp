// Geometry of the Parakeet unified model family: the streaming window (left context, chunk, right
// look-ahead, in encoder frames of `frameSamples`), the front end and the prediction network. A value set
// once; the derived values are computed on each read.
#pragma once

#include <cstdint>
#include <string>

namespace solvane {

struct UnifiedConfig {
    std::int64_t leftFrames;
    std::int64_t chunkFrames;
    std::int64_t rightFrames;
    std::int64_t sampleRate;
    std::int64_t frameSamples;
    std::int64_t melFeatures;
    std::int64_t decoderLayers;
    std::int64_t decoderHidden;
    std::int64_t blankIdx;
    std::int64_t maxSymbolsPerFrame;

    // "<left>_<chunk>_<right>", the streaming encoder's file name part.
    std::string contextSuffix() const;
    std::int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
    std::int64_t latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }
    std::int64_t chunkSamples() const { return chunkFrames * frameSamples; }
    std::int64_t rightSamples() const { return rightFrames * frameSamples; }

    // The configuration of the shipped models with the given chunk and right context (left 70, 16 kHz,
    // 1,280-sample frames, 128 mel bins, a 2 x 640 prediction network, blank 1024, 10 symbols per frame).
    static UnifiedConfig shipped(std::int64_t chunkFrames, std::int64_t rightFrames);

    bool operator==(const UnifiedConfig&) const = default;
};

} // namespace solvane
