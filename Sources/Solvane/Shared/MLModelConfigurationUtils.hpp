// The model configuration every model family starts from, and the folder downloaded models live in.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Repo.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace solvane::MLModelConfigurationUtils {

// A new configuration with the given compute units and low-precision GPU accumulation allowed.
std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration(coreml::MLComputeUnits computeUnits);

// <application support>/Solvane/Models[/<folder>]; nothing is created.
std::filesystem::path defaultModelsDirectory(const std::optional<std::string>& repoFolderName);
inline std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt) {
    return defaultModelsDirectory(repo ? std::optional<std::string>(folderName(*repo)) : std::nullopt);
}

} // namespace solvane::MLModelConfigurationUtils
