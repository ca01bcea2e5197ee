// The error of the shared speech-synthesis helpers (the lexicon cache throws processingFailed); the other
// kinds are for the synthesizers. what() is the fixed English description.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <string>
#include <utility>

namespace solvane {

class TTSError : public SolvaneError {
  public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static TTSError downloadFailed(std::string message) { return {Kind::downloadFailed, std::move(message)}; }
    static TTSError corruptedModel(std::string name) { return {Kind::corruptedModel, std::move(name)}; }
    static TTSError modelNotFound(std::string name) { return {Kind::modelNotFound, std::move(name)}; }
    static TTSError processingFailed(std::string message) {
        return {Kind::processingFailed, std::move(message)};
    }

    Kind kind() const { return kind_; }
    // The payload: a model name for corruptedModel and modelNotFound, a message for the others.
    const std::string& payload() const { return payload_; }

    static std::string describe(Kind kind, const std::string& payload) {
        switch (kind) {
        case Kind::downloadFailed:
            return "Download failed: " + payload;
        case Kind::corruptedModel:
            return "Model " + payload + " is corrupted";
        case Kind::modelNotFound:
            return "Model " + payload + " not found";
        case Kind::processingFailed:
            return "Processing failed: " + payload;
        }
        return "Processing failed: " + payload;
    }

  private:
    TTSError(Kind kind, std::string payload)
        : SolvaneError(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

} // namespace solvane
