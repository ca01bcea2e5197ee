// The nine languages of the multilingual grapheme-to-phoneme model, named by the model's own language codes,
// and the mapping from Kokoro voice names to them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace solvane {

enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

inline constexpr std::array<MultilingualG2PLanguage, 9> allMultilingualG2PLanguages{
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese};

// "eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn".
std::string_view rawValue(MultilingualG2PLanguage language);
inline std::string_view charsiuCode(MultilingualG2PLanguage language) {
    return rawValue(language);
}
std::optional<MultilingualG2PLanguage> MultilingualG2PLanguageFromRawValue(std::string_view raw);

// "<" + code + ">: " (with the trailing blank), written before the word.
std::string prefix(MultilingualG2PLanguage language);

// The language of a Kokoro voice, decided by its first two characters ("af", "am" American English, "bf",
// "bm" British English, "ef"/"em", "ff"/"fm", "hf"/"hm", "if"/"im", "jf"/"jm", "pf"/"pm", "zf"/"zm");
// case-sensitive; nothing for shorter names or other prefixes.
std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

} // namespace solvane
