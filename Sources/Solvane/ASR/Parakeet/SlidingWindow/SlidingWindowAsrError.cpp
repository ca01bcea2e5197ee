/*
 * Factories of every error kind: each builds the fixed English description from a prefix plus the
 * detail, keeps the detail on its own, and records the audio source only for streamAlreadyExists.
 * The detail is empty for streamAlreadyExists, modelsNotLoaded and bufferOverflow.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

namespace solvane {

std::string_view audioSourceName(AudioSource source) {
    // Any source other than microphone is named system.
    return source == AudioSource::microphone ? "microphone" : "system";
}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    // The detail stays empty here; the source is carried instead, so a caller can tell which
    // stream blocked the start.
    return {Kind::streamAlreadyExists,
            "A stream already exists for source: " + std::string(audioSourceName(source)), "", source};
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(const std::string& underlyingError) {
    return {Kind::audioBufferProcessingFailed, "Audio buffer processing failed: " + underlyingError,
            underlyingError, std::nullopt};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(const std::string& underlyingError) {
    return {Kind::audioConversionFailed, "Audio conversion failed: " + underlyingError, underlyingError,
            std::nullopt};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(const std::string& underlyingError) {
    return {Kind::modelProcessingFailed, "Model processing failed: " + underlyingError, underlyingError,
            std::nullopt};
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(const std::string& message) {
    // The bare message is kept as the detail, without the prefix added to the description.
    return {Kind::invalidConfiguration, "Invalid configuration: " + message, message, std::nullopt};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Kind::modelsNotLoaded, "ASR models have not been loaded", "", std::nullopt};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, "Audio buffer overflow occurred", "", std::nullopt};
}

} // namespace solvane
