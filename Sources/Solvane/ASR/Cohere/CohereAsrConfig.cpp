/*
 * Maps each Language to its two-letter code, English name and prompt token through one table
 * indexed by the enumerator's value, and builds the decoder's forced prompt from those tokens.
 */
#include "Solvane/ASR/Cohere/CohereAsrConfig.hpp"

namespace solvane::CohereAsrConfig {

namespace {

// One row of the table: the code, the English name and the decoder's language token id.
struct LanguageFacts {
    std::string_view raw;
    std::string_view name;
    int token;
};

// Indexed by the enumeration's order.
constexpr std::array<LanguageFacts, 14> kLanguages{{
    {"en", "English", 62},
    {"fr", "French", 69},
    {"de", "German", 76},
    {"es", "Spanish", 169},
    {"it", "Italian", 97},
    {"pt", "Portuguese", 149},
    {"nl", "Dutch", 60},
    {"pl", "Polish", 148},
    {"el", "Greek", 77},
    {"ar", "Arabic", 28},
    {"ja", "Japanese", 98},
    {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194},
    {"ko", "Korean", 110},
}};

// The cast enumerator is the index, so the table's rows must stay in the enumeration's declaration
// order; a reordering would hand every language another's facts.
const LanguageFacts& facts(Language language) {
    return kLanguages[static_cast<std::size_t>(language)];
}

} // namespace

std::string_view rawValue(Language language) {
    return facts(language).raw;
}

std::optional<Language> languageFromRawValue(std::string_view raw) {
    // A linear scan; an empty or unknown code falls through to nullopt.
    for (const Language language : allLanguages) {
        if (facts(language).raw == raw) return language;
    }
    return std::nullopt;
}

std::string_view englishName(Language language) {
    return facts(language).name;
}

int tokenId(Language language) {
    return facts(language).token;
}

std::vector<int> promptSequence(Language language) {
    using namespace SpecialTokens;
    const int token = tokenId(language);
    // The language token fills positions 4 and 5 of the ten ids.
    return {wordBoundary, startOfContext, startToken,  emoUndefined, token, token,
            pnc,          noitn,          notimestamp, nodiarize};
}

} // namespace solvane::CohereAsrConfig
