// The offline Sortformer model with its two reusable input arrays: one window of features in, the speaker
// probabilities of its output frames out. Copies share the model and the arrays, so only one run may use
// them at a time (the diarizer's lock sees to that).
#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Diarizer/Sortformer/Offline/OfflineSortformerConfig.hpp"
#include "Solvane/Shared/ANEMemoryOptimizer.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace solvane {

class OfflineSortformerModels {
  public:
    // Allocates "mel" [1, melFeatures, windowMelFrames] (feature-major) and "mel_length" [1].
    OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                            double compilationDuration);

    // A compiled folder (.mlmodelc) is loaded as it is; anything else is compiled first.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config,
                                        const std::filesystem::path& modelPath,
                                        coreml::MLComputeUnits computeUnits);
    // Fetches the offline bundle of the configured precision through the catalogue into `cacheDirectory`
    // (default: <application support>/Solvane/Models) and loads it.
    static OfflineSortformerModels
    loadFromHuggingFace(const OfflineSortformerConfig& config,
                        const std::optional<std::filesystem::path>& cacheDirectory,
                        coreml::MLComputeUnits computeUnits, const ProgressHandler& progressHandler = {},
                        const std::stop_token& stop = {});

    // Runs one window: the first validMelFrames rows of the frame-major features (at most one window; the
    // rest of the window is zero) and returns "speaker_preds" as floats, frame-major.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames) const;

    const std::shared_ptr<coreml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; } // seconds
    const OfflineSortformerConfig& config() const { return config_; }

  private:
    std::shared_ptr<coreml::MLModel> mainModel_;
    double compilationDuration_ = 0.0;
    OfflineSortformerConfig config_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<coreml::MLMultiArray> melArray_;
    std::shared_ptr<coreml::MLMultiArray> melLengthArray_;
};

} // namespace solvane
