/*
 * Builds the streaming encoder's file-name suffix and the shipped configurations, which differ
 * only in chunk and right context.
 */
#include "Solvane/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace solvane {

std::string UnifiedConfig::contextSuffix() const {
    // For left 70, chunk 16 and right 4 this gives "70_16_4".
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

UnifiedConfig UnifiedConfig::shipped(std::int64_t chunkFrames, std::int64_t rightFrames) {
    // Designated initializers must follow the declaration order of UnifiedConfig's fields, as they
    // do here.
    return UnifiedConfig{.leftFrames = 70,
                         .chunkFrames = chunkFrames,
                         .rightFrames = rightFrames,
                         .sampleRate = 16000,
                         .frameSamples = 1280,
                         .melFeatures = 128,
                         .decoderLayers = 2,
                         .decoderHidden = 640,
                         .blankIdx = 1024,
                         .maxSymbolsPerFrame = 10};
}

} // namespace solvane
