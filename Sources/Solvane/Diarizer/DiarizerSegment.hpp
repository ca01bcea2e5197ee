// One stretch of speech of one speaker slot, in prediction frames: [startFrame, endFrame). Two segments
// are equal when slot and extent match; identifier, flag and activity do not take part.
#pragma once

#include "Platform/Foundation/UUID.hpp"

#include <compare>
#include <cstdint>
#include <string>

namespace solvane {

class DiarizerSegment {
  public:
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0.0f);
    // Times in seconds, rounded to the nearest frame (halves away from zero).
    static DiarizerSegment fromSeconds(std::int64_t speakerIndex, float startTime, float endTime,
                                       bool finalized, float frameDurationSeconds, float activity = 0.0f);

    const foundation::UUID& id() const { return id_; }
    float frameDurationSeconds() const { return frameDurationSeconds_; }

    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    // True when emitted as final; tentative segments moved to a finalized list keep false.
    bool isFinalized;
    // Mean evaluated activity over the segment's counted frames.
    float activity;

    std::int64_t length() const { return endFrame - startFrame; }
    float duration() const { return static_cast<float>(length()) * frameDurationSeconds_; }
    float startTime() const { return static_cast<float>(startFrame) * frameDurationSeconds_; }
    float endTime() const { return static_cast<float>(endFrame) * frameDurationSeconds_; }
    // "Speaker 0" for slot 0: slots are shown as stored.
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Touching segments count as overlapping.
    bool overlaps(const DiarizerSegment& other) const {
        return endFrame >= other.startFrame && other.endFrame >= startFrame;
    }
    // Takes in the other segment's extent, weighting the activities by length.
    void absorb(const DiarizerSegment& other);
    void extendEnd(std::int64_t frame) { endFrame = frame > endFrame ? frame : endFrame; }
    void extendStart(std::int64_t frame) { startFrame = frame < startFrame ? frame : startFrame; }

    friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
        return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
    }
    friend std::strong_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b) {
        if (auto c = a.startFrame <=> b.startFrame; c != 0) return c;
        if (auto c = a.endFrame <=> b.endFrame; c != 0) return c;
        return a.speakerIndex <=> b.speakerIndex;
    }

  private:
    foundation::UUID id_;
    float frameDurationSeconds_;
};

} // namespace solvane
