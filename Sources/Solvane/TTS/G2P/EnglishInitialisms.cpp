/*
 * Holds the fixed, case-sensitive set of words spelled letter by letter, built once on first use.
 */
#include "Solvane/TTS/G2P/EnglishInitialisms.hpp"

namespace solvane::EnglishInitialisms {

const std::unordered_set<std::string>& letterNameOverrides() {
    static const std::unordered_set<std::string> words{"AI", "US"};
    return words;
}

} // namespace solvane::EnglishInitialisms
