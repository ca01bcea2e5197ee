// Pinyin syllables as the Mandarin front end reads them: a toneless base (lower-case letters, ü written v), a
// tone (1 to 4, 5 for the neutral tone) and an erhua flag. Dictionary readings come with tone marks, user
// lexicon entries with a trailing tone digit. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace solvane {

namespace MandarinPinyinNormalizer {

struct Syllable {
    std::string base;
    int tone = 5;
    bool erhua = false;
    bool operator==(const Syllable&) const = default;
};

// Tone-mark pinyin ("lǜ", "zhōng", "de") to a syllable: marked vowels become their base letter and set the
// tone (the last mark wins), every other character is kept as it is; no mark gives tone 5. Never fails.
Syllable normalize(std::string_view pinyin);

// Pinyin with a trailing tone digit 1 to 5 ("lü3", "Zi4"): letters a to z and ü only, lower-cased; nothing
// for anything else.
std::optional<Syllable> parseDigitForm(std::string_view pinyin);

} // namespace MandarinPinyinNormalizer

} // namespace solvane
