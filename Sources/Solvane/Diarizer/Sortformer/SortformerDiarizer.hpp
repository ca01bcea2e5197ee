// The streaming Sortformer diarizer: 16 kHz audio in pieces of any size becomes log-mel frames on one
// continuous grid, cut into chunks with left and right context; each chunk runs the model together with the
// speaker cache and FIFO of earlier frames, and the per-frame speaker probabilities feed one timeline. Also
// diarizes whole recordings, finalizes streams and enrols named speakers.
//
// One mutex guards every field and every operation, model runs included (the timeline's own lock is taken
// inside it). A failing process(), process(samples) or finalizeSession() leaves the stream exactly as it was
// before the call, so a retry continues where the call began.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Diarizer/Diarizer.hpp"
#include "Solvane/Diarizer/DiarizerTimelineConfig.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerModels.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace solvane {

class SortformerDiarizer : public Diarizer {
  public:
    explicit SortformerDiarizer(
        const SortformerConfig& config = SortformerConfig::default_,
        const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault());
    SortformerDiarizer(const SortformerDiarizer&) = delete;
    SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

    // Loads the model outside the lock and installs it with a fresh stream; load errors change nothing.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
    void initialize(SortformerModels models);

    const SortformerConfig& config() const { return config_; }
    SortformerStreamingState state() const;
    // The error logged when the installed model was exported for another geometry than the configuration's
    // (the diarizer still runs it, wrongly); none when they agree or the model states no geometry.
    std::optional<std::string> configurationMismatch() const;

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override {
        return 1.0 / static_cast<double>(config_.frameDurationSeconds());
    }
    std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;

    // 16 kHz samples. Buffers audio and features even without models.
    void addAudio(std::span<const float> samples);
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;

    std::optional<DiarizerTimelineUpdate> process() override { return process(std::stop_token{}); }
    std::optional<DiarizerTimelineUpdate> process(const std::stop_token& stop);
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override {
        return process(samples, sourceSampleRate, std::stop_token{});
    }
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate,
                                                  const std::stop_token& stop);

    // Runs the chunks the buffered audio still allows with the end of the stream padded as a whole
    // recording is, then makes the last tentative frames final and finalizes the timeline. Audio that
    // fills no whole chunk with its right context is not diarized. None when already finalized.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override { return finalizeSession({}); }
    std::optional<DiarizerTimelineUpdate> finalizeSession(const std::stop_token& stop);

    // An absent keepingEnrolledSpeakers keeps the enrolled cache and speakers only when nothing was
    // streamed since the last reset or enrolment.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override {
        return processComplete(samples, sourceSampleRate, keepingEnrolledSpeakers, finalizeOnCompletion,
                               std::move(progressCallback), {});
    }
    std::shared_ptr<DiarizerTimeline>
    processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                    ProgressCallback progressCallback, const std::stop_token& stop);
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override {
        return processComplete(audioFileURL, keepingEnrolledSpeakers, finalizeOnCompletion,
                               std::move(progressCallback), {});
    }
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback,
                                                      const std::stop_token& stop);

    void reset() override;
    void cleanup() override;

    // Runs a short recording of one voice through the stream so that it enters the speaker cache, names
    // the slot it lands in and clears everything else the recording produced. None when no slot could be
    // assigned (no speech, too little audio, or a named slot that may not be overwritten).
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override {
        return enrollSpeaker(audio, sourceSampleRate, std::move(named), overwritingAssignedSpeakerName, {});
    }
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName,
                                                   const std::stop_token& stop);
    // Why the last enrolment gave none, in words ("no speech detected", "it matched speaker 'A' ..."); empty
    // after one that succeeded.
    std::string lastEnrollmentFailure() const;

  protected:
    // One model step, called with the lock held. Overridable so that callers can watch or script steps.
    virtual SortformerModels::MainModelOutput runModel(const SortformerModels& models,
                                                       std::span<const float> chunk, std::int64_t chunkLength,
                                                       const SortformerStreamingState& state);

  private:
    struct StreamCopy;
    class Transaction;

    std::vector<float> normalized(std::span<const float> samples,
                                  std::optional<double> sourceSampleRate) const;
    std::optional<std::string> checkConfiguration(const SortformerModels& models) const;
    void installLocked(SortformerModels models);
    void resetBuffersLocked(bool keepingSpeakers);
    void clearStreamBuffersLocked();
    void appendAudioLocked(std::span<const float> samples);
    std::int64_t featureTargetLocked() const;
    void extendFeaturesLocked(std::int64_t targetFrames, Transaction* transaction);
    void computeFramesLocked(std::int64_t count);
    void drainFeaturesLocked();
    bool chunkReadyLocked() const;
    std::vector<float> nextChunkFeaturesLocked(std::int64_t& length);
    std::optional<DiarizerChunkResult> makeStreamingChunkLocked(const std::stop_token& stop,
                                                                Transaction* transaction);
    std::optional<DiarizerTimelineUpdate> processLocked(const std::stop_token& stop,
                                                        Transaction& transaction);
    std::shared_ptr<DiarizerSpeaker> enrollLocked(const std::vector<float>& samples,
                                                  const std::optional<std::string>& named,
                                                  bool overwritingAssignedSpeakerName,
                                                  const std::stop_token& stop);
    std::shared_ptr<DiarizerTimeline> processCompleteLocked(const std::vector<float>& samples,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback,
                                                            const std::stop_token& stop);

    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> _timeline;
    SortformerStreamingState _state;
    std::int64_t _numFramesProcessed = 0;
    std::int64_t _realSamplesReceived = 0;
    bool _finalized = false;
    std::optional<std::string> configurationMismatch_;
    std::string lastEnrollmentFailure_;
    const SortformerConfig config_;
    AppLogger logger_;
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> _models;
    AudioMelSpectrogram melSpectrogram_;
    // Samples from the first window start of the next mel frame on; at the start of a stream it begins
    // with the half-transform of zero padding that a whole recording gets.
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0.0f; // the raw sample before audioBuffer_, for the pre-emphasis
    std::int64_t melFramesComputed_ = 0;
    std::vector<float> featureBuffer_; // frame-major, melFeatures values per frame
    std::int64_t startFeat_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
};

} // namespace solvane
