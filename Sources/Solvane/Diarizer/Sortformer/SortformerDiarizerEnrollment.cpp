// Speaker enrolment of the streaming Sortformer diarizer: the recording runs through the normal chunk loop,
// so its frames enter the speaker cache and FIFO as live audio would; the slot it was attributed to gets the
// name, and everything else the recording produced is cleared while the speaker cache stays.
#include "Solvane/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Solvane/Diarizer/Sortformer/SortformerError.hpp"

#include <cstdio>
#include <map>
#include <set>

namespace solvane {

namespace {

// Formats value with exactly `decimals` digits after the point through printf's %.*f, so
// fixed(1.04, 2) gives "1.04"; text longer than 63 characters is cut by the buffer.
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// The speaker phrase of the log lines: "named 'A'" for a name, "(no name)" without one.
std::string namePart(const std::optional<std::string>& name) {
    return name ? "named '" + *name + "'" : "(no name)";
}

} // namespace

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName,
                                                                   const std::stop_token& stop) {
    // An empty clip is refused before normalization; the failure text is still written under the
    // lock, because lastEnrollmentFailure() reads it under the same lock.
    if (audio.empty()) {
        logger_.warning("Failed to enroll speaker " + namePart(named) + " because no speech detected");
        std::lock_guard lock(lock_);
        lastEnrollmentFailure_ = "no speech detected (the recording is empty)";
        return nullptr;
    }
    // Normalization runs before the lock is taken, so other callers are not held up while it
    // works.
    const std::vector<float> samples = normalized(audio, sourceSampleRate);
    std::lock_guard lock(lock_);
    // Cleared first so that a successful enrolment leaves it empty; each path below that returns
    // none sets it again.
    lastEnrollmentFailure_.clear();
    return enrollLocked(samples, named, overwritingAssignedSpeakerName, stop);
}

std::string SortformerDiarizer::lastEnrollmentFailure() const {
    std::lock_guard lock(lock_);
    return lastEnrollmentFailure_;
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollLocked(const std::vector<float>& samples,
                                                                  const std::optional<std::string>& named,
                                                                  bool overwritingAssignedSpeakerName,
                                                                  const std::stop_token& stop) {
    // Thrown with the failure text already cleared and nothing of the stream touched yet.
    if (!_models) throw SortformerError::notInitialized();
    if (_timeline->hasSegments())
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    // Whatever speakers the timeline still lists after this reset make up `known`, the set that
    // clear() keeps.
    _timeline->reset(true);
    std::set<std::int64_t> known;
    for (const auto& [index, speaker] : _timeline->speakers())
        known.insert(index);

    // The recording starts a stream of its own; it does not count as received audio.
    clearStreamBuffersLocked();
    // The whole clip goes in as one piece and is turned into features at once; no Transaction is
    // passed here or to the chunk loop.
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    extendFeaturesLocked(featureTargetLocked(), nullptr);

    // Clears what the recording produced, keeping the speaker cache and the speakers in `known`.
    const auto clear = [&] {
        _timeline->reset([&](const DiarizerSpeaker& speaker) { return known.contains(speaker.index()); });
        _numFramesProcessed = 0;
        clearStreamBuffersLocked();
    };

    std::map<std::int64_t, std::int64_t> speech;
    std::optional<DiarizerTimelineUpdate> last;
    // Runs every chunk the clip fills together with its right context, and sums each speaker's
    // finalized speech in frames; a segment from frame 12 to 30 adds 18.
    while (auto result = makeStreamingChunkLocked(stop, nullptr)) {
        _numFramesProcessed += result->finalizedFrameCount;
        last = _timeline->addChunk(*result);
        for (const DiarizerSegment& segment : last->finalizedSegments)
            speech[segment.speakerIndex] += segment.endFrame - segment.startFrame;
    }
    // No chunk ran. The minimum is one chunk core plus its right context in seconds: with, say,
    // subsamplingFactor 8, melStride 160, 16000 Hz, chunkLen 6 and right context 7 it is 8 * 160 /
    // 16000 * 13 = 1.04 s.
    if (!last) {
        const float seconds = static_cast<float>(config_.subsamplingFactor) *
                              static_cast<float>(config_.melStride) / static_cast<float>(config_.sampleRate) *
                              static_cast<float>(config_.chunkLen + config_.chunkRightContext);
        lastEnrollmentFailure_ = "not enough audio: at least " + fixed(seconds, 2) + " s of speech is needed";
        logger_.warning("Failed to enroll speaker " + namePart(named) +
                        ": not enough audio was provided. Please provide at least " + fixed(seconds, 2) +
                        " seconds of speech.");
        // Left buffered, the clip would be diarized as the start of the next stream.
        clear();
        return nullptr;
    }
    // Only the last update's tentative segments are added, the frames not yet finalized when the
    // clip ran out.
    for (const DiarizerSegment& segment : last->tentativeSegments)
        speech[segment.speakerIndex] += segment.endFrame - segment.startFrame;

    // The most speech wins; on a tie the lowest slot.
    std::optional<std::int64_t> best;
    // Speech {0: 40, 2: 40, 3: 10} picks slot 0: the map runs in ascending order and only a
    // strictly larger total replaces the pick.
    for (const auto& [index, frames] : speech)
        if (!best || frames > speech[*best]) best = index;

    std::shared_ptr<DiarizerSpeaker> enrolled;
    // No segments at all leave best empty; only zero-length segments leave it at 0 frames.
    if (!best || speech[*best] <= 0) {
        lastEnrollmentFailure_ = "no speech detected";
        logger_.warning("Failed to enroll speaker " + namePart(named) + " because no speech detected");
    } else {
        const std::int64_t slot = *best;
        const auto speakers = _timeline->speakers();
        const auto existing = speakers.find(slot);
        const auto existingName =
            existing != speakers.end() ? existing->second->name() : std::optional<std::string>();
        // A slot that already carries a name is renamed only when the caller allows it; a refusal
        // still clears the clip's frames.
        if (existingName) {
            if (!overwritingAssignedSpeakerName) {
                lastEnrollmentFailure_ = "the voice matched speaker '" + *existingName + "' (slot " +
                                         std::to_string(slot) + "), who is already enrolled";
                logger_.warning("Failed to enroll speaker " + namePart(named) +
                                ": diarizer matched existing speaker '" + *existingName + "' at index " +
                                std::to_string(slot) + " and overwritingAssignedSpeakerName=false");
                clear();
                return nullptr;
            }
            logger_.warning("Newly-enrolled speaker " + namePart(named) +
                            " will overwrite the old one named " + *existingName + " at index " +
                            std::to_string(slot));
        }
        // Adding the slot to `known` lets the named speaker survive the clear below; after a
        // failed upsert the slot is cleared with the rest.
        enrolled = _timeline->upsertSpeaker(named, slot);
        if (enrolled) known.insert(slot);
        else lastEnrollmentFailure_ = "no speaker slot could be named";
    }
    // Runs on every path that reached a chunk, so the clip's timeline entries, frame count and
    // buffers never carry into the next stream; the logged cache and FIFO lengths show what the
    // clip left in _state.
    clear();
    logger_.info("Enrolled speaker " + namePart(named) + " with " + std::to_string(samples.size()) +
                 " samples (" +
                 fixed(static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate), 1) +
                 "s), spkcache=" + std::to_string(_state.spkcacheLength) +
                 ", fifo=" + std::to_string(_state.fifoLength));
    return enrolled;
}

} // namespace solvane
