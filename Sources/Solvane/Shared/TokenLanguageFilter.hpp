// Language requests for the multilingual transducer: the languages a caller may ask for, the writing system
// of each, whether a token piece is written wholly in one script, and the best in-script replacement among
// the joint model's top-K candidates. Stateless.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace solvane {

enum class Script { latin, cyrillic, greek };

enum class Language {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    dutch,
    danish,
    swedish,
    finnish,
    hungarian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
    greek,
};

namespace LanguageInfo {
// Every language in declaration order.
const std::array<Language, 28>& allCases();
// The language's code ("en", "ru", ...).
std::string_view rawValue(Language language);
// The language with exactly this code (case-sensitive, not trimmed), or none.
std::optional<Language> fromRawValue(std::string_view rawValue);
Script script(Language language);
} // namespace LanguageInfo

namespace TokenLanguageFilter {

struct Choice {
    int tokenId = 0;
    float probability = 0.0f;
};

// True when every scalar of the UTF-8 text lies in the script's allowed set (true for an empty text); a
// malformed sequence lies in no script.
bool matches(std::string_view text, Script script);

// The highest-logit candidate among the first min(ids, logits) entries whose piece (without U+2581) is
// empty or in the script (the earlier wins a tie), with its soft-max share among those logits; none
// without a candidate.
std::optional<Choice> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                 const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                 Script preferredScript);

// The piece with every U+2581 removed.
std::string withoutWordBoundary(std::string_view piece);

} // namespace TokenLanguageFilter

} // namespace solvane
