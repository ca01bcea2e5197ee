// Errors of voice activity detection. what() is the fixed English description of each kind.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <string>
#include <utility>

namespace solvane {

// Holds a kind and an optional message; describe builds the text handed to SolvaneError once, at
// construction, so what() and kind() always agree.
class VadError : public SolvaneError {
  public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(std::string message) {
        return VadError(Kind::modelProcessingFailed, std::move(message));
    }
    static VadError notInitialized() { return VadError(Kind::notInitialized, {}); }
    static VadError modelLoadingFailed() { return VadError(Kind::modelLoadingFailed, {}); }

    Kind kind() const { return kind_; }
    // The payload of modelProcessingFailed; empty for the other kinds.
    const std::string& message() const { return message_; }

    // Only modelProcessingFailed embeds the message: "No VAD output" gives "Model processing
    // failed: No VAD output". An out-of-range kind falls back to that same form.
    static std::string describe(Kind kind, const std::string& message) {
        switch (kind) {
        case Kind::modelProcessingFailed:
            return "Model processing failed: " + message;
        case Kind::notInitialized:
            return "VAD system not initialized";
        case Kind::modelLoadingFailed:
            return "Failed to load VAD model";
        }
        return "Model processing failed: " + message;
    }

  private:
    // Private, so errors are made only through the factories. The base is initialised before
    // message_, so describe reads the message before it is moved into the member.
    VadError(Kind kind, std::string message)
        : SolvaneError(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

} // namespace solvane
