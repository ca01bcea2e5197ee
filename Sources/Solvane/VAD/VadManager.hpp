// Voice activity detection with one loaded recurrent voice model: one speech probability per 4,096-sample
// chunk (256 ms at 16 kHz), offline speech segments, and streaming start / end events. The recurrent state
// travels with the results, so one manager may serve several streams. Every public operation holds the
// manager's lock, so calls run one at a time.
#pragma once

#include "Solvane/Shared/ANEMemoryOptimizer.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"
#include "Solvane/VAD/VadConfig.hpp"
#include "Solvane/VAD/VadError.hpp"
#include "Solvane/VAD/VadSegment.hpp"
#include "Solvane/VAD/VadSegmentationConfig.hpp"
#include "Solvane/VAD/VadState.hpp"
#include "Solvane/VAD/VadStream.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace avf {
class AVAudioPCMBuffer;
}
namespace coreml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
} // namespace coreml

namespace solvane {

class VadManager final {
  public:
    static constexpr std::int64_t chunkSize = 4096;
    static constexpr std::int64_t sampleRate = 16000;

    // A speech range in samples, end exclusive.
    using SampleRange = std::pair<std::int64_t, std::int64_t>;

    // Loads the voice model from <applicationSupport>/Solvane/Models (or <modelDirectory>/Models), fetching
    // it from the model hub when missing. Errors of the catalogue and download propagate (after the hub's one
    // purge and reload of a broken cache); VadError::modelLoadingFailed when the load returns no voice model.
    static std::unique_ptr<VadManager> load(const VadConfig& config = VadConfig::defaultConfig(),
                                            const ProgressHandler& progressHandler = {},
                                            const std::stop_token& stop = {});
    static std::unique_ptr<VadManager> load(const VadConfig& config,
                                            const std::filesystem::path& modelDirectory,
                                            const ProgressHandler& progressHandler = {},
                                            const std::stop_token& stop = {});

    // Takes an already loaded model; never touches the disk or the network. A null model leaves the manager
    // unavailable (every chunk then throws VadError::notInitialized).
    VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel);
    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const;
    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }

    // One result per 4,096 samples of 16 kHz mono audio (the last chunk padded), the state carried along.
    // Files and buffers go through the audio converter first; its errors pass through unchanged.
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const avf::AVAudioPCMBuffer& buffer);
    std::vector<VadResult> process(std::span<const float> samples);

    // One chunk: cut or padded (with its own last sample) to 4,096 samples, scored after the state's context.
    VadResult processChunk(std::span<const float> chunk,
                           const std::optional<VadState>& inputState = std::nullopt);

    // Speech segments of 16 kHz mono samples, or of chunk results already computed for `totalSamples`
    // samples.
    std::vector<VadSegment>
    segmentSpeech(std::span<const float> samples,
                  const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    std::vector<VadSegment>
    segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                  const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    // The samples of each segment, copied.
    std::vector<std::vector<float>>
    segmentSpeechAudio(std::span<const float> samples,
                       const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // Scores one chunk of a stream and reports at most one boundary. Errors of the chunk propagate; the
    // caller's state stays valid, since the new one is returned only on success. Event times, when asked for,
    // are rounded to `timeResolution` decimal digits (halves away from zero).
    VadStreamResult
    processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                          bool returnSeconds = false, int timeResolution = 1);
    // The end of a stream: a speech region still open closes at the last sample received, as the offline
    // segmentation closes it at the end of the audio. None when no region is open.
    static std::optional<VadStreamEvent> finishStream(const VadStreamState& state, bool returnSeconds = false,
                                                      int timeResolution = 1);

    // The output array the names lead to: an exact name first (in list order), then, for each name in order,
    // the first feature (in featureNames() order) whose lower-cased name contains it. Null when nothing
    // matches.
    static std::shared_ptr<coreml::MLMultiArray>
    featureValue(const coreml::MLFeatureProvider& provider,
                 const std::vector<std::string>& matchingSubstrings);

    // Hysteresis over chunk probabilities (chunk i starting at i x 4,096): padded speech ranges within
    // [0, audioLengthSamples], sorted and not overlapping. `threshold` is the entry threshold.
    static std::vector<SampleRange> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                             std::int64_t audioLengthSamples, float threshold,
                                                             const VadSegmentationConfig& config);

  private:
    struct ModelOutputs {
        float probability;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };

    VadManager(VadConfig config, std::nullptr_t, std::nullptr_t); // for the loaders: no model, nothing logged
    void logLoaded(std::chrono::steady_clock::time_point started) const;
    void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                          const ProgressHandler& progressHandler, const std::stop_token& stop);
    // The parts below expect the lock to be held.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);
    VadResult processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& inputState);
    ModelOutputs processUnifiedModel(std::span<const float> chunk, const VadState& inputState);
    ModelOutputs runModel(std::span<const float> chunk, const VadState& inputState);
    std::vector<VadSegment> segmentResults(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                           const VadSegmentationConfig& config) const;

    mutable std::mutex mutex_;
    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<coreml::MLModel> vadModel_;
};

} // namespace solvane
