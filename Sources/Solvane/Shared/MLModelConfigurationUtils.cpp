/*
 * Builds the model configuration with the caller's compute units and low-precision GPU
 * accumulation turned on. It also composes the models folder path under application support,
 * adding the repository's folder name when one is given.
 */
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

#include "Platform/Foundation/UserFolders.hpp"

namespace solvane::MLModelConfigurationUtils {

std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration(coreml::MLComputeUnits computeUnits) {
    auto config = std::make_shared<coreml::MLModelConfiguration>();
    config->computeUnits = computeUnits;
    config->allowLowPrecisionAccumulationOnGPU = true;
    return config;
}

std::filesystem::path defaultModelsDirectory(const std::optional<std::string>& repoFolderName) {
    auto path = foundation::folders::applicationSupport() / "Solvane" / "Models";
    if (repoFolderName) path /= *repoFolderName;
    return path;
}

} // namespace solvane::MLModelConfigurationUtils
