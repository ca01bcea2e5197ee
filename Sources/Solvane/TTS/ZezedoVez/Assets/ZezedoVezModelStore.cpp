#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezModelStore.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezResourceDownloader.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

#include <chrono>
#include <cstdio>

namespace solvane {

namespace fs = std::filesystem;

namespace {

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

ZezedoVezModelStore::ZezedoVezModelStore(std::optional<fs::path> directory,
                                         ZezedoVezComputeUnits computeUnits, ZezedoVezVariant variant)
    : logger_("ZezedoVezModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits),
      variant_(variant) {}

ZezedoVezModelStore::~ZezedoVezModelStore() = default;

void ZezedoVezModelStore::loadIfNeeded() {
    const std::lock_guard lock(mutex_);
    if (!models_.empty()) return;
    const fs::path folder = ZezedoVezResourceDownloader::ensureModels(variant_, directory_);

    using Clock = std::chrono::steady_clock;
    logger_.info("Loading 7 ZezedoVez CoreML models from " + folder.string() + "...");
    const auto start = Clock::now();
    std::map<ZezedoVezStage, std::shared_ptr<coreml::MLModel>> loaded;
    for (const ZezedoVezStage stage : allZezedoVezStages) {
        const std::string bundle(bundleName(stage));
        const fs::path url = folder / bundle;
        std::error_code error;
        if (!fs::exists(url, error)) throw ZezedoVezError::modelNotLoaded(bundle);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = computeUnits_.units(stage);
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = Clock::now();
        loaded[stage] = coreml::MLModel::load(url, configuration);
        const std::chrono::duration<double, std::milli> took = Clock::now() - stageStart;
        logger_.info("  loaded " + bundle + " in " + formatted("%.1f", took.count()) + " ms");
    }
    const std::chrono::duration<double> total = Clock::now() - start;
    logger_.info("All 7 ZezedoVez models loaded in " + formatted("%.2f", total.count()) + "s");

    auto vocab = std::make_shared<const ZezedoVezVocab>(ZezedoVezVocab::load(folder / "vocab.json"));
    logger_.info("Loaded vocab (" + std::to_string(vocab->map.size()) + " entries)");

    models_ = std::move(loaded);
    vocab_ = std::move(vocab);
    repoDirectory_ = folder;
    // A failure here leaves models and vocabulary loaded: the next call returns at once.
    voicePackLocked(std::string(defaultVoice(variant_)));
}

std::shared_ptr<coreml::MLModel> ZezedoVezModelStore::model(ZezedoVezStage stage) const {
    const std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw ZezedoVezError::modelNotLoaded(std::string(bundleName(stage)));
    return found->second;
}

std::shared_ptr<const ZezedoVezVocab> ZezedoVezModelStore::vocabulary() const {
    const std::lock_guard lock(mutex_);
    if (!vocab_) throw ZezedoVezError::modelNotLoaded("vocab.json");
    return vocab_;
}

std::shared_ptr<const ZezedoVezVoicePack> ZezedoVezModelStore::voicePack(const std::string& name) {
    const std::lock_guard lock(mutex_);
    return voicePackLocked(name);
}

std::shared_ptr<const ZezedoVezVoicePack> ZezedoVezModelStore::voicePackLocked(const std::string& name) {
    if (const auto cached = voicePacks_.find(name); cached != voicePacks_.end()) return cached->second;
    if (!repoDirectory_) throw ZezedoVezError::modelNotLoaded("voice pack (repo not initialized)");
    const fs::path file = ZezedoVezResourceDownloader::ensureVoicePack(name, *repoDirectory_, variant_);
    auto pack = std::make_shared<const ZezedoVezVoicePack>(ZezedoVezVoicePack::load(file));
    voicePacks_[name] = pack;
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

bool ZezedoVezModelStore::isLoaded() const {
    const std::lock_guard lock(mutex_);
    return models_.size() == allZezedoVezStages.size() && vocab_ != nullptr;
}

void ZezedoVezModelStore::cleanup() {
    const std::lock_guard lock(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
}

} // namespace solvane
