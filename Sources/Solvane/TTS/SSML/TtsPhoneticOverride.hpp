// An explicit pronunciation from SSML markup, keyed by the position of its word in the processed text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace solvane {

struct TtsPhoneticOverride {
    std::size_t wordIndex = 0;             // words before the element in the processed text
    std::vector<std::string> tokens;       // the pronunciation split at blanks
    std::vector<std::string> scalarTokens; // the pronunciation's Unicode scalars, one string each
    std::string raw;                       // the pronunciation as written
    std::string word;                      // the element's content without surrounding blanks and tabs
    bool operator==(const TtsPhoneticOverride&) const = default;
};

} // namespace solvane
