// Text with its SSML elements replaced by their spoken form, and the pronunciations the markup gave.
#pragma once

#include "Solvane/TTS/SSML/TtsPhoneticOverride.hpp"

#include <string>
#include <vector>

namespace solvane {

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides; // ordered by wordIndex
    bool operator==(const SSMLProcessingResult&) const = default;
};

} // namespace solvane
