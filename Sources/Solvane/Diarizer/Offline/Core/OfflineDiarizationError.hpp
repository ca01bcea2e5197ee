// Errors of the offline diarization pipeline. what() is the fixed English prefix of each kind followed by
// its message.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <string>
#include <utility>

namespace solvane {

// Carries one of six error kinds plus the caller's message. Each factory builds an instance
// through the private constructor, which passes describe()'s text to the SolvaneError base and
// keeps the kind and raw message for callers that branch on kind(). noSpeechDetected takes no
// message, so its text is fixed.
class OfflineDiarizationError : public SolvaneError {
  public:
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected,
    };

    static OfflineDiarizationError modelNotLoaded(std::string message) {
        return {Kind::modelNotLoaded, std::move(message)};
    }
    static OfflineDiarizationError invalidConfiguration(std::string message) {
        return {Kind::invalidConfiguration, std::move(message)};
    }
    static OfflineDiarizationError invalidBatchSize(std::string message) {
        return {Kind::invalidBatchSize, std::move(message)};
    }
    static OfflineDiarizationError processingFailed(std::string message) {
        return {Kind::processingFailed, std::move(message)};
    }
    static OfflineDiarizationError exportFailed(std::string message) {
        return {Kind::exportFailed, std::move(message)};
    }
    static OfflineDiarizationError noSpeechDetected() { return {Kind::noSpeechDetected, {}}; }

    Kind kind() const { return kind_; }
    // The payload; empty for noSpeechDetected.
    const std::string& message() const { return message_; }

    // Builds the what() text by putting a fixed label in front of the message; for example,
    // processingFailed with "T too large" gives "Processing failed: T too large". noSpeechDetected
    // ignores the message.
    static std::string describe(Kind kind, const std::string& message) {
        switch (kind) {
        case Kind::modelNotLoaded:
            return "Model not loaded: " + message;
        case Kind::invalidConfiguration:
            return "Invalid configuration: " + message;
        case Kind::invalidBatchSize:
            return "Invalid batch size: " + message;
        case Kind::processingFailed:
            return "Processing failed: " + message;
        case Kind::exportFailed:
            return "Failed to export data: " + message;
        case Kind::noSpeechDetected:
            return "No speech detected in audio";
        }
        // Reached only for a value outside the six enumerators, such as one cast from an integer;
        // it falls back to the processingFailed wording so the function still returns a string.
        return "Processing failed: " + message;
    }

  private:
    // Private, so instances come only from the factories. The base is initialized first, so
    // describe reads message before it is moved into message_.
    OfflineDiarizationError(Kind kind, std::string message)
        : SolvaneError(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

} // namespace solvane
