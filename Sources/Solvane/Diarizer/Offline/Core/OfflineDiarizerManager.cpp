// Construction, model preparation with its fallback load, and the warm-ups.
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineModel.hpp"
#include "Solvane/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Solvane/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FileError.hpp"
#include "Solvane/Shared/Download/FolderAccess.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Solvane/Shared/ZeroCopyFeatureProvider.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

namespace fs = std::filesystem;

namespace solvane {
namespace {

// Formats one double printf-style into a 64-byte buffer; snprintf truncates anything longer. It is
// used with "%.2f", "%.3f" and "%g".
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Elapsed seconds on the monotonic clock, as a fractional double.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Without a loader, prepareModels uses the catalogue form of OfflineDiarizerModels::load.
OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config,
                                               OfflineDiarizerModels::ModelLoader loader)
    : config_(std::move(config)), loader_(std::move(loader)) {}

// Installs already loaded models without warming them up; a later prepareModels call without
// forceRedownload then returns at once.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<coreml::MLModelConfiguration>& configuration,
                                           bool forceRedownload) {
    // Models already present are kept unless a reload is forced; even a forced reload replaces
    // them only when a load succeeds.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    // A missing directory falls back to the default models folder; lexically_normal removes . and
    // .. segments textually, without touching the disk.
    const fs::path base =
        directory.value_or(OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    // A forced reload deletes nothing: the repository folder is shared with the streaming diarizer, and the
    // catalogue load fetches what is missing and any damaged model anew.
    const auto load = [&] {
        return loader_ ? OfflineDiarizerModels::load(loader_, base, configuration)
                       : OfflineDiarizerModels::load(base, configuration);
    };

    std::exception_ptr firstError;
    try {
        // Loading into a local first means a throwing load leaves any earlier models_ in place.
        OfflineDiarizerModels loaded = load();
        models_ = std::move(loaded);
        logger_.info("Offline diarizer models initialized");
        // prewarmModelsIfNeeded catches and logs warm-up errors itself, so they never turn a good
        // load into a failure.
        prewarmModelsIfNeeded(*models_);
        logger_.info("Offline diarizer models loaded from " + base.string());
        return;
    } catch (...) {
        // The exception is stored rather than rethrown here, so the folder check below can choose
        // between rethrowing it and retrying.
        firstError = std::current_exception();
    }

    // The caller reports a load that fails for good; the log keeps each attempt.
    logger_.info("Initial offline diarizer model load failed: " + describeError(firstError));
    // A folder that is not to be repaired (one the user named) is never purged or fetched into.
    const ModelHub::FolderAccess access = ModelHub::folderAccess(base / folderName(Repo::diarizer));
    // In this case the first error reaches the caller unchanged.
    if (!access.mayRepair) std::rethrow_exception(firstError);
    logger_.info("Attempting fallback download and compilation");
    // Nothing is deleted: the catalogue load fetched any damaged model anew already, and the repository folder
    // is shared with the streaming diarizer. The retry fetches what is still missing.
    try {
        OfflineDiarizerModels loaded = load();
        models_ = std::move(loaded);
    } catch (...) {
        logger_.info("Fallback offline diarizer model load failed: " + describeError(std::current_exception()));
        // The caller sees the second error, not the first; the first remains only in the log.
        throw;
    }
    logger_.info("Offline diarizer models initialized");
    prewarmModelsIfNeeded(*models_);
    logger_.info("Fallback download + compile completed in " +
                 formatted("%.2f", models_->compilationDuration()) + "s at " + base.string());
}

// Computes the same product as samplesPerWindow but with its own range check and a rejection of
// negative counts; with the defaults, 10 s x 16000 Hz = 160000 samples per warm-up.
std::int64_t OfflineDiarizerManager::warmupSampleCount() const {
    const double product =
        config_.segmentation.windowDurationSeconds * static_cast<double>(config_.segmentation.sampleRate);
    // 2^63 is the first double past the largest 64-bit integer.
    if (!std::isfinite(product) || std::trunc(product) >= 9223372036854775808.0 ||
        std::trunc(product) < -9223372036854775808.0)
        throw OfflineDiarizationError::invalidConfiguration("warm-up window of " + formatted("%g", product) +
                                                            " samples does not fit a 64-bit integer");
    // The conversion truncates toward zero, matching the trunc used in the range check above.
    const auto n = static_cast<std::int64_t>(product);
    // A negative duration or sample rate passes the range check but gives a negative count, which
    // cannot size an array.
    if (n < 0)
        throw OfflineDiarizationError::invalidConfiguration("warm-up window of " + std::to_string(n) +
                                                            " samples is negative");
    return n;
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    // Each warm-up is timed and guarded separately, so a failing segmentation warm-up does not
    // stop the embedding one.
    auto start = std::chrono::steady_clock::now();
    try {
        prewarmSegmentationModel(models.segmentationModel());
        logger_.debug("Segmentation model prewarmed in " + formatted("%.3f", secondsSince(start)) + "s");
    } catch (...) {
        logger_.debug("Segmentation prewarm skipped: " + describeError(std::current_exception()));
    }
    start = std::chrono::steady_clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + formatted("%.3f", secondsSince(start)) + "s");
    } catch (...) {
        logger_.debug("Embedding prewarm skipped: " + describeError(std::current_exception()));
    }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const OfflineDiarizerModels::Model& model) const {
    // An empty model handle fails here; when called from prewarmModelsIfNeeded, this is logged as
    // a skipped warm-up.
    if (!model) throw OfflineDiarizationError::modelNotLoaded("segmentation");
    const std::int64_t n = warmupSampleCount();
    // The input has shape [1, 1, n]: one batch, one channel and a full window of samples; its
    // contents are not set here.
    auto audio = coreml::MLMultiArray::make({1, 1, n}, coreml::MLMultiArrayDataType::float32);
    const ZeroCopyDiarizerFeatureProvider input({{"audio", coreml::MLFeatureValue::withMultiArray(audio)}});
    // The prediction output is discarded; the call exists only to run the model once.
    model->prediction(input, coreml::MLPredictionOptions{});
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    const std::int64_t n = warmupSampleCount();
    // Builds the same PLDA, fbank and embedding chain an extraction would use, from the loaded
    // models and the current config.
    PLDATransform plda(std::make_shared<CoreMLOfflineModel>(models.pldaRhoModel()), models.pldaPsi());
    const auto extractor = OfflineEmbeddingExtractor::make(
        std::make_shared<CoreMLOfflineModel>(models.fbankModel()),
        std::make_shared<CoreMLOfflineModel>(models.embeddingModel()), std::move(plda), config_);
    // A minimal segmentation of one chunk at offset 0 with one frame and one speaker at full
    // weight, so the extractor sees a single active speaker.
    SegmentationOutput segmentation;
    segmentation.speakerWeights = {1.0f};
    segmentation.numChunks = 1;
    segmentation.numFrames = 1;
    segmentation.numSpeakers = 1;
    segmentation.chunkOffsets = {0.0};
    // The single frame spans the whole window; the 1 ms floor keeps the duration positive when the
    // configured window is zero or negative.
    segmentation.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    // Passes n zero-valued samples, one window long; the extraction result is discarded.
    extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(n), 0.0f), segmentation);
}

} // namespace solvane
