/*
 * Loads the offline Sortformer Core ML model and runs it one window at a time. Both loaders refuse
 * any model without "mel" and "mel_length" inputs. The constructor allocates the two input arrays
 * once for a full window, and runOffline refills them on every call. It writes the time-major
 * window feature-major through the array's strides, zeroes frames past the valid count, sets
 * mel_length, predicts and returns "speaker_preds" flat. Because the arrays are shared mutable
 * state behind a const method, calls on one object must not overlap; the diarizer serialises them
 * with its lock.
 */
#include "Solvane/Diarizer/Sortformer/Offline/OfflineSortformerModels.hpp"

#include "Platform/CoreML/CompiledModelRemoval.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/Foundation/UserFolders.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerError.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace solvane {
namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLMultiArrayDataType;

namespace {

const AppLogger& logger() {
    // Created on first use and shared by every load afterwards.
    static const AppLogger instance("OfflineSortformerModels");
    return instance;
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    // value with the given number of decimals, e.g. fixed(1.234, 2) gives "1.23".
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    // Elapsed seconds on the monotonic clock, so wall-clock changes do not affect load timings.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<coreml::MLModel> main,
                                                 double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration), config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Sized for a full window, [1, 128, 3072] with the default config; shorter windows are
    // zero-filled into it.
    melArray_ = memoryOptimizer_->createAlignedArray({1, config.melFeatures, config.windowMelFrames()},
                                                     MLMultiArrayDataType::float32);
    melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

namespace {

// A model without the offline head's inputs (another family's model) would load and then fail every window:
// it is refused at load as a model that does not fit.
void requireOfflineInterface(const coreml::MLModel& model, const fs::path& source) {
    const auto& description = model.modelDescription();
    // Both input names must be present; the first one missing ends the load with its name in the
    // message.
    for (const char* input : {"mel", "mel_length"})
        if (!description.inputDescriptionsByName.count(input))
            throw SortformerError::modelLoadFailed(source.string() + ": no input \"" + input +
                                                   "\", so it is no offline Sortformer model");
}

} // namespace

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const fs::path& modelPath,
                                                      MLComputeUnits computeUnits) {
    const auto start = std::chrono::steady_clock::now();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    std::shared_ptr<coreml::MLModel> model;
    // A compiled bundle loads directly. Anything else is compiled first, and the guard over the
    // compiled copy lives until the end of this branch, after the load.
    if (modelPath.extension() == ".mlmodelc") {
        model = coreml::MLModel::load(modelPath, configuration);
    } else {
        const fs::path compiled = coreml::MLModel::compileModel(modelPath);
        const coreml::CompiledModelGuard remove{compiled};
        model = coreml::MLModel::load(compiled, configuration);
    }
    // The check runs before timing and logging, so a refused model is never reported as loaded.
    requireOfflineInterface(*model, modelPath);
    const double elapsed = secondsSince(start);
    logger().info("Loaded offline Sortformer model in " + fixed(elapsed, 2) +
                  "s (computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
    return OfflineSortformerModels(config, std::move(model), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<fs::path>& cacheDirectory,
    MLComputeUnits computeUnits, const ProgressHandler& progressHandler, const std::stop_token& stop) {
    const auto start = std::chrono::steady_clock::now();
    // Without a cache directory, models go under Solvane/Models in the user's application-support
    // folder.
    const fs::path base =
        cacheDirectory.value_or(foundation::folders::applicationSupport() / "Solvane" / "Models");
    const std::string name = ModelNames::Sortformer::offlineBundle(config.precision);
    logger().info("Downloading offline Sortformer model: " + name + "...");
    const auto models =
        ModelHub::loadModels(Repo::sortformer, {name}, base, computeUnits, name, progressHandler, stop);
    const auto it = models.find(name);
    // Both an absent entry and a null model end in the same load failure.
    if (it == models.end() || !it->second)
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    // The model's own location names the source in the refusal message.
    requireOfflineInterface(*it->second, it->second->url());
    const double elapsed = secondsSince(start);
    logger().info("Offline Sortformer model loaded from HuggingFace in " + fixed(elapsed, 2) + "s");
    return OfflineSortformerModels(config, it->second, elapsed);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) const {
    const std::int64_t W = config_.windowMelFrames(), F = config_.melFeatures;
    // n is the valid frame count, capped by the rows the span actually holds and clamped to [0,
    // W]; the max guards against dividing by a zero feature count. For example, 4,000 valid frames
    // give 3,072, and a 500-row span with 600 claimed frames gives 500.
    const std::int64_t n =
        std::clamp<std::int64_t>(std::min(validMelFrames, static_cast<std::int64_t>(melTimeMajor.size()) /
                                                              std::max<std::int64_t>(1, F)),
                                 0, W);
    // The window in feature-major order through the array's strides, zero past the valid frames.
    auto& mel = *melArray_;
    auto* data = static_cast<float*>(mel.dataPointer());
    // Strides are followed rather than a packed layout, so any row padding in the aligned array is
    // respected.
    const std::int64_t featureStride = mel.strides()[1], frameStride = mel.strides()[2];
    for (std::int64_t j = 0; j < F; ++j) {
        float* row = data + j * featureStride;
        for (std::int64_t i = 0; i < n; ++i)
            row[i * frameStride] = melTimeMajor[static_cast<std::size_t>(i * F + j)];
        // The array is reused across windows, so without this zeroing a short last window would
        // carry the previous window's frames.
        for (std::int64_t i = n; i < W; ++i)
            row[i * frameStride] = 0.0f;
    }
    // The model receives the same clamped n that decided which frames were copied.
    melLengthArray_->setValue(0, static_cast<double>(static_cast<std::int32_t>(n)));

    const coreml::MLDictionaryFeatureProvider features({{"mel", melArray_}, {"mel_length", melLengthArray_}});
    const auto out = mainModel_->prediction(features);
    const auto preds = coreml::multiArrayFeature(*out, "speaker_preds");
    if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds");
    // Values come back flat in logical order with no size check here; the diarizer compares them
    // against the frames it needs.
    return coreml::readFloats(*preds);
}

} // namespace solvane
