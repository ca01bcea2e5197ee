/*
 * Maps the nine multilingual G2P languages to and from the model's language codes, builds the tag
 * written before each word, and picks a language from a Kokoro voice name. The reverse lookup
 * reuses rawValue, so the two directions share one table of codes.
 */
#include "Solvane/TTS/G2P/MultilingualG2PLanguage.hpp"

#include "Platform/Foundation/Text.hpp"

namespace solvane {

std::string_view rawValue(MultilingualG2PLanguage language) {
    switch (language) {
    case MultilingualG2PLanguage::americanEnglish:
        return "eng-us";
    case MultilingualG2PLanguage::britishEnglish:
        return "eng-uk";
    case MultilingualG2PLanguage::spanish:
        return "spa";
    case MultilingualG2PLanguage::french:
        return "fra";
    case MultilingualG2PLanguage::hindi:
        return "hin";
    case MultilingualG2PLanguage::italian:
        return "ita";
    case MultilingualG2PLanguage::japanese:
        return "jpn";
    case MultilingualG2PLanguage::brazilianPortuguese:
        return "por-bz";
    case MultilingualG2PLanguage::mandarinChinese:
        return "cmn";
    }
    // Reached only for a value outside the enumerators; such a value reads as American English.
    return "eng-us";
}

// A linear scan over all nine languages with an exact, case-sensitive match: "spa" gives spanish,
// while "SPA" or "spa " gives nothing.
std::optional<MultilingualG2PLanguage> MultilingualG2PLanguageFromRawValue(std::string_view raw) {
    for (const auto language : allMultilingualG2PLanguages) {
        if (rawValue(language) == raw) return language;
    }
    return std::nullopt;
}

std::string prefix(MultilingualG2PLanguage language) {
    // For French this gives "<fra>: ", the text that inputIds puts before the word.
    return std::string("<").append(rawValue(language)).append(">: ");
}

std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice) {
    // Characters, not bytes: "é" is one character of a name.
    const auto characters = foundation::text::graphemeClusters(voice);
    if (characters.size() < 2) return std::nullopt;
    // The head joins the first two clusters, so "af_heart" gives "af" and American English, while
    // a name starting "éf" matches no pair.
    const std::string head = characters[0] + characters[1];
    struct Pair {
        const char* female;
        const char* male;
        MultilingualG2PLanguage language;
    };
    static constexpr Pair pairs[] = {
        {"af", "am", MultilingualG2PLanguage::americanEnglish},
        {"bf", "bm", MultilingualG2PLanguage::britishEnglish},
        {"ef", "em", MultilingualG2PLanguage::spanish},
        {"ff", "fm", MultilingualG2PLanguage::french},
        {"hf", "hm", MultilingualG2PLanguage::hindi},
        {"if", "im", MultilingualG2PLanguage::italian},
        {"jf", "jm", MultilingualG2PLanguage::japanese},
        {"pf", "pm", MultilingualG2PLanguage::brazilianPortuguese},
        {"zf", "zm", MultilingualG2PLanguage::mandarinChinese},
    };
    // Both the female and the male prefix of a row map to its language; a name matching no row
    // gives nothing.
    for (const Pair& pair : pairs) {
        if (head == pair.female || head == pair.male) return pair.language;
    }
    return std::nullopt;
}

} // namespace solvane
