// Errors of the diarization components, also thrown by the aligned multi-array allocation and the
// zero-copy array view. what() is the fixed English description of each kind.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <string>
#include <utility>

namespace solvane {

class DiarizerError : public SolvaneError {
public:
    // Each kind maps to one fixed sentence in describe. Only processingFailed carries a message.
    enum class Kind {
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
        processingFailed,
    };

    // Every factory except processingFailed passes an empty message, so message() is empty for
    // those kinds.
    static DiarizerError notInitialized() { return DiarizerError(Kind::notInitialized, {}); }
    static DiarizerError modelDownloadFailed() { return DiarizerError(Kind::modelDownloadFailed, {}); }
    static DiarizerError modelCompilationFailed() { return DiarizerError(Kind::modelCompilationFailed, {}); }
    static DiarizerError embeddingExtractionFailed() { return DiarizerError(Kind::embeddingExtractionFailed, {}); }
    static DiarizerError invalidAudioData() { return DiarizerError(Kind::invalidAudioData, {}); }
    static DiarizerError memoryAllocationFailed() { return DiarizerError(Kind::memoryAllocationFailed, {}); }
    static DiarizerError invalidArrayBounds() { return DiarizerError(Kind::invalidArrayBounds, {}); }
    static DiarizerError processingFailed(std::string message) {
        return DiarizerError(Kind::processingFailed, std::move(message));
    }

    Kind kind() const { return kind_; }
    // The payload of processingFailed; empty for the other kinds.
    const std::string& message() const { return message_; }

    // Builds the what() text. processingFailed appends its message, so "bad shape" gives
    // "Processing failed: bad shape". The return after the switch gives that same text for a value
    // outside the enumerators.
    static std::string describe(Kind kind, const std::string& message) {
        switch (kind) {
        case Kind::notInitialized: return "Diarization system not initialized. Call initialize() first.";
        case Kind::modelDownloadFailed: return "Failed to download required models.";
        case Kind::modelCompilationFailed: return "Failed to compile CoreML models.";
        case Kind::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
        case Kind::invalidAudioData: return "Invalid audio data provided.";
        case Kind::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
        case Kind::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
        case Kind::processingFailed: return "Processing failed: " + message;
        }
        return "Processing failed: " + message;
    }

private:
    // The base class is initialized before the members, so describe reads `message` before it is
    // moved into message_.
    DiarizerError(Kind kind, std::string message)
        : SolvaneError(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

    // Set once at construction and never changed.
    Kind kind_;
    std::string message_;
};

} // namespace solvane
