// Diarizes whole recordings with the offline Sortformer model: the recording's features are cut into
// windows of 3,072 mel frames that overlap by a configured number of output frames; each later window's
// slots are matched to the recording's by the overlap, overlapping frames are averaged, and the stitched
// probabilities become one finished timeline. One lock serialises runs, model predictions included.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Diarizer/DiarizerTimeline.hpp"
#include "Solvane/Diarizer/DiarizerTimelineConfig.hpp"
#include "Solvane/Diarizer/Sortformer/Offline/OfflineSortformerConfig.hpp"
#include "Solvane/Diarizer/Sortformer/Offline/OfflineSortformerModels.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace solvane {

class OfflineSortformerDiarizer {
  public:
    // Without a timeline configuration: thresholds 0.5, no padding or minimum runs, the config's slots
    // and frame duration.
    explicit OfflineSortformerDiarizer(
        const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1,
        const std::optional<DiarizerTimelineConfig>& timelineConfig = std::nullopt);
    virtual ~OfflineSortformerDiarizer() = default;
    OfflineSortformerDiarizer(const OfflineSortformerDiarizer&) = delete;
    OfflineSortformerDiarizer& operator=(const OfflineSortformerDiarizer&) = delete;

    const OfflineSortformerConfig& config() const { return config_; }
    bool isAvailable() const;

    // The loaders run outside the lock; their errors leave earlier models in place.
    void initialize(const std::filesystem::path& modelPath, coreml::MLComputeUnits computeUnits);
    void initializeFromHuggingFace(coreml::MLComputeUnits computeUnits,
                                   const ProgressHandler& progressHandler = {},
                                   const std::stop_token& stop = {});
    void initialize(OfflineSortformerModels models);

    // Samples at sourceSampleRate (absent: already at the configured rate) to a finished timeline.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt,
                                                      const std::stop_token& stop = {});
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      const std::stop_token& stop = {});

  protected:
    // One window through the model, called with the lock held. Overridable so that callers can watch or
    // script windows.
    virtual std::vector<float> runWindow(const OfflineSortformerModels& models,
                                         std::span<const float> melTimeMajor, std::int64_t validMelFrames);

  private:
    std::shared_ptr<DiarizerTimeline> processCompleteLocked(std::span<const float> samples,
                                                            const std::stop_token& stop);

    AppLogger logger_;
    const OfflineSortformerConfig config_;
    const DiarizerTimelineConfig timelineConfig_;
    AudioMelSpectrogram melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> _models;
};

} // namespace solvane
