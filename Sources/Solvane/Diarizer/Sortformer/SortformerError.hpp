// The one error of the Sortformer diarizers and their model wrappers. what() is the fixed English
// description of each kind, with the detail text of the kinds that carry one.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <string>
#include <utility>

namespace solvane {

// Instances come only from the static factories, since the constructor is private; kind() lets a
// handler branch without parsing the text.
class SortformerError : public SolvaneError {
  public:
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    // Each factory pairs one Kind with its detail text, taken by value and moved in.
    static SortformerError modelLoadFailed(std::string m) { return {Kind::modelLoadFailed, std::move(m)}; }
    static SortformerError preprocessorFailed(std::string m) {
        return {Kind::preprocessorFailed, std::move(m)};
    }
    static SortformerError inferenceFailed(std::string m) { return {Kind::inferenceFailed, std::move(m)}; }
    static SortformerError invalidState(std::string m) { return {Kind::invalidState, std::move(m)}; }
    static SortformerError configurationError(std::string m) {
        return {Kind::configurationError, std::move(m)};
    }
    static SortformerError insufficientChunkLength(std::string m) {
        return {Kind::insufficientChunkLength, std::move(m)};
    }
    static SortformerError insufficientPredsLength(std::string m) {
        return {Kind::insufficientPredsLength, std::move(m)};
    }
    // These two kinds carry no detail, so message() is empty and describe() does not use it.
    static SortformerError notInitialized() { return {Kind::notInitialized, {}}; }
    static SortformerError invalidAudioData() { return {Kind::invalidAudioData, {}}; }

    Kind kind() const { return kind_; }
    // The detail text; empty for the kinds without one.
    const std::string& message() const { return message_; }

    // Builds the what() text; inferenceFailed("Missing speaker_preds") reads "Inference failed:
    // Missing speaker_preds".
    static std::string describe(Kind kind, const std::string& message) {
        switch (kind) {
        case Kind::modelLoadFailed:
            return "Failed to load Sortformer model: " + message;
        case Kind::preprocessorFailed:
            return "Preprocessor failed: " + message;
        case Kind::inferenceFailed:
            return "Inference failed: " + message;
        case Kind::invalidState:
            return "Invalid state: " + message;
        case Kind::configurationError:
            return "Configuration error: " + message;
        case Kind::insufficientChunkLength:
            return "Insufficient chunk length: " + message;
        case Kind::insufficientPredsLength:
            return "Insufficient preds length: " + message;
        case Kind::notInitialized:
            return "Sortformer diarizer not initialized. Call initialize() first.";
        case Kind::invalidAudioData:
            return "Invalid audio data provided.";
        }
        // Reached only for a Kind value outside the listed enumerators, which then shows just the
        // detail.
        return message;
    }

  private:
    // describe() runs in the base initializer before message is moved into message_, because bases
    // are initialized ahead of members, so it still sees the full detail.
    SortformerError(Kind kind, std::string message)
        : SolvaneError(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

} // namespace solvane
