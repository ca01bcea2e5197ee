// Turns frame-wise speaker probabilities into speaker segments. Each step brings finalized frames, which
// run an onset/offset state machine per slot whose state is kept, and tentative frames, which run on a copy
// and are replaced by the next step. Segments are filed under one DiarizerSpeaker per slot. Shared by the
// diarizer that feeds it and the callers that read it; every public operation holds the timeline's lock
// and takes a speaker's lock only inside it (order: timeline, then speaker).
#pragma once

#include "Solvane/Diarizer/DiarizerChunkResult.hpp"
#include "Solvane/Diarizer/DiarizerSegment.hpp"
#include "Solvane/Diarizer/DiarizerSpeaker.hpp"
#include "Solvane/Diarizer/DiarizerTimelineConfig.hpp"
#include "Solvane/Diarizer/DiarizerTimelineUpdate.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace solvane {

class DiarizerTimeline {
    // State of one slot's state machine after the last finalized frame.
    struct SegmentScratch {
        static constexpr std::int64_t unset = std::numeric_limits<std::int64_t>::min();
        bool speaking = false;
        // A closed segment that may still merge with the next run.
        bool hasSegment = false;
        std::int64_t startFrame = unset;
        std::int64_t endFrame = unset;
        float activitySum = 0.0f;
        std::int64_t activeFrameCount = 0;
        std::int64_t unmergedStartFrame = unset;
        float unmergedActivitySum = 0.0f;
        std::int64_t unmergedActiveFrameCount = 0;

        friend bool operator==(const SegmentScratch&, const SegmentScratch&) = default;
    };

  public:
    using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

    // The whole timeline as values: later changes to the timeline or its speakers leave it as it is.
    struct Snapshot {
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;

        friend bool operator==(const Snapshot&, const Snapshot&) = default;

      private:
        friend class DiarizerTimeline;
        std::vector<SegmentScratch> scratches;
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // A timeline filled from whole prediction arrays; the segments end up in the speakers. With isComplete
    // everything is finalized. Throws DiarizerTimelineError on a misaligned array.
    DiarizerTimeline(const std::vector<float>& finalizedPredictions,
                     const std::vector<float>& tentativePredictions, DiarizerTimelineConfig config,
                     bool isComplete);
    DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config,
                     bool isComplete);
    // Restores a snapshot; with storeSegments false the timeline has no speakers but keeps segmenting from
    // the saved state. Throws std::invalid_argument when the snapshot holds another number of slots.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const { return config_; }
    std::int64_t speakerCapacity() const { return config_.numSpeakers; }

    // A copy of the slot map; the speakers themselves are shared.
    SpeakerMap speakers() const;
    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    // The cursor: finalized frames since the last reset (not the number of stored frames).
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;

    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    // Turns everything tentative into finalized; a later chunk starts every slot afresh.
    void finalize();
    void reset(bool keepingSpeakers = false);
    DiarizerTimelineUpdate rebuild(const std::vector<float>& finalizedPredictions,
                                   const std::vector<float>& tentativePredictions, bool keepingSpeakers,
                                   bool isComplete);

    // Stored finalized / current tentative probability at an absolute frame, NaN where none is held.
    float probability(std::int64_t speaker, std::int64_t frame) const;
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

    Snapshot takeSnapshot() const;
    // Restores predictions, cursor, state and the segments of the speakers still present. Never creates
    // speakers; without keepingSpeakers, names are restored and speakers of other slots removed.
    void rollback(Snapshot snapshot, bool keepingSpeakers = false);
    // Empties the timeline, keeping the speakers the predicate accepts (it runs before anything is cleared,
    // under the timeline's lock: it must not call back into the timeline).
    void reset(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere);
    // Names the speaker of a slot, creating it when the slot is empty; without an index the lowest free
    // slot. None when the slot is out of range or no slot is free.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                   std::optional<std::int64_t> atIndex = std::nullopt);
    // Puts a caller's speaker into a slot. With transferCurrentSegment the segment the slot is speaking in
    // moves to it; without, the slot's open speech is forgotten.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<std::int64_t> atIndex,
                                                   bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment);

  private:
    std::size_t slotCount() const;
    std::int64_t framesIn(std::size_t valueCount) const;
    void verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const;
    DiarizerTimelineUpdate _addChunkUnlocked(const DiarizerChunkResult& chunk);
    void _finalizeUnlocked();
    void _resetUnlocked(bool keepingSpeakers);
    DiarizerTimelineUpdate _rebuildUnlocked(const std::vector<float>& finalizedPredictions,
                                            const std::vector<float>& tentativePredictions,
                                            bool keepingSpeakers, bool isComplete);
    void updateSegments(const std::vector<float>& predictions, bool isFinalized,
                        std::vector<DiarizerSegment>& finalizedOut,
                        std::vector<DiarizerSegment>& tentativeOut);
    void emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, float activitySum,
              std::int64_t activeFrameCount, bool isFinalized, std::vector<DiarizerSegment>& out);
    void trimPredictions();
    std::optional<std::int64_t> slotFor(std::optional<std::int64_t> atIndex) const;

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    SpeakerMap speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

} // namespace solvane
