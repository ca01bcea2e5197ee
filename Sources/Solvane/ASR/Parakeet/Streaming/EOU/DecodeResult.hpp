// What greedy decoding of one window gives: the emitted tokens (never the blank or the end-of-utterance
// id), the encoder frame of each within the window, and whether the end-of-utterance token was chosen.
#pragma once

#include <vector>

namespace solvane {

struct DecodeResult {
    std::vector<int> tokenIds;
    std::vector<int> tokenFrames; // same length as tokenIds, non-decreasing
    bool eouDetected = false;

    bool operator==(const DecodeResult&) const = default;
};

} // namespace solvane
