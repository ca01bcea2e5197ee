// Turns numbers written with digits in English text into words, so that the lexicon and the G2P model only
// see words, in this order: dates ("2024-05-01", "5/1/2024" -> "May first twenty twenty four"), amounts of
// money ("$1,234.50" -> "one thousand two hundred thirty four dollars and fifty cents"; €, £; "-$5"; "$2
// million"), percentages ("-2.5%" -> "minus two point five percent"), numbers with thousands separators
// ("1,000,000" -> "one million"), ranges ("10-20" -> "ten to twenty"), minus signs ("-5" -> "minus five"),
// clock times with a meridiem ("3:05 pm" -> "three oh five p m") and without one, hour 0 to 23 ("14:05" ->
// "fourteen oh five", "7:00" -> "seven o'clock"), decimals ("3.14" -> "three point one four"), ordinals
// ("21st" -> "twenty first"), digit strings with leading zeros ("07" -> "zero seven") and cardinals ("42" ->
// "forty two"; a number too large to read as one, digit by digit). Numbers glued to letters ("mp3", "4K"),
// version-like ("1.2.3") and other colon forms ("16:9", "1:2:3") stay as written. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace solvane::EnglishTextNormalizer {

std::string normalize(std::string_view text);

} // namespace solvane::EnglishTextNormalizer
