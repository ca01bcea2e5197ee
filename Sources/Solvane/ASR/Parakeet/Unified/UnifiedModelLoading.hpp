// What the unified recognizers share when they load: the compute settings of each model and finding or
// fetching the repository folder.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace solvane::UnifiedModelLoading {

// The recognizers' default: CPU and Neural Engine, low-precision GPU accumulation allowed.
std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();

// The encoder's settings: the requested ones, except that the int8 encoder asked to run on all compute
// units gets a fresh configuration for CPU and Neural Engine.
coreml::MLModelConfiguration encoderConfiguration(const coreml::MLModelConfiguration& requested,
                                                  UnifiedEncoderPrecision precision);
// Prediction network and joint: CPU only.
coreml::MLModelConfiguration cpuOnlyConfiguration();

struct FolderRequest {
    std::optional<std::filesystem::path> base; // none: the package's models folder
    std::string encoderFile;                   // its presence alone decides whether to download
    std::optional<std::string> variant;
    bool encoderAsExtraName = false;
    std::string cachedMessage;   // followed by the model folder
    std::string downloadMessage; // followed by the base folder and "..."
};

// The repository folder below the base, downloaded first when the encoder file is missing from it.
std::filesystem::path ensureModelFolder(const FolderRequest& request, const ProgressHandler& progressHandler,
                                        const AppLogger& logger);

} // namespace solvane::UnifiedModelLoading
