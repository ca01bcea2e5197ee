// The language guard: stateless text rules of the engine's automatic-language mode. They judge
// whether a dictation's opening was recognised in the wrong script or as English spelt in Devanagari,
// whether enough opening audio has arrived to decide, whether an English re-reading should replace the
// multilingual one, and whether a detected language tag is outside the allowed languages.
// Every function is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel_nemotron {

enum class OpeningRepairReason { englishInDevanagari, unsupportedScript };

std::string_view rawValue(OpeningRepairReason reason);
std::optional<OpeningRepairReason> OpeningRepairReasonFromRawValue(std::string_view raw);

namespace LanguageGuard {

inline constexpr double unsupportedScriptDecisionSeconds = 2.0;

// True when the text holds a letter or combining mark outside ASCII, Latin-1 letters, Latin Extended-A/B,
// Devanagari and Latin Extended Additional, or U+00A1 / U+00BF.
bool containsUnsupportedScript(std::string_view text);
std::optional<OpeningRepairReason> openingRepairReason(std::string_view text);
bool hasEnoughOpeningAudio(OpeningRepairReason reason, std::int64_t frameCount, double sampleRate);
bool shouldKeepEnglishRepair(std::string_view primary, std::string_view candidate, OpeningRepairReason reason);
// A tag of hyphens alone has no root and counts as supported.
bool isUnsupportedLanguageTag(const std::optional<std::string>& tag, const std::set<std::string>& allowedLanguageRoots);

// The building blocks, exposed for tests.
bool hasLatin(std::string_view text);
bool hasDevanagari(std::string_view text);
std::vector<std::string> devanagariWords(std::string_view text);
std::vector<std::string> words(std::string_view text);
// The three word lists (NFC, no duplicates).
const std::vector<std::string_view>& hindiFunctionWordList();
const std::vector<std::string_view>& englishFunctionWordInDevanagariList();
const std::vector<std::string_view>& englishFunctionWordList();

} // namespace LanguageGuard

} // namespace ondrel_nemotron
