// The streaming diarizer on the LS-EEND model: audio in pieces of any length and rate becomes feature chunks
// (LSEENDFeatureProvider), each chunk runs the recurrent model once (LSEENDModel) and every output frame
// goes to the timeline as final. The first conv-delay output frames of a stream are the model's warm-up and
// are dropped, so output frame convDelay + k is timeline frame k. Also diarizes whole recordings, finalizes
// streams and enrols named speakers; a failed enrolment puts provider, model state and timeline back.
//
// Holds no lock of its own: the model, the provider and the timeline each lock themselves, but a sequence
// such as an enrolment is not atomic, so one diarizer must not be called from two threads at once. The
// timeline may be read from any thread, also while initialize(model) replaces it.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Diarizer/Diarizer.hpp"
#include "Solvane/Diarizer/DiarizerTimelineConfig.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace solvane {

class LSEENDDiarizer : public Diarizer {
  public:
    // No model yet; the timeline has one slot of 0.1 s frames unless a configuration is given.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // The timeline takes the model's slot count and frame duration, whatever the configuration says.
    explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                            std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    LSEENDDiarizer(const LSEENDDiarizer&) = delete;
    LSEENDDiarizer& operator=(const LSEENDDiarizer&) = delete;

    // A new stream and a new timeline for the model (enrolled speakers are gone). An error changes nothing.
    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
                    const ProgressHandler& progressHandler = {});

    bool isAvailable() const override { return isAvailable_; }
    std::int64_t numFramesProcessed() const override { return timeline()->numFinalizedFrames(); }
    std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_.load(); }
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline) { timeline_.store(std::move(timeline)); }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
    const std::shared_ptr<LSEENDModel>& model() const { return model_; }
    // The provider of the current stream; null without a model.
    LSEENDFeatureProvider* session() const { return session_.get(); }
    std::int64_t framesFedToModel() const { return framesFedToModel_; }

    // An empty piece does nothing, also without a model.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // Appends the silence that lets the last frames out of the model, runs what is ready and finalizes the
    // timeline; none when already finalized.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;

    void reset() override;
    // Releases the model and the stream; the timeline stays as it is.
    void cleanup() override;

    // Finishes the audio already received, runs the recording through the stream and names the slot that
    // scored most (activity x length), an unnamed slot before a taken one. None when no slot can be named;
    // then, and when an error passes through, everything is as before the call.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    // Why the last enrolment gave none, in words; empty after one that succeeded.
    const std::string& lastEnrollmentFailure() const { return lastEnrollmentFailure_; }

  private:
    std::optional<DiarizerTimelineUpdate> flush(bool recordFrames, const ProgressCallback& progressCallback);
    void flush(bool recordFrames, bool finalizeOnCompletion, const ProgressCallback& progressCallback);
    void resetForCompleteProcessing(std::optional<bool> keepingEnrolledSpeakers);
    void attach(std::shared_ptr<LSEENDModel> model, std::unique_ptr<LSEENDFeatureProvider> session);

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::atomic<std::shared_ptr<DiarizerTimeline>> timeline_;
    DiarizerTimelineConfig timelineConfig_;
    bool isAvailable_ = false;
    std::optional<std::int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<std::int64_t> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    std::string lastEnrollmentFailure_;
    bool finalized_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

} // namespace solvane
