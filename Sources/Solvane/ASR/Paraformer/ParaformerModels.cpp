/*
 * Builds the four model names of a precision, finds the Paraformer folder below the models root,
 * downloads the repository unless that precision's compiled models are already there, and loads
 * the models with their compute units plus the vocabulary. `download` and `load` share only the
 * folder path. `downloadAndLoad` chains them: it fetches only when something is missing, then
 * loads from the returned folder. Every folder check and model load goes through the shared
 * utterance-model folder helpers.
 */
#include "Solvane/ASR/Paraformer/ParaformerModels.hpp"

#include "Solvane/ASR/SenseVoice/UtteranceModelFolder.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

#include <string_view>
#include <system_error>

namespace solvane {

namespace fs = std::filesystem;

namespace {

// Created on first use as a function-local static, so every call in this file logs through the one
// logger.
const AppLogger& logger() {
    static const AppLogger instance("ParaformerModels");
    return instance;
}

} // namespace

std::array<std::string, 4> ParaformerModels::modelNames(ParaformerPrecision precision) {
    namespace names = ModelNames::ParaformerZh;
    // Precision swaps only the encoder and decoder; the preprocessor and CIF-alphas names are the
    // same for both precisions.
    const bool int8 = precision == ParaformerPrecision::int8;
    return {std::string(names::preprocessor), std::string(int8 ? names::encoderInt8 : names::encoder),
            std::string(names::cifAlphas), std::string(int8 ? names::decoderInt8 : names::decoder)};
}

fs::path ParaformerModels::modelsRootDirectory(const std::optional<fs::path>& applicationSupport) {
    return UtteranceModelFolder::modelsRoot(applicationSupport);
}

fs::path ParaformerModels::modelsRootDirectory() {
    // The platform layer always names an application-support folder.
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

fs::path ParaformerModels::modelFolder() {
    return modelsRootDirectory() / folderName(Repo::paraformerLargeZh);
}

bool ParaformerModels::modelsExist(const fs::path& at, ParaformerPrecision precision) {
    const auto names = modelNames(precision);
    // The views point into the local `names` array, which outlives the check that reads them.
    const std::array<std::string_view, 4> views{names[0], names[1], names[2], names[3]};
    return UtteranceModelFolder::hasCompiledModels(at, views);
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                    const ProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / folderName(Repo::paraformerLargeZh);
    // Removal uses the error_code overload, so a folder that is missing or cannot be removed does
    // not throw, and the download still runs.
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        logger().info("Paraformer models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading Paraformer models from HuggingFace...");
    // The hub is given the models root, while the returned path is the repository's folder below
    // that root.
    ModelHub::download(Repo::paraformerLargeZh, root, std::nullopt, {}, progressHandler);
    logger().info("Successfully downloaded Paraformer models");
    return folder;
}

ParaformerModels ParaformerModels::load(const fs::path& from, ParaformerPrecision precision) {
    const auto names = modelNames(precision);
    const auto cpu = UtteranceModelFolder::configuration(coreml::MLComputeUnits::cpuOnly);
    const auto neural = UtteranceModelFolder::configuration(coreml::MLComputeUnits::cpuAndNeuralEngine);
    ParaformerModels models;
    // The indexes follow the order of `modelNames`; reordering that array without changing these
    // lines would load models into the wrong slots.
    models.preprocessor = loadModel(names[0], from, cpu);
    models.encoder = loadModel(names[1], from, neural);
    models.cifAlphas = loadModel(names[2], from, neural);
    models.decoder = loadModel(names[3], from, neural);
    models.vocabulary = loadVocabulary(from);
    logger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const ProgressHandler& progressHandler) {
    // Runs with force off, so a folder that already holds this precision's models is reused
    // without fetching.
    return load(download(precision, false, progressHandler), precision);
}

std::shared_ptr<CoreMLUtteranceModel>
ParaformerModels::loadModel(const std::string& named, const fs::path& from,
                            const coreml::MLModelConfiguration& configuration) {
    return UtteranceModelFolder::loadModel("Paraformer", named, from, configuration);
}

CtcVocabulary ParaformerModels::loadVocabulary(const fs::path& from) {
    return UtteranceModelFolder::loadVocabulary(from);
}

} // namespace solvane
