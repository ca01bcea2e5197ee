// Snapshots, rollback, restoring and the speaker-slot operations of DiarizerTimeline.
#include "Solvane/Diarizer/DiarizerTimeline.hpp"

#include <stdexcept>

namespace solvane {

// Delegates to the config constructor first, so config_ and slotCount() already hold the new
// configuration when the check runs.
DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    // The passes index the scratches by slot: a snapshot of another slot count would read past them.
    if (snapshot.scratches.size() != slotCount())
        throw std::invalid_argument("The snapshot holds " + std::to_string(snapshot.scratches.size()) +
                                    " speaker slots, the configuration " +
                                    std::to_string(config_.numSpeakers) + ".");
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // Each speaker is rebuilt from its value snapshot as a new object, so the restored timeline
    // shares no speaker with the one that took the snapshot.
    if (config_.storeSegments)
        for (const auto& [slot, speaker] : snapshot.speakers)
            speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    // Each speaker's own snapshot is taken while the timeline's lock is held, which keeps the
    // timeline-then-speaker lock order.
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    for (const auto& [slot, speaker] : speakers_)
        snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

void DiarizerTimeline::rollback(Snapshot snapshot, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    finalizedPredictions_ = std::move(snapshot.finalizedPredictions);
    tentativePredictions_ = std::move(snapshot.tentativePredictions);
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = std::move(snapshot.scratches);
    // If the snapshot came from another slot count, resize trims the scratches or pads them with
    // fresh idle state, so the passes can still index them by slot.
    scratches_.resize(slotCount());
    // Speakers whose slot is also in the snapshot are rolled back in place. Slots missing from the
    // snapshot lose their speaker unless keepingSpeakers is set. Speakers that are only in the
    // snapshot are not recreated.
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        const auto saved = snapshot.speakers.find(it->first);
        if (saved != snapshot.speakers.end()) {
            it->second->rollback(saved->second, keepingSpeakers);
            ++it;
        } else if (!keepingSpeakers) {
            it = speakers_.erase(it);
        } else {
            ++it;
        }
    }
}

void DiarizerTimeline::reset(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere) {
    std::lock_guard guard(lock_);
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    // Every slot's state machine returns to idle, so the next frames open new runs instead of
    // extending old ones.
    scratches_.assign(slotCount(), SegmentScratch{});
    // erase returns the following element, so the loop advances correctly whether an entry is kept
    // or removed.
    for (auto it = speakers_.begin(); it != speakers_.end();)
        it = keepingSpeakersWhere(*it->second) ? std::next(it) : speakers_.erase(it);
    // Kept speakers stay the same objects with the same slots, but they are reset too.
    for (auto& [slot, speaker] : speakers_)
        speaker->reset();
}

// An explicit index is used as given and only range-checked. Otherwise the lowest unoccupied slot
// is chosen. Example: with 4 slots and 0 and 1 taken, the result is 2. With all 4 taken, the loop
// stops at 4, which fails the range check.
std::optional<std::int64_t> DiarizerTimeline::slotFor(std::optional<std::int64_t> atIndex) const {
    std::int64_t slot = 0;
    if (atIndex) {
        slot = *atIndex;
    } else {
        while (slot < config_.numSpeakers && speakers_.contains(slot))
            ++slot;
    }
    if (slot < 0 || slot >= config_.numSpeakers) return std::nullopt;
    return slot;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<std::int64_t> atIndex) {
    std::lock_guard guard(lock_);
    const auto slot = slotFor(atIndex);
    if (!slot) return nullptr;
    // operator[] inserts an empty entry for a new slot, and the branch below fills it at once, so
    // no null speaker is left in the map.
    auto& speaker = speakers_[*slot];
    if (speaker)
        speaker->rename(std::move(name));
    else
        speaker = std::make_shared<DiarizerSpeaker>(foundation::UUID(), *slot, std::move(name));
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<std::int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    std::lock_guard guard(lock_);
    const auto slot = slotFor(atIndex);
    // Both checks come before speakers_[*slot], so a rejected call leaves the map unchanged.
    if (!slot || !speaker) return nullptr;
    auto& scratch = scratches_[static_cast<std::size_t>(*slot)];
    auto& current = speakers_[*slot];
    if (!transferCurrentSegment) {
        scratch = SegmentScratch{};
    } else if (scratch.speaking && current && current != speaker) {
        const std::int64_t openStart = scratch.startFrame;
        if (auto moved = current->popLastIf(
                [openStart](const DiarizerSegment& s) { return s.startFrame >= openStart; }))
            speaker->append(*moved);
    }
    // The displaced speaker is not returned and is no longer referenced by the timeline.
    current = speaker;
    speaker->reassign(*slot);
    return speaker;
}

// An out-of-range index returns null before anything changes.
std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex,
                                                                 bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    // The slot's state is cleared even when the slot holds no speaker.
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(atIndex)] = SegmentScratch{};
    const auto it = speakers_.find(atIndex);
    if (it == speakers_.end()) return nullptr;
    auto removed = std::move(it->second);
    speakers_.erase(it);
    return removed;
}

} // namespace solvane
