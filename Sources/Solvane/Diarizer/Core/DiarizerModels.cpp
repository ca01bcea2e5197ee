/*
 * Loads the diarizer's segmentation and embedding models in one of two ways: through ModelHub,
 * which resolves the repository's required files below a models folder, or straight from two
 * compiled folders on disk. Every entry point falls back to defaultModelsDirectory() and
 * defaultConfiguration() when it is given nothing. downloadIfNeeded and the catalogue form of load
 * only forward to download, so download's folder rule and errors hold for all three.
 */
#include "Solvane/Diarizer/Core/DiarizerModels.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Solvane/Diarizer/Core/DiarizerError.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

#include <chrono>

namespace solvane {

namespace {

// Elapsed steady-clock time as fractional seconds; the steady clock keeps the measure from jumping
// when the wall clock is adjusted.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

const ModelNames::NameSet& DiarizerModels::requiredModelNames() {
    // Built on the first call and shared by every later one; the language guarantees this
    // initialisation runs once even under concurrent first calls.
    static const ModelNames::NameSet names = ModelNames::Diarizer::requiredModels();
    return names;
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& to,
                                        const Configuration& configuration,
                                        const ProgressHandler& progressHandler, const std::stop_token& stop) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    const auto started = std::chrono::steady_clock::now();

    const std::filesystem::path repoFolder = to.value_or(defaultModelsDirectory());
    // A null configuration means the default one, so callers can pass nullptr to get the usual
    // compute units.
    const Configuration config = configuration ? configuration : defaultConfiguration();
    // ModelHub takes a vector, so the set's names are copied in the set's iteration order.
    const std::vector<std::string> names(requiredModelNames().begin(), requiredModelNames().end());
    const ModelHub::LoadedModels loaded =
        ModelHub::loadModels(Repo::diarizer, names, repoFolder.parent_path(), config->computeUnits,
                             std::nullopt, progressHandler, stop);

    // Looks a file name up in what ModelHub returned; an absent entry and an entry holding a null
    // model both count as a failed download.
    const auto model = [&](std::string_view name) {
        const auto found = loaded.find(std::string(name));
        if (found == loaded.end() || !found->second) throw DiarizerError::modelDownloadFailed();
        return found->second;
    };
    DiarizerModels models;
    models.segmentationModel = model(ModelNames::Diarizer::segmentationFile);
    models.embeddingModel = model(ModelNames::Diarizer::embeddingFile);
    // Measured from `started`, so it covers all of ModelHub::loadModels and not only the final
    // load step.
    models.compilationDuration = secondsSince(started);
    return models;
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<std::filesystem::path>& to,
                                                const Configuration& configuration,
                                                const ProgressHandler& progressHandler,
                                                const std::stop_token& stop) {
    // Does exactly what download() does; ModelHub::loadModels decides whether anything has to be
    // fetched.
    return download(to, configuration, progressHandler, stop);
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& from,
                                    const Configuration& configuration,
                                    const ProgressHandler& progressHandler, const std::stop_token& stop) {
    // Passing the default folder explicitly has the same effect as passing none, because
    // download() applies the same fallback.
    return download(from.value_or(defaultModelsDirectory()), configuration, progressHandler, stop);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const Configuration& configuration) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    const Configuration config = configuration ? configuration : defaultConfiguration();
    const auto started = std::chrono::steady_clock::now();
    DiarizerModels models;
    // Segmentation is opened first, so if it fails the call stops before the embedding folder is
    // touched.
    models.segmentationModel = coreml::MLModel::load(localSegmentationModel, *config);
    models.embeddingModel = coreml::MLModel::load(localEmbeddingModel, *config);
    models.compilationDuration = secondsSince(started);
    return models;
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

std::shared_ptr<coreml::MLModelConfiguration> DiarizerModels::defaultConfiguration() {
    const bool ci = foundation::environment::get("CI").has_value();
    return MLModelConfigurationUtils::defaultConfiguration(ci ? coreml::MLComputeUnits::cpuAndNeuralEngine
                                                              : coreml::MLComputeUnits::all);
}

} // namespace solvane
