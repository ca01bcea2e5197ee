// One place where a vocabulary term was found in CTC log-probabilities, and the result of spotting a whole
// vocabulary: the detections with the matrix they were found in.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include <cstdint>
#include <vector>

namespace solvane {

struct KeywordDetection {
    CustomVocabularyTerm term;
    float score = 0.0f; // total log-probability per non-wildcard token
    std::int64_t totalFrames = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0; // exclusive
    double startTime = 0.0;    // seconds from the start of the audio
    double endTime = 0.0;
};

struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    std::vector<std::vector<float>> logProbs; // one row per frame
    double frameDuration = 0.0;               // seconds per row
    std::int64_t totalFrames = 0;
};

} // namespace solvane
