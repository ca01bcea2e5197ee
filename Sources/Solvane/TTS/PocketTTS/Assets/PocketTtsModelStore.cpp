/*
 * Loads and holds the PocketTTS models, keys, constants and voices of one store. loadIfNeeded gets
 * the language root from PocketTtsResourceDownloader. It then loads either the stateful
 * prefill/generate pair with the Mimi decoder, or the four-model pipeline, sets their layer keys
 * and loads the constants bundle. Each model and the constants go through
 * ModelHub::loadFetchingAnew with a step that downloads the failing entries again. Results are
 * built in a local Loaded and moved into loaded_ only at the end. Every accessor takes the same
 * recursive mutex and throws modelNotFound when its piece is absent.
 */
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"

#include "Solvane/ModelNames.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/FiniteValues.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace solvane {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;
using coreml::MLComputeUnits;

namespace {

// Process-wide and atomic, so a test can set it while other threads read it. A value of 0 forces
// false and 1 forces true.
std::atomic<int> statefulOverride{-1}; // -1: ask the runtime

// Elapsed time since `since`, printed with two decimals for the log lines; 1.234 s elapsed gives
// "1.23".
std::string seconds(std::chrono::steady_clock::time_point since) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
    return text;
}

// Turns an empty optional into PocketTTSError::modelNotFound with the given message. The returned
// reference points into the caller's member, and callers copy it while they still hold the lock.
template <typename T> const T& require(const std::optional<T>& value, const char* message) {
    if (!value) throw PocketTTSError::modelNotFound(message);
    return *value;
}

// The same rule for pointers: null means the piece was never loaded.
template <typename T>
const std::shared_ptr<T>& require(const std::shared_ptr<T>& value, const char* message) {
    if (!value) throw PocketTTSError::modelNotFound(message);
    return value;
}

// Whether the language pack's constants failed to load because a file of theirs is damaged or missing.
bool constantsDamaged(const std::exception_ptr& error) {
    // Rethrowing is the only way to test the type held by an exception_ptr. Reader errors and
    // non-finite values give true. Any other error, including std::system_error from an unreadable
    // file, gives false.
    try {
        std::rethrow_exception(error);
    } catch (const PocketTtsLoadError&) {
        return true;
    } catch (const NonFiniteValueError&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         ModelLoader loader)
    : language_(language), directory_(std::move(directory)), precision_(precision), placement_(placement),
      loader_(std::move(loader)) {
    // Without a caller-supplied loader, models load through CoreMLPocketTtsModel::load.
    if (!loader_)
        loader_ = [](const fs::path& folder, const coreml::MLModelConfiguration& configuration) {
            return std::shared_ptr<PocketTtsModel>(CoreMLPocketTtsModel::load(folder, configuration));
        };
}

bool PocketTtsModelStore::supportsStatefulModels() {
    const int forced = statefulOverride.load();
    // The default value -1 gives true; otherwise the stored override decides.
    return forced < 0 ? true : forced == 1; // our runtime has model states and multifunction programs
}

void PocketTtsModelStore::setSupportsStatefulModelsForTesting(std::optional<bool> value) {
    // nullopt restores -1, so the default answer applies again.
    statefulOverride.store(value ? (*value ? 1 : 0) : -1);
}

// Each call builds a fresh configuration. `function` names one function of a multifunction model
// and is nullopt otherwise. The refetch step passes the model folder itself as the one entry to
// download again.
std::shared_ptr<PocketTtsModel> PocketTtsModelStore::load(const fs::path& folder, MLComputeUnits units,
                                                          std::optional<std::string> function) const {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = std::move(function);
    // A model of the package's folder found damaged is fetched anew once.
    return ModelHub::loadFetchingAnew(
        folder, [&] { return loader_(folder, configuration); },
        [&] { PocketTtsResourceDownloader::fetchAnew(directory_, {folder}); });
}

PocketTtsConstantsBundle PocketTtsModelStore::loadConstants(const fs::path& languageRoot) const {
    const fs::path folder = languageRoot / std::string(Names::constantsBinDir);
    // When constantsDamaged accepts the failure, only bos_emb.bin, tokenizer.model and
    // text_embed_table.bin are downloaded again. Voices and bos_before_voice.bin are not in that
    // list.
    return ModelHub::loadFetchingAnew(
        folder, [&] { return PocketTtsConstantsLoader::load(languageRoot); },
        [&] {
            PocketTtsResourceDownloader::fetchAnew(
                directory_, {folder / "bos_emb.bin", folder / "tokenizer.model", folder / "text_embed_table.bin"});
        },
        constantsDamaged);
}

// Writes only into `loaded`, never loaded_. Both stateful functions come from one compiled file,
// loaded twice under different function names.
void PocketTtsModelStore::loadStatePipeline(const fs::path& languageRoot, Loaded& loaded) const {
    const auto start = std::chrono::steady_clock::now();
    const fs::path stateFile = languageRoot / std::string(Names::pocketStateFile);
    PocketTtsStateModels models;
    models.prefill =
        load(stateFile, MLComputeUnits::cpuAndNeuralEngine, std::string(Names::StateFunction::prefill));
    models.generate =
        load(stateFile, MLComputeUnits::cpuAndNeuralEngine, std::string(Names::StateFunction::generate));
    // Assigned only after both functions loaded.
    loaded.stateModels = models;
    logger_.info(
        "Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)");
    loaded.mimiDecoder = load(languageRoot / std::string(Names::mimiDecoderFile), MLComputeUnits::cpuOnly);
    // The Mimi keys are read from the loaded decoder, so the decoder must load first.
    loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoder);
    logger_.info("Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)");
    logger_.info("PocketTTS state-pipeline models loaded in " + seconds(start) + "s");
}

// The lock covers the download and every load, so a second caller waits and then returns at the
// check below. A set condStep (pipeline placements) or a set stateModels (aneState) marks a
// finished load, because loaded_ is only assigned whole.
void PocketTtsModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    if (loaded_.condStep || loaded_.stateModels) return;
    const fs::path languageRoot =
        PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
    // Set before any model loads. repoDir, voiceData and isMimiEncoderAvailable therefore see the
    // root even if a later step throws.
    languageRootDirectory_ = languageRoot;
    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) +
                 ", precision=" + (precision_ == PocketTtsPrecision::fp16 ? "fp16" : "int8") + ")...");

    // Everything goes into a local set first: the store takes it only when every step succeeded.
    Loaded loaded;
    if (placement_ == PocketTtsModelPlacement::aneState) {
        // Checked before any model loads. With the override at -1 this never throws.
        if (!supportsStatefulModels())
            throw PocketTTSError::processingFailed(
                "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ "
                "(MLState and multifunction CoreML models).");
        loadStatePipeline(languageRoot, loaded);
    } else {
        const auto start = std::chrono::steady_clock::now();
        // The ane placement takes the ANE files for cond prefill and the flow-LM step; otherwise
        // the step file depends on precision. Only that ANE step runs on CPU and Neural Engine,
        // the Mimi decoder runs on CPU only, and the rest use all units.
        const bool ane = placement_ == PocketTtsModelPlacement::ane;
        const std::string condFile(ane ? Names::condPrefillAneFile : Names::condPrefillFile);
        const std::string stepFile(ane ? Names::flowlmStepAneFile : Names::flowlmStepFileFor(precision_));
        // The order matters: indices 0 to 3 are read back below as cond, step, flow decoder and
        // Mimi decoder.
        const std::pair<std::string, MLComputeUnits> files[] = {
            {condFile, MLComputeUnits::all},
            {stepFile, ane ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all},
            {std::string(Names::flowDecoderFusedFile), MLComputeUnits::all},
            {std::string(Names::mimiDecoderFile), MLComputeUnits::cpuOnly}};
        std::shared_ptr<PocketTtsModel> models[4];
        for (int i = 0; i < 4; ++i) {
            models[i] = load(languageRoot / files[i].first, files[i].second);
            logger_.info("Loaded " + files[i].first +
                         " (computeUnits=" + std::to_string(static_cast<int>(files[i].second)) + ")");
        }
        // One cond model serves as both condStep and condPrefill, so hasCondPrefill is true for
        // these placements.
        loaded.condStep = loaded.condPrefill = models[0];
        loaded.flowlmStep = models[1];
        loaded.flowDecoder = models[2];
        loaded.mimiDecoder = models[3];
        const int layers = transformerLayers(language_);
        using Kind = PocketTtsLayerKeys::ModelKind;
        // ANE models get keys built from the layer count alone. The other placements have their
        // keys discovered on the loaded cond and step models.
        if (ane) {
            loaded.condKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::conditioning);
            loaded.flowlmKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowlmStep);
        } else {
            loaded.condKeys =
                PocketTtsLayerKeys::discover(*models[0], Kind::conditioning, layers, "cond_prefill");
            loaded.flowlmKeys =
                PocketTtsLayerKeys::discover(*models[1], Kind::flowlmStep, layers, "flowlm_step");
        }
        // condPrefill is the same model as condStep, so it shares its keys.
        loaded.condPrefillKeys = loaded.condKeys;
        loaded.mimiKeys = PocketTtsMimiKeys::discover(*models[3]);
        logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
    }
    // Loaded after all models; a throw here also discards the whole local set. A pointer to const
    // lets every accessor hand out this one bundle.
    loaded.constants = std::make_shared<const PocketTtsConstantsBundle>(loadConstants(languageRoot));
    logger_.info("PocketTTS constants loaded");
    // Only from here does the store count as loaded.
    loaded_ = std::move(loaded);
}

PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(mutex_);
    // Only the aneState placement fills this, so the other placements throw here.
    return require(loaded_.stateModels, "PocketTTS state models not loaded");
}

std::shared_ptr<PocketTtsModel> PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    // Empty under aneState, so this throws there.
    return require(loaded_.condStep, "PocketTTS cond_step model not loaded");
}

std::shared_ptr<PocketTtsModel> PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    return require(loaded_.condPrefill, "PocketTTS cond_prefill model not loaded");
}

bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    // Reports false before a load or under aneState, instead of throwing.
    return loaded_.condPrefill != nullptr;
}

std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    // Returns nullopt instead of throwing when no keys were set.
    return loaded_.condPrefillKeys;
}

std::shared_ptr<PocketTtsModel> PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return require(loaded_.flowlmStep, "PocketTTS flowlm_step model not loaded");
}

std::shared_ptr<PocketTtsModel> PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return require(loaded_.flowDecoder, "PocketTTS flow_decoder model not loaded");
}

std::shared_ptr<PocketTtsModel> PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return require(loaded_.mimiDecoder, "PocketTTS mimi_decoder model not loaded");
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    return require(loaded_.constants, "PocketTTS constants not loaded");
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return require(loaded_.condKeys, "PocketTTS cond_step layer keys not discovered");
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return require(loaded_.flowlmKeys, "PocketTTS flowlm_step layer keys not discovered");
}

PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    return require(loaded_.mimiKeys, "PocketTTS mimi_decoder keys not discovered");
}

fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    // This is the language root, not the repository folder.
    return require(languageRootDirectory_, "PocketTTS repository not loaded");
}

// The cache is keyed by the name exactly as given. "alba" and " alba" become separate entries,
// even though both sanitize to the same file. A failed ensureVoice caches nothing. Without a root
// from an earlier loadIfNeeded, this throws modelNotFound.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    std::lock_guard lock(mutex_);
    if (const auto it = voiceCache_.find(voice); it != voiceCache_.end()) return it->second;
    const auto& root = require(languageRootDirectory_, "PocketTTS repository not loaded");
    auto data = PocketTtsResourceDownloader::ensureVoice(voice, language_, root);
    voiceCache_[voice] = data;
    return data;
}

// Independent of loadIfNeeded: the encoder comes from the repository folder, not from a language
// root, and runs on CPU and GPU.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    std::lock_guard lock(mutex_);
    if (mimiEncoderModel_) return;
    const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    mimiEncoderModel_ = load(encoder, MLComputeUnits::cpuAndGPU);
    logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
}

std::shared_ptr<PocketTtsModel> PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return require(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) return false;
    std::error_code error;
    // Tests only that the file exists, looking two levels above the language root. Filesystem
    // errors report false.
    return fs::exists(
        languageRootDirectory_->parent_path().parent_path() / std::string(Names::mimiEncoderFile), error);
}

// Runs under the store lock, so cloning blocks the store's other calls until it ends. The copied
// pointer keeps the encoder alive while it clones.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
    std::lock_guard lock(mutex_);
    const auto encoder =
        require(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    const auto encoder =
        require(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

} // namespace solvane
