// The error of loading speech-recognition model sets: the TDT bundle, the CTC models, the Parakeet
// language-model bundle and the Paraformer loader all throw it. what() is the fixed English description.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <filesystem>
#include <string>
#include <utility>

namespace solvane {

class AsrModelsError : public SolvaneError {
  public:
    enum class Kind {
        modelNotFound,
        downloadFailed,
        loadingFailed,
        modelCompilationFailed,
    };

    // `name` is the missing file's name as the caller knows it, `location` where it was looked for.
    static AsrModelsError modelNotFound(std::string name, std::filesystem::path location) {
        return AsrModelsError(Kind::modelNotFound, std::move(name), std::move(location));
    }
    static AsrModelsError downloadFailed(std::string message) {
        return AsrModelsError(Kind::downloadFailed, std::move(message), {});
    }
    static AsrModelsError loadingFailed(std::string message) {
        return AsrModelsError(Kind::loadingFailed, std::move(message), {});
    }
    static AsrModelsError modelCompilationFailed(std::string message) {
        return AsrModelsError(Kind::modelCompilationFailed, std::move(message), {});
    }

    Kind kind() const { return kind_; }
    // The model name of modelNotFound; the message of every other kind.
    const std::string& message() const { return message_; }
    // The location of modelNotFound; empty for the other kinds.
    const std::filesystem::path& location() const { return location_; }

    static std::string describe(Kind kind, const std::string& message,
                                const std::filesystem::path& location) {
        switch (kind) {
        case Kind::modelNotFound:
            return "ASR model '" + message + "' not found at: " + location.string();
        case Kind::downloadFailed:
            return "Failed to download ASR models: " + message;
        case Kind::loadingFailed:
            return "Failed to load ASR models: " + message;
        case Kind::modelCompilationFailed:
            return "Failed to compile ASR models: " + message +
                   ". Try deleting the models and re-downloading.";
        }
        return "Failed to load ASR models: " + message;
    }

  private:
    AsrModelsError(Kind kind, std::string message, std::filesystem::path location)
        : SolvaneError(describe(kind, message, location)), kind_(kind), message_(std::move(message)),
          location_(std::move(location)) {}

    Kind kind_;
    std::string message_;
    std::filesystem::path location_;
};

} // namespace solvane
