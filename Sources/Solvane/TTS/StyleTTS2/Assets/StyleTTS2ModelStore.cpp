/*
 * Loads the StyleTTS2 Core ML models from a repository folder that the resource downloader
 * prepares. loadIfNeeded fetches that folder and fills eight fixed slots from the defaultModels
 * table; the accessors then read the slots under the same mutex. Longer sequences go through
 * bucketModel, which resolves a bucket length, downloads that bucket's BERT or sampler model when
 * needed and caches the loaded model per bucket. Every load passes through loadFile, which applies
 * the CPU-only override, hands the load to ModelHub::loadRepairing and turns other failures into
 * corruptedModel.
 */
#include "Solvane/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

namespace solvane {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
namespace Names = ModelNames::StyleTTS2;

namespace {

// One entry of the default table; its position in defaultModels is its Slot value, so the table's
// order must match the Slot enum.
struct DefaultModel {
    std::string_view file;
    // Units when the store is not CPU-only.
    MLComputeUnits units;
};

// In loading order, one per slot.
constexpr std::array<DefaultModel, 8> defaultModels{{
    {Names::textEncoderFile, MLComputeUnits::cpuOnly},
    {Names::bertFile, MLComputeUnits::all},
    {Names::refEncoderFile, MLComputeUnits::cpuAndGPU},
    {Names::fusedDiffusionSamplerFile, MLComputeUnits::all},
    {Names::durationPredictorFile, MLComputeUnits::cpuOnly},
    {Names::fusedF0nHarSourceFile, MLComputeUnits::cpuOnly},
    {Names::decoderPreFile, MLComputeUnits::cpuAndNeuralEngine},
    {Names::decoderUpsampleFile, MLComputeUnits::cpuOnly},
}};

// snprintf cuts off output longer than 63 characters.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

// An empty loader is replaced by one that calls coreml::MLModel::load, so loader_ is never empty.
StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                         ModelLoader loader)
    : logger_("StyleTTS2ModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits),
      loader_(loader ? std::move(loader)
                     : ModelLoader([](const fs::path& url, const coreml::MLModelConfiguration& c) {
                           return coreml::MLModel::load(url, c);
                       })) {}

StyleTTS2ModelStore::~StyleTTS2ModelStore() = default;

std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::loadFile(const std::string& file,
                                                               MLComputeUnits units) const {
    // Requires repoDirectory_, which loadIfNeeded sets; both callers hold the mutex.
    const fs::path url = *repoDirectory_ / file;
    std::error_code error;
    // exists also reports false on an error, so an unreadable folder counts as a missing file.
    if (!fs::exists(url, error)) throw StyleTTS2Error::modelFileNotFound(file);
    coreml::MLModelConfiguration configuration;
    // A CPU-only store overrides every per-model choice; any other setting defers to the table.
    configuration.computeUnits = computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : units;
    try {
        // A model of the package's folder found damaged is fetched anew once.
        auto model = ModelHub::loadRepairing(Repo::styletts2, *repoDirectory_, std::nullopt, {file},
                                             [&] { return loader_(url, configuration); });
        // A null model from the loader becomes corruptedModel through the handler below.
        if (!model) throw std::runtime_error("no model");
        logger_.info("Loaded " + file);
        return model;
    } catch (const StyleTTS2Error&) {
        throw;
    } catch (const std::exception& failure) {
        throw StyleTTS2Error::corruptedModel(file, failure.what());
    }
}

void StyleTTS2ModelStore::loadIfNeeded() {
    const std::lock_guard lock(mutex_);
    // Only the first slot is tested. Once the text encoder has loaded, a failure in a later slot
    // is not retried here, and those slots answer notInitialized until unload() empties the first
    // slot.
    if (models_[textEncoderSlot]) return;
    // Set before any model loads, so repoDir() and bucket loads work even when a default load then
    // fails.
    repoDirectory_ = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    logger_.info("Loading StyleTTS2 CoreML models from " + repoDirectory_->string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t slot = 0; slot < slotCount; ++slot)
        models_[slot] = loadFile(std::string(defaultModels[slot].file), defaultModels[slot].units);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    logger_.info("StyleTTS2 default models loaded in " + formatted("%.2f", took.count()) + "s");
}

std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::loaded(Slot slot) const {
    const std::lock_guard lock(mutex_);
    if (!models_[slot]) throw StyleTTS2Error::notInitialized();
    return models_[slot];
}

std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::textEncoder() const {
    return loaded(textEncoderSlot);
}
std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::bert() const {
    return loaded(bertSlot);
}
std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::refEncoder() const {
    return loaded(refEncoderSlot);
}
std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::fusedDiffusionSampler() const {
    return loaded(samplerSlot);
}
std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::durationPredictor() const {
    return loaded(durationSlot);
}
std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::fusedF0nHarSource() const {
    return loaded(f0nSlot);
}
std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::decoderPre() const {
    return loaded(preSlot);
}
std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::decoderUpsample() const {
    return loaded(upsampleSlot);
}

// Takes the first entry of bucketTokenSizes, in its listed order, that is at least tokenCount.
int StyleTTS2ModelStore::resolveBucket(int tokenCount) {
    for (int bucket : StyleTTS2Constants::bucketTokenSizes)
        if (bucket >= tokenCount) return bucket;
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::bertModel(int tokenCount) {
    // bert() takes the lock itself and throws notInitialized before loadIfNeeded has run.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return bert();
    return bucketModel(tokenCount, false);
}

std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::samplerModel(int tokenCount) {
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return fusedDiffusionSampler();
    return bucketModel(tokenCount, true);
}

std::shared_ptr<coreml::MLModel> StyleTTS2ModelStore::bucketModel(int tokenCount, bool sampler) {
    // Resolved before locking, so noBucketAvailable is thrown without touching the caches.
    const int bucket = resolveBucket(tokenCount);
    const std::lock_guard lock(mutex_);
    auto& cache = sampler ? bucketSamplerModels_ : bucketBertModels_;
    // A cached bucket is returned without any disk access; each kind of model has its own map.
    if (const auto found = cache.find(bucket); found != cache.end()) return found->second;
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    StyleTTS2ResourceDownloader::ensureBucket(bucket, *repoDirectory_);
    // For bucket 128, the sampler file would be fused_diffusion_sampler_fp16_t128.mlmodelc.
    const std::string file = std::string(sampler ? "fused_diffusion_sampler_fp16_t" : "bert_fp16_t") +
                             std::to_string(bucket) + ".mlmodelc";
    auto model = loadFile(file, MLComputeUnits::all);
    // Cached only after a successful load, so a failed bucket is fetched and loaded again on the
    // next request.
    cache[bucket] = model;
    return model;
}

fs::path StyleTTS2ModelStore::repoDir() const {
    const std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

void StyleTTS2ModelStore::unload() {
    const std::lock_guard lock(mutex_);
    // Models already handed out stay alive with their holders; the next loadIfNeeded reloads all
    // eight, since the first slot is empty.
    models_ = {};
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

} // namespace solvane
