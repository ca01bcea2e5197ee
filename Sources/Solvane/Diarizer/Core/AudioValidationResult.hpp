// The streaming diarizer's verdict on a piece of audio: usable or not, its length, and what is wrong with it.
#pragma once

#include <string>
#include <vector>

namespace solvane {

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0.0f;
    std::vector<std::string> issues; // human-readable problems found

    bool operator==(const AudioValidationResult&) const = default;
};

} // namespace solvane
