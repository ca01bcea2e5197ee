/*
 * Turns frame-major speaker probabilities into per-slot speech segments using onset/offset
 * hysteresis, padding, a minimum length and gap merging, and files them in DiarizerSpeaker
 * objects. Each chunk goes through updateSegments twice. The finalized frames advance a saved
 * SegmentScratch per slot and the frame cursor, and the tentative frames then run on copies so the
 * next chunk can redo them. Public members take lock_ and call _addChunkUnlocked and its siblings,
 * which expect it held and take each speaker's lock beneath it. finalize folds tentative work into
 * the finalized state, reset clears it, and rebuild replays whole arrays from frame 0.
 */
#include "Solvane/Diarizer/DiarizerTimeline.hpp"

#include "Solvane/Diarizer/DiarizerTimelineError.hpp"

#include <cmath>

namespace solvane {

// One saved scratch per slot; a timeline whose numSpeakers is zero or negative gets none and so
// keeps no frames.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(std::move(config)), scratches_(slotCount()) {}

DiarizerTimeline::DiarizerTimeline(const std::vector<float>& finalizedPredictions,
                                   const std::vector<float>& tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    std::lock_guard guard(lock_);
    _rebuildUnlocked(finalizedPredictions, tentativePredictions, false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(allPredictions, {}, std::move(config), isComplete) {}

std::size_t DiarizerTimeline::slotCount() const {
    return config_.numSpeakers > 0 ? static_cast<std::size_t>(config_.numSpeakers) : 0;
}

// A timeline without slots holds no frames rather than dividing by zero.
std::int64_t DiarizerTimeline::framesIn(std::size_t valueCount) const {
    // Remainders are dropped: 7 values with 3 slots count as 2 frames. The add and rebuild paths
    // throw on such counts before anything changes.
    return config_.numSpeakers > 0 ? static_cast<std::int64_t>(valueCount) / config_.numSpeakers : 0;
}

// Copies the map under the lock; the speaker objects inside are shared with the timeline, so later
// updates show through them.
DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    return speakers_;
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentativePredictions_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    // The cursor counts every finalized frame, including those trimmed from finalizedPredictions_,
    // so it can exceed the stored rows.
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    return framesIn(tentativePredictions_.size());
}

std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_ + framesIn(tentativePredictions_.size());
}

bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    for (const auto& [slot, speaker] : speakers_)
        if (speaker->hasSegments()) return true;
    return false;
}

float DiarizerTimeline::finalizedDuration() const {
    // Takes the lock through numFinalizedFrames, so this and the other duration getters must not
    // be called while lock_ is held.
    return static_cast<float>(numFinalizedFrames()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::tentativeDuration() const {
    return static_cast<float>(numTentativeFrames()) * config_.frameDurationSeconds;
}

float DiarizerTimeline::duration() const {
    return static_cast<float>(numFrames()) * config_.frameDurationSeconds;
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    std::lock_guard guard(lock_);
    return _addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    std::lock_guard guard(lock_);
    const std::int64_t finalizedFrames = framesIn(finalizedPredictions.size());
    const std::int64_t tentativeFrames = framesIn(tentativePredictions.size());
    return _addChunkUnlocked(DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions),
                                                 finalizedFrames, std::move(tentativePredictions),
                                                 tentativeFrames));
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    _finalizeUnlocked();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    _resetUnlocked(keepingSpeakers);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(const std::vector<float>& finalizedPredictions,
                                                 const std::vector<float>& tentativePredictions,
                                                 bool keepingSpeakers, bool isComplete) {
    std::lock_guard guard(lock_);
    return _rebuildUnlocked(finalizedPredictions, tentativePredictions, keepingSpeakers, isComplete);
}

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    const std::int64_t n = config_.numSpeakers;
    const auto stored = static_cast<std::int64_t>(finalizedPredictions_.size());
    // Stored rows end at the cursor. With 2 slots, cursor 10 and 6 stored values (frames 7 to 9),
    // frame 8 maps to row 2, while frame 10 or frame 6 gives NaN.
    const std::int64_t row = stored + (frame - finalizedCursorFrame_) * n;
    if (row < 0 || row >= stored || speaker < 0 || speaker >= n) return std::nanf("");
    return finalizedPredictions_[static_cast<std::size_t>(row + speaker)];
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t row = (frame - finalizedCursorFrame_) * n;
    if (row < 0 || row >= static_cast<std::int64_t>(tentativePredictions_.size()) || speaker < 0 ||
        speaker >= n)
        return std::nanf("");
    return tentativePredictions_[static_cast<std::size_t>(row + speaker)];
}

void DiarizerTimeline::verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const {
    const std::int64_t n = config_.numSpeakers;
    const auto aligned = [n](std::size_t count) {
        // With no slots only empty arrays pass. With 3 slots, 7 values fail because 7 % 3 = 1.
        return n > 0 ? static_cast<std::int64_t>(count) % n == 0 : count == 0;
    };
    if (!aligned(finalized))
        throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<std::int64_t>(finalized), n);
    if (!aligned(tentative))
        throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<std::int64_t>(tentative), n);
}

DiarizerTimelineUpdate DiarizerTimeline::_addChunkUnlocked(const DiarizerChunkResult& chunk) {
    // Checked before any change, so a misaligned chunk throws and leaves the timeline as it was.
    verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    // A maxStoredFrames of zero stores no finalized predictions; an unset one stores them all, and
    // trimPredictions then does nothing.
    if (config_.maxStoredFrames != 0) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    // Tentative state is rebuilt each chunk. The old tentative predictions are replaced, and each
    // speaker's tentative list is emptied (keeping capacity) before the tentative pass refills it.
    tentativePredictions_ = chunk.tentativePredictions;
    for (auto& [slot, speaker] : speakers_)
        speaker->clearTentative(true);

    DiarizerTimelineUpdate update;
    // The finalized pass must run before the cursor moves, since updateSegments numbers frames
    // from the cursor; after the move, the tentative frames start right after the finalized ones.
    updateSegments(chunk.finalizedPredictions, true, update.finalizedSegments, update.tentativeSegments);
    finalizedCursorFrame_ += chunk.finalizedFrameCount;
    updateSegments(chunk.tentativePredictions, false, update.finalizedSegments, update.tentativeSegments);
    update.chunkResult = chunk;
    return update;
}

void DiarizerTimeline::_finalizeUnlocked() {
    // Tentative frames become finalized in place: predictions, cursor and every speaker's segments
    // all move over together.
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    finalizedCursorFrame_ += framesIn(tentativePredictions_.size());
    tentativePredictions_.clear();
    for (auto& [slot, speaker] : speakers_)
        speaker->finalize();
    trimPredictions();
    // The open runs and pending segments now sit in the finalized lists; a later chunk that closed them
    // would emit the same speech again, so every slot starts afresh.
    scratches_.assign(slotCount(), SegmentScratch{});
}

void DiarizerTimeline::_resetUnlocked(bool keepingSpeakers) {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(slotCount(), SegmentScratch{});
    // Speakers kept this way stay the same objects, with their identifiers, names and slots, only
    // emptied of segments. Otherwise the map is dropped, and callers' pointers to the old speakers
    // no longer receive updates.
    if (keepingSpeakers) {
        for (auto& [slot, speaker] : speakers_)
            speaker->reset();
    } else {
        speakers_.clear();
    }
}

DiarizerTimelineUpdate DiarizerTimeline::_rebuildUnlocked(const std::vector<float>& finalizedPredictions,
                                                          const std::vector<float>& tentativePredictions,
                                                          bool keepingSpeakers, bool isComplete) {
    // Verified before the reset, so a throw keeps the old timeline intact.
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    _resetUnlocked(keepingSpeakers);
    finalizedPredictions_ = finalizedPredictions;
    tentativePredictions_ = tentativePredictions;

    DiarizerTimelineUpdate update;
    // The reset put the cursor at 0, so the finalized frames are numbered from 0 and the tentative
    // ones follow them.
    updateSegments(finalizedPredictions, true, update.finalizedSegments, update.tentativeSegments);
    finalizedCursorFrame_ = framesIn(finalizedPredictions.size());
    updateSegments(tentativePredictions, false, update.finalizedSegments, update.tentativeSegments);
    // The update is built before finalizing, so even with isComplete its trailing segments are
    // listed as tentative, while stored speakers hold them in their finalized lists.
    if (isComplete)
        _finalizeUnlocked();
    else
        trimPredictions();
    update.chunkResult = DiarizerChunkResult(0, finalizedPredictions, framesIn(finalizedPredictions.size()),
                                             tentativePredictions, framesIn(tentativePredictions.size()));
    return update;
}

void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    // Keeps the newest frames only: maxStoredFrames 100 with 4 slots keeps 400 values, so 520
    // stored values lose the first 120.
    const auto keep = static_cast<std::size_t>(*config_.maxStoredFrames * config_.numSpeakers);
    if (finalizedPredictions_.size() > keep)
        finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                    finalizedPredictions_.end() - static_cast<std::ptrdiff_t>(keep));
}

// One pass over frames that start at the cursor. The finalized pass advances the saved state and emits
// only what no later frame can change; the tentative pass works on copies and emits everything still open.
void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, bool isFinalized,
                                      std::vector<DiarizerSegment>& finalizedOut,
                                      std::vector<DiarizerSegment>& tentativeOut) {
    const std::int64_t frames = framesIn(predictions.size());
    // An empty finalized pass is skipped, but the tentative pass runs even on zero frames, so a
    // pending segment and an open run still appear as tentative.
    if (isFinalized && frames == 0) return;
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t cursor = finalizedCursorFrame_;
    const std::int64_t chunkEnd = cursor + frames;
    const std::int64_t pads = config_.onsetPadFrames + config_.offsetPadFrames;
    // minOn is in padded frames. The test runEnd >= runStart + minOn holds exactly when the
    // unpadded run lasts at least minFramesOn frames; for example, pads of 1 and 2 with
    // minFramesOn 4 give minOn 7.
    const std::int64_t minOn = pads + config_.minFramesOn;
    const float onset = config_.onsetThreshold;
    const float offset = config_.offsetThreshold;
    auto& out = isFinalized ? finalizedOut : tentativeOut;

    for (std::int64_t s = 0; s < n; ++s) {
        // A copy: the finalized pass writes it back at the end, and the tentative pass discards it
        // so the next chunk starts from the finalized state.
        SegmentScratch scratch = scratches_[static_cast<std::size_t>(s)];
        for (std::int64_t i = 0; i < frames; ++i) {
            const std::int64_t f = cursor + i;
            const float p = predictions[static_cast<std::size_t>(i * n + s)];
            if (scratch.speaking) {
                // Hysteresis: a run opens only above onsetThreshold and stays open while p is at
                // least offsetThreshold.
                if (p >= offset) {
                    scratch.unmergedActivitySum += evaluateActivity(config_.activityType, p);
                    scratch.unmergedActiveFrameCount += 1;
                    continue;
                }
                scratch.speaking = false;
                const std::int64_t runEnd = f + config_.offsetPadFrames;
                // A run that is long enough is committed: the pending segment now ends at the
                // padded end and takes in the run's activity.
                if (runEnd >= scratch.unmergedStartFrame + minOn) {
                    scratch.endFrame = runEnd;
                    scratch.activitySum += scratch.unmergedActivitySum;
                    scratch.activeFrameCount += scratch.unmergedActiveFrameCount;
                    scratch.hasSegment = true;
                } else {
                    // Too short: a reopened segment falls back to its earlier end and sums.
                    scratch.hasSegment = scratch.endFrame >= scratch.startFrame + minOn;
                    if (!scratch.hasSegment) {
                        scratch.activitySum = 0.0f;
                        scratch.activeFrameCount = 0;
                    }
                }
                continue;
            }
            // A NaN probability never opens a run, since the negated comparison is true for it.
            if (!(p > onset)) continue;
            // Near the timeline start the padded start can be negative: frame 0 with an onset pad
            // of 2 starts at -2.
            const std::int64_t runStart = f - config_.onsetPadFrames;
            // Merging compares padded frames: a pending end of 50 with minFramesOff 3 absorbs a
            // run whose padded start is 53 or earlier.
            if (scratch.hasSegment && scratch.endFrame + config_.minFramesOff >= runStart) {
                // Close enough to the pending segment to merge with it.
                scratch.hasSegment = false;
            } else {
                if (scratch.hasSegment) {
                    emit(s, scratch.startFrame, scratch.endFrame, scratch.activitySum,
                         scratch.activeFrameCount, isFinalized, out);
                    scratch.hasSegment = false;
                }
                scratch.startFrame = runStart;
                scratch.activitySum = 0.0f;
                scratch.activeFrameCount = 0;
            }
            scratch.speaking = true;
            scratch.unmergedStartFrame = runStart;
            scratch.unmergedActivitySum = evaluateActivity(config_.activityType, p);
            scratch.unmergedActiveFrameCount = 1;
        }

        if (isFinalized) {
            // Emits only when no run starting at chunkEnd or later could merge with the segment:
            // with chunkEnd 100, minFramesOff 5 and pads 3, endFrame must be below 92.
            if (scratch.hasSegment && scratch.endFrame < chunkEnd - config_.minFramesOff - pads) {
                emit(s, scratch.startFrame, scratch.endFrame, scratch.activitySum, scratch.activeFrameCount,
                     true, out);
                scratch.hasSegment = false;
                scratch.activitySum = 0.0f;
                scratch.activeFrameCount = 0;
            }
            scratches_[static_cast<std::size_t>(s)] = scratch;
            continue;
        }
        // A pending segment is emitted as it stands; an open run is treated below as if it stopped
        // at the chunk end.
        if (scratch.hasSegment)
            emit(s, scratch.startFrame, scratch.endFrame, scratch.activitySum, scratch.activeFrameCount,
                 false, out);
        if (scratch.speaking) {
            const std::int64_t trailingEnd = chunkEnd + config_.offsetPadFrames;
            // The segment would be too short even with the padded trailing end, so nothing is
            // emitted for it yet.
            if (trailingEnd < scratch.startFrame + minOn) continue;
            // A run long enough on its own extends the segment to the trailing end; otherwise only
            // a reopened segment's earlier extent is shown.
            if (trailingEnd >= scratch.unmergedStartFrame + minOn)
                emit(s, scratch.startFrame, trailingEnd, scratch.activitySum + scratch.unmergedActivitySum,
                     scratch.activeFrameCount + scratch.unmergedActiveFrameCount, false, out);
            else
                emit(s, scratch.startFrame, scratch.endFrame, scratch.activitySum, scratch.activeFrameCount,
                     false, out);
        }
    }
}

void DiarizerTimeline::emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame,
                            float activitySum, std::int64_t activeFrameCount, bool isFinalized,
                            std::vector<DiarizerSegment>& out) {
    // Mean over the counted frames: a sum of 2.4 over 3 frames gives 0.8, and no counted frames
    // gives 0.
    const float activity = activeFrameCount >= 1 ? activitySum / static_cast<float>(activeFrameCount) : 0.0f;
    DiarizerSegment segment(slot, startFrame, endFrame, isFinalized, config_.frameDurationSeconds, activity);
    // With storeSegments off, segments reach only the update, and no speaker is created or
    // changed.
    if (config_.storeSegments) {
        auto& speaker = speakers_[slot];
        // Each slot's speaker is created on its first emitted segment, with a fresh identifier and
        // no name.
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(foundation::UUID(), slot);
        speaker->append(segment);
    }
    out.push_back(std::move(segment));
}

} // namespace solvane
