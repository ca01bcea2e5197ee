// Words the English phonemizers pronounce letter by letter (case-sensitive: "AI" is one, "Ai" is not).
#pragma once

#include <string>
#include <unordered_set>

namespace solvane::EnglishInitialisms {

// "AI" and "US".
const std::unordered_set<std::string>& letterNameOverrides();

} // namespace solvane::EnglishInitialisms
