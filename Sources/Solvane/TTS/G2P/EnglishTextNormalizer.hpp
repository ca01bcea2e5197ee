// Turns numbers written with digits in English text into words, so that the lexicon and the G2P model only
// see words: clock times with a meridiem ("3:05 pm" -> "three oh five p m"), decimals ("3.14" -> "three
// point one four"), ordinals ("21st" -> "twenty first"), digit strings with leading zeros ("07" -> "zero
// seven") and cardinals ("42" -> "forty two"), in that order. Numbers glued to letters ("mp3", "4K"),
// grouped by separators ("1,000"), version-like ("1.2.3") or clock times without a meridiem stay as
// written. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace solvane::EnglishTextNormalizer {

std::string normalize(std::string_view text);

} // namespace solvane::EnglishTextNormalizer
