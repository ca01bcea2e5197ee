// Loading of the end-of-utterance recognizer: from a model folder, from the models folder with a download of
// the chunk size's repository when a required file is missing, or from models already loaded.
#include "Platform/Foundation/Environment.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;

// An optional file: it is loaded only when SOLVA_EOU_FUSED asks for it and it exists.
constexpr const char* kFusedFile = "decoder_joint_decision_fused.mlmodelc";

} // namespace

// Each CoreMLEouModel::load throws on failure, ending the load at that file.
void StreamingEouAsrManager::loadModels(const fs::path& from) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading CoreML models from " + from.string() + "...");
    models_.streamingEncoder =
        CoreMLEouModel::load(from / ModelNames::ParakeetEOU::encoderFile, *configuration_);
    models_.decoder = CoreMLEouModel::load(from / ModelNames::ParakeetEOU::decoderFile, *configuration_);
    models_.joint = CoreMLEouModel::load(from / ModelNames::ParakeetEOU::jointFile, *configuration_);
    // Cleared so that a fused model from an earlier folder never pairs with this folder's decoder
    // and joint.
    models_.fused = nullptr;
    tokenizer_ = std::make_shared<const Tokenizer>(from / ModelNames::ParakeetEOU::vocab);

    // Only the exact value "1" enables the fused path; any other value, or no variable, keeps the
    // separate decoder and joint.
    if (foundation::environment::get("SOLVA_EOU_FUSED") == "1") {
        if (fs::exists(from / kFusedFile)) {
            // A fused file that fails to load ends the load: asking for it and silently not getting it
            // would hide a broken bundle.
            models_.fused = CoreMLEouModel::load(from / kFusedFile, *configuration_);
            logger_.info("SOLVA_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning(std::string("SOLVA_EOU_FUSED=1 set but ") + kFusedFile + " not found in " +
                            from.string() + "; using reference decoder+joint path");
        }
    }
    // installModels receives a copy of models_ and assigns it back, so both load paths share one
    // validation and state reset.
    installModels(models_, tokenizer_);
}

void StreamingEouAsrManager::loadModels(EouModels models, std::shared_ptr<const Tokenizer> tokenizer) {
    std::lock_guard lock(mutex_);
    installModels(std::move(models), std::move(tokenizer));
}

// Callers hold the lock. The encoder, decoder and joint are required; the fused model may be null.
// Token lists, counters and end-of-utterance fields are left as they were.
void StreamingEouAsrManager::installModels(EouModels models, std::shared_ptr<const Tokenizer> tokenizer) {
    if (!models.streamingEncoder || !models.decoder || !models.joint) throw ASRError::notInitialized();
    models_ = std::move(models);
    tokenizer_ = std::move(tokenizer);
    // A new decoder replaces any earlier one, so its state starts fresh.
    rnntDecoder_ = std::make_unique<RnntDecoder>(models_.decoder, models_.joint, models_.fused);
    resetStates();
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

// The folder is base / folderName(repo(chunkSize_)), so each chunk size has its own folder and
// repository.
void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& to,
                                        std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                        const ProgressHandler& progressHandler) {
    std::lock_guard lock(mutex_);
    if (configuration) configuration_ = std::move(configuration);
    const fs::path base = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const Repo repository = repo(chunkSize_);
    const fs::path modelFolder = base / folderName(repository);

    bool complete = true;
    // One missing required file is enough to download the whole repository.
    for (const auto& name : ModelNames::ParakeetEOU::requiredModels()) {
        if (!fs::exists(modelFolder / name)) complete = false;
    }
    if (complete) {
        logger_.info("Using cached Parakeet EOU models at " + modelFolder.string());
    } else {
        logger_.info("Downloading Parakeet EOU models to " + base.string() + "...");
        ModelHub::download(repository, base, std::nullopt, {}, progressHandler);
    }
    // A damaged file is fetched anew where the folder allows it (the package's, or with --download).
    ModelHub::loadRepairing(repository, modelFolder, std::nullopt, ModelNames::ParakeetEOU::requiredModels(),
                            [&] { loadModels(modelFolder); }, ModelHub::filesAreDamaged);
}

// Uses the default models folder, keeps the current configuration and reports no progress.
void StreamingEouAsrManager::loadModels() {
    loadModels(std::nullopt, nullptr, {});
}

} // namespace solvane
