/*
 * Turns a pinyin syllable into ASCII base letters plus a tone number, from either tone-mark
 * spelling or a trailing-digit spelling. Both work on grapheme clusters compared by text key. Each
 * writes ü as v, and the digit form also lowercases the syllable first.
 */
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinTextKey.hpp"

#include <unordered_map>
#include <utility>

namespace solvane::MandarinPinyinNormalizer {

namespace {

// Marked character (NFC) to its base letter and tone; tone 0 marks none.
const std::unordered_map<std::string, std::pair<char, int>>& toneMarks() {
    // Plain ü maps to v with tone 0, so it changes the letter but not the tone.
    static const std::unordered_map<std::string, std::pair<char, int>> table{
        {"ā", {'a', 1}}, {"á", {'a', 2}}, {"ǎ", {'a', 3}}, {"à", {'a', 4}}, {"ē", {'e', 1}}, {"é", {'e', 2}},
        {"ě", {'e', 3}}, {"è", {'e', 4}}, {"ī", {'i', 1}}, {"í", {'i', 2}}, {"ǐ", {'i', 3}}, {"ì", {'i', 4}},
        {"ō", {'o', 1}}, {"ó", {'o', 2}}, {"ǒ", {'o', 3}}, {"ò", {'o', 4}}, {"ū", {'u', 1}}, {"ú", {'u', 2}},
        {"ǔ", {'u', 3}}, {"ù", {'u', 4}}, {"ǖ", {'v', 1}}, {"ǘ", {'v', 2}}, {"ǚ", {'v', 3}}, {"ǜ", {'v', 4}},
        {"ü", {'v', 0}}, {"ń", {'n', 2}}, {"ň", {'n', 3}}, {"ǹ", {'n', 4}}, {"ḿ", {'m', 2}},
    };
    return table;
}

} // namespace

// "lǜ" gives base "lv" and tone 4; unmarked characters pass through unchanged, without
// lowercasing. If several marks carry tones, the last one wins; if none does, the tone keeps
// Syllable's default.
Syllable normalize(std::string_view pinyin) {
    Syllable syllable;
    for (const std::string& character : foundation::text::graphemeClusters(pinyin)) {
        const auto found = toneMarks().find(mandarinTextKey(character));
        if (found == toneMarks().end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += found->second.first;
        if (found->second.second != 0) syllable.tone = found->second.second;
    }
    return syllable;
}

std::optional<Syllable> parseDigitForm(std::string_view pinyin) {
    const std::vector<std::string> characters = foundation::text::graphemeClusters(pinyin);
    if (characters.empty()) return std::nullopt;
    const std::string& last = characters.back();
    // The digit must be a single ASCII byte from 1 to 5; tone 5 is accepted as written.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    std::string rest;
    for (std::size_t i = 0; i + 1 < characters.size(); ++i)
        rest += characters[i];
    // Lowercasing first lets "Lü3" pass, giving base "lv" and tone 3.
    rest = foundation::text::lowercased(rest);
    // A bare digit such as "3" has no letters and is rejected.
    if (rest.empty()) return std::nullopt;
    Syllable syllable{.base = {}, .tone = last[0] - '0', .erhua = false};
    for (const std::string& character : foundation::text::graphemeClusters(rest)) {
        if (mandarinTextKey(character) == "ü") {
            syllable.base += 'v';
        } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            syllable.base += character;
        } else {
            return std::nullopt;
        }
    }
    return syllable;
}

} // namespace solvane::MandarinPinyinNormalizer
