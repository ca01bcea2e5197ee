// Loading without a named folder: the English recognizer finds its bundle in the package's model cache
// (or below a given base folder), fetches it from the model hub when its encoder is missing, and loads it.
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelCache.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

namespace solvane {

void StreamingNemotronAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                             std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                             ProgressHandler progressHandler) {
    std::lock_guard lock(mutex_);
    if (configuration) mlConfiguration_ = std::move(configuration);
    const std::filesystem::path base = to.value_or(ModelHub::defaultModelsDirectory());
    const Repo repository = requestedChunkSize_ ? repo(*requestedChunkSize_) : Repo::nemotronStreaming2240;
    const std::filesystem::path modelFolder = base / folderName(repository);

    // Only the encoder decides: a cached bundle missing another file fails in the load below.
    if (std::filesystem::exists(modelFolder / "encoder" / "encoder_int8.mlmodelc")) {
        logger_.info("Using cached Nemotron models at " + modelFolder.string());
    } else {
        logger_.info("Downloading Nemotron models to " + base.string() + "...");
        ModelHub::download(repository, base, std::nullopt, {}, progressHandler);
    }
    // A damaged file is fetched anew where the folder allows it (the package's, or with --download).
    ModelHub::loadRepairing(repository, modelFolder, std::nullopt, ModelNames::getRequiredModelNames(repository),
                            [&] { loadModels(modelFolder); },
                            ModelHub::filesAreDamaged);
}

} // namespace solvane
