/*
 * Builds segments from frames or from seconds, and merges two segments of the same speech by
 * combining their activities weighted by frame length.
 */
#include "Solvane/Diarizer/DiarizerSegment.hpp"

#include <algorithm>
#include <cmath>

namespace solvane {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex_, std::int64_t startFrame_, std::int64_t endFrame_,
                                 bool finalized, float frameDurationSeconds, float activity_)
    : speakerIndex(speakerIndex_), startFrame(startFrame_), endFrame(endFrame_), isFinalized(finalized),
      activity(activity_), frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromSeconds(std::int64_t speakerIndex, float startTime, float endTime,
                                             bool finalized, float frameDurationSeconds, float activity) {
    // With a frame duration of 0.5, times 1.25 and 3.0 give 2.5 and 6.0, so the segment covers
    // frames 3 to 6.
    return DiarizerSegment(speakerIndex,
                           static_cast<std::int64_t>(std::llround(startTime / frameDurationSeconds)),
                           static_cast<std::int64_t>(std::llround(endTime / frameDurationSeconds)), finalized,
                           frameDurationSeconds, activity);
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
    const std::int64_t ownLength = length();
    const std::int64_t otherLength = other.length();
    const std::int64_t total = ownLength + otherLength;
    // Lengths are taken before the extent changes. Own 4 frames at 0.5 and other 2 frames at 0.8
    // give (2.0 + 1.6) / 6 = 0.6; two empty segments give 0.
    activity =
        total > 0
            ? (static_cast<float>(ownLength) * activity + static_cast<float>(otherLength) * other.activity) /
                  static_cast<float>(total)
            : 0.0f;
    // The new extent spans both segments, so any gap between them is covered too.
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

} // namespace solvane
