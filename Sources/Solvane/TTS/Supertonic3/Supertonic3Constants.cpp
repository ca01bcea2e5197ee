/*
 * Linear searches over the fixed language arrays with exact string comparison, so "EN" or "en-US"
 * are not found.
 */
#include "Solvane/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <algorithm>

namespace solvane::Supertonic3Constants {

bool isAvailableLanguage(std::string_view code) {
    return std::find(availableLanguages.begin(), availableLanguages.end(), code) != availableLanguages.end();
}

bool isCJKLanguage(std::string_view code) {
    return std::find(cjkLanguages.begin(), cjkLanguages.end(), code) != cjkLanguages.end();
}

} // namespace solvane::Supertonic3Constants
