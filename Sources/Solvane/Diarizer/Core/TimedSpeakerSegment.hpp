// One stretch of audio attributed to one speaker. Every segment gets a fresh random id when it is made, so
// two segments built from the same values are still two segments; there is no equality.
#pragma once

#include "Platform/Foundation/UUID.hpp"

#include <string>
#include <vector>

namespace solvane {

struct TimedSpeakerSegment {
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    foundation::UUID id;   // a new random identifier for every segment made; never supplied by a caller
    std::string speakerId; // a key of the speaker database
    std::vector<float> embedding;
    float startTimeSeconds = 0.0f;
    float endTimeSeconds = 0.0f;
    float qualityScore = 0.0f; // defined by the producer

    // endTimeSeconds - startTimeSeconds; negative when the end precedes the start.
    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

} // namespace solvane
