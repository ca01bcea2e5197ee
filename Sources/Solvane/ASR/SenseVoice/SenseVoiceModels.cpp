/*
 * Names, locates, fetches and loads the SenseVoice Small model set. download gives the repository
 * folder under the models root, either emptying it first when forced or skipping the hub when the
 * precision's compiled models and vocabulary are already there. load then opens the preprocessor
 * on CPU only, the encoder on the precision's compute units, and the vocabulary from that folder.
 * Folder layout, compiling and parsing are left to UtteranceModelFolder.
 */
#include "Solvane/ASR/SenseVoice/SenseVoiceModels.hpp"

#include "Solvane/ASR/SenseVoice/UtteranceModelFolder.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

#include <array>
#include <string_view>
#include <system_error>

namespace solvane {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("SenseVoiceModels");
    return instance;
}

} // namespace

std::string SenseVoiceModels::preprocessorName() {
    return std::string(ModelNames::SenseVoice::preprocessor);
}

// fp16 uses the unsuffixed name. The break falls through to the final return, which also covers
// any value outside the enumerators.
std::string SenseVoiceModels::encoderName(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
    case SenseVoiceEncoderPrecision::int8:
        return std::string(ModelNames::SenseVoice::encoderInt8);
    case SenseVoiceEncoderPrecision::fp32:
        return std::string(ModelNames::SenseVoice::encoderFp32);
    case SenseVoiceEncoderPrecision::fp16:
        break;
    }
    return std::string(ModelNames::SenseVoice::encoder);
}

coreml::MLComputeUnits SenseVoiceModels::encoderComputeUnits(SenseVoiceEncoderPrecision precision) {
    return precision == SenseVoiceEncoderPrecision::fp32 ? coreml::MLComputeUnits::all
                                                         : coreml::MLComputeUnits::cpuAndNeuralEngine;
}

fs::path SenseVoiceModels::modelsRootDirectory(const std::optional<fs::path>& applicationSupport) {
    return UtteranceModelFolder::modelsRoot(applicationSupport);
}

// Unlike the overload taking an optional folder, this one asks MLModelConfigurationUtils for the
// root rather than UtteranceModelFolder::modelsRoot.
fs::path SenseVoiceModels::modelsRootDirectory() {
    // The platform layer always names an application-support folder.
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

fs::path SenseVoiceModels::modelFolder() {
    return modelsRootDirectory() / folderName(Repo::senseVoiceSmall);
}

bool SenseVoiceModels::modelsExist(const fs::path& at, SenseVoiceEncoderPrecision precision) {
    const std::string preprocessor = preprocessorName(), encoder = encoderName(precision);
    // The views point into the two local strings, which outlive the check.
    const std::array<std::string_view, 2> names{preprocessor, encoder};
    return UtteranceModelFolder::hasCompiledModels(at, names);
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const ProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / folderName(Repo::senseVoiceSmall);
    if (force) {
        std::error_code ignored;
        // Removal errors are ignored, so the download goes ahead even if old files remain.
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        logger().info("SenseVoice models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading SenseVoice models from HuggingFace...");
    // The repository is fetched into the root, with the precision's raw string as the variant. The
    // returned folder is the path computed above, not one reported by the hub.
    ModelHub::download(Repo::senseVoiceSmall, root, std::string(rawValue(precision)), {}, progressHandler);
    logger().info("Successfully downloaded SenseVoice models");
    return folder;
}

// Each step throws on failure, so a partly filled set is never returned. Vocabulary problems
// surface only after both models have loaded.
SenseVoiceModels SenseVoiceModels::load(const fs::path& from, SenseVoiceEncoderPrecision precision) {
    const auto preprocessorConfiguration =
        UtteranceModelFolder::configuration(coreml::MLComputeUnits::cpuOnly);
    const auto encoderConfiguration = UtteranceModelFolder::configuration(encoderComputeUnits(precision));
    SenseVoiceModels models;
    models.preprocessor = loadModel(preprocessorName(), from, preprocessorConfiguration);
    models.encoder = loadModel(encoderName(precision), from, encoderConfiguration);
    models.vocabulary = loadVocabulary(from);
    logger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const ProgressHandler& progressHandler) {
    // Not forced, so existing files are reused.
    return load(download(precision, false, progressHandler), precision);
}

std::shared_ptr<CoreMLUtteranceModel>
SenseVoiceModels::loadModel(const std::string& named, const fs::path& from,
                            const coreml::MLModelConfiguration& configuration) {
    // "SenseVoice" only labels the not-found error message.
    return UtteranceModelFolder::loadModel("SenseVoice", named, from, configuration);
}

CtcVocabulary SenseVoiceModels::loadVocabulary(const fs::path& from) {
    return UtteranceModelFolder::loadVocabulary(from);
}

} // namespace solvane
