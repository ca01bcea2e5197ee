// The error of the PocketTTS synthesizer: four kinds, each with one text payload; what() is the description.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"
#include "Solvane/TTS/Shared/TTSError.hpp"

#include <string>
#include <utility>

namespace solvane {

class PocketTTSError : public SolvaneError {
  public:
    using Kind = TTSError::Kind;

    static PocketTTSError downloadFailed(std::string message) { return {Kind::downloadFailed, std::move(message)}; }
    static PocketTTSError corruptedModel(std::string name) { return {Kind::corruptedModel, std::move(name)}; }
    // The payload is a model name or a whole message; either is inserted unchanged.
    static PocketTTSError modelNotFound(std::string payload) { return {Kind::modelNotFound, std::move(payload)}; }
    static PocketTTSError processingFailed(std::string message) {
        return {Kind::processingFailed, std::move(message)};
    }

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    std::string errorDescription() const { return what(); }

  private:
    PocketTTSError(Kind kind, std::string payload)
        : SolvaneError(TTSError::describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

} // namespace solvane
