/*
 * Builds a segment by moving the speaker key and embedding into place and copying the times and
 * score; the identifier is left to its own default construction.
 */
#include "Solvane/Diarizer/Core/TimedSpeakerSegment.hpp"

#include <utility>

namespace solvane {

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding,
                                         float startTimeSeconds, float endTimeSeconds, float qualityScore)
    : speakerId(std::move(speakerId)), embedding(std::move(embedding)), startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds), qualityScore(qualityScore) {}

} // namespace solvane
