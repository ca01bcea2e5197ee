// The speaker in one slot of a diarization timeline: identifier, optional name, slot index, and the slot's
// finalized and tentative segments. Shared by reference between the timeline and its callers; every
// member takes the speaker's own lock (the timeline takes it only while holding its own).
#pragma once

#include "Platform/Foundation/UUID.hpp"
#include "Solvane/Diarizer/DiarizerSegment.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace solvane {

class DiarizerSpeaker {
  public:
    // Name, slot and both lists, taken together.
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;

        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    explicit DiarizerSpeaker(foundation::UUID id = foundation::UUID(), std::int64_t index = 0,
                             std::optional<std::string> name = std::nullopt);
    // A restored speaker is a new speaker: it gets a fresh identifier.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const foundation::UUID& id() const { return id_; }
    // Read under the lock: a name read while another thread renames would be a data race.
    std::optional<std::string> name() const;
    std::int64_t index() const;
    // The name, or "Speaker <index>".
    std::string description() const;

    std::vector<DiarizerSegment> finalizedSegments() const;
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    bool hasSegments() const;
    std::size_t segmentCount() const;
    std::size_t finalizedSegmentCount() const;
    std::size_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> name);
    void reassign(std::int64_t slot);
    // Moves the tentative segments to the end of the finalized list; their flags stay as they are.
    void finalize();
    void reset();
    Snapshot takeSnapshot() const;
    void rollback(const Snapshot& snapshot, bool keepingName = false);
    void clearTentative(bool keepingCapacity = false);

    void appendTentative(const DiarizerSegment& segment);
    void appendFinalized(const DiarizerSegment& segment);
    // Filed by the segment's flag.
    void append(const DiarizerSegment& segment);

    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes what popLast() would only when the predicate accepts it. The predicate runs under the
    // speaker's lock (it must not call back into this speaker); an exception it throws is passed on with
    // nothing removed.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

  private:
    std::optional<DiarizerSegment> popLastUnlocked();

    mutable std::mutex lock_;
    const foundation::UUID id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalized_;
    std::vector<DiarizerSegment> tentative_;
};

} // namespace solvane
