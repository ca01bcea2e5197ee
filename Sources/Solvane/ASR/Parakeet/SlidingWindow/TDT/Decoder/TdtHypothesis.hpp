// The result of decoding one encoder window: recorded tokens with their global frames, durations and
// confidences, the last token found (recorded or not) and a copy of the decoder state.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

#include <optional>
#include <vector>

namespace solvane {

struct TdtHypothesis {
    float score = 0.0f; // sum of the recorded tokens' confidences
    std::vector<int> ySequence;
    std::optional<TdtDecoderState> decState;
    std::vector<int> timestamps; // global encoder frames
    std::vector<int> tokenDurations;
    std::vector<float> tokenConfidences; // each in [0, 1]
    std::optional<int> lastToken;
};

} // namespace solvane
