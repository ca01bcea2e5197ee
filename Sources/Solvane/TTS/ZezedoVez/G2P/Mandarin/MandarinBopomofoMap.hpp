// Pinyin syllables to the bopomofo-based tokens the Mandarin Kokoro model reads: the initial's letter, the
// final's letter or compound-final character, "ㄦ" for erhua, and the tone digit. Also the punctuation the
// Mandarin front end passes through. Tables built once; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace solvane::MandarinBopomofoMap {

// zhong, 1 -> "ㄓ中1"; shi, 4 -> "ㄕ十4"; hua, 1, erhua -> "ㄏ穵ㄦ1". Nothing for an empty syllable or one
// whose final is not in the table; a tone outside 1 to 5 adds no digit.
std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);

// ; : , . ! ? / — … " ( ) “ ” and the blank (NFC texts).
const std::unordered_set<std::string>& allowedPunctuation();

} // namespace solvane::MandarinBopomofoMap
