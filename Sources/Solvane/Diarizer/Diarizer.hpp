// The common interface of the streaming end-to-end diarizers: feed audio in pieces or whole, read the
// diarization from the timeline and each step's update, enrol named speakers, and end, reset or release a
// session without knowing which model family runs underneath.
#pragma once

#include "Solvane/Diarizer/DiarizerSpeaker.hpp"
#include "Solvane/Diarizer/DiarizerTimeline.hpp"
#include "Solvane/Diarizer/DiarizerTimelineUpdate.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace solvane {

class Diarizer {
  public:
    // Samples processed so far, samples in total, model steps done.
    using ProgressCallback =
        std::function<void(std::int64_t processed, std::int64_t total, std::int64_t steps)>;

    virtual ~Diarizer() = default;

    virtual bool isAvailable() const = 0;
    // Model frames finalized into the timeline since the last reset.
    virtual std::int64_t numFramesProcessed() const = 0;
    // What the loaded model works with; none where the diarizer only learns it from its model.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    // The one timeline this diarizer feeds; callers may read it and manage its slots at any time.
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Mono samples; a source rate other than the target rate is converted. Runs no model.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs every model step that enough audio is buffered for, as one timeline step; none when no step
    // was ready (the timeline is then untouched).
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // One whole recording from a clean state. An absent keepingEnrolledSpeakers keeps the speakers only
    // when the current session has produced nothing yet.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              ProgressCallback progressCallback) = 0;
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              ProgressCallback progressCallback) = 0;
    // A new session: buffered audio, streaming state, frame count and the timeline's speakers are cleared;
    // the models stay loaded.
    virtual void reset() = 0;
    // Releases the models and the streaming state.
    virtual void cleanup() = 0;
    // Names the slot the voice of a short recording takes; none when no slot can be assigned.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> named,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Processes what is still buffered, finalizes the timeline and returns that last step's update, or none
    // when nothing was left.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

} // namespace solvane
