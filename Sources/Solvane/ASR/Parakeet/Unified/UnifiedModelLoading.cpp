/*
 * Chooses the compute units for each unified model and returns the repository folder, downloading
 * it from the hub first when the requested encoder file is absent.
 */
#include "Solvane/ASR/Parakeet/Unified/UnifiedModelLoading.hpp"

#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

namespace solvane::UnifiedModelLoading {

namespace fs = std::filesystem;

std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
}

coreml::MLModelConfiguration encoderConfiguration(const coreml::MLModelConfiguration& requested,
                                                  UnifiedEncoderPrecision precision) {
    // Only int8 asking for all units is redirected. The fresh configuration keeps none of the
    // requested one's other settings, and fp16 keeps the request as given.
    if (precision == UnifiedEncoderPrecision::int8 && requested.computeUnits == coreml::MLComputeUnits::all) {
        coreml::MLModelConfiguration fresh;
        fresh.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        return fresh;
    }
    return requested;
}

coreml::MLModelConfiguration cpuOnlyConfiguration() {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    return configuration;
}

fs::path ensureModelFolder(const FolderRequest& request, const ProgressHandler& progressHandler,
                           const AppLogger& logger) {
    const fs::path base = request.base.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const fs::path modelDir = base / folderName(Repo::parakeetUnified);
    // Only the encoder file is checked, so a folder that holds it but lacks other files counts as
    // cached.
    if (fs::exists(modelDir / request.encoderFile)) {
        logger.info(request.cachedMessage + modelDir.string());
        return modelDir;
    }
    logger.info(request.downloadMessage + base.string() + "...");
    ModelNames::NameSet extra;
    // The encoder file is named for download only when the request asks for it.
    if (request.encoderAsExtraName) extra.insert(request.encoderFile);
    ModelHub::download(Repo::parakeetUnified, base, request.variant, extra, progressHandler);
    // The same folder path is returned after a download as when the folder is cached.
    return modelDir;
}

} // namespace solvane::UnifiedModelLoading
