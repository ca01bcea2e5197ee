// Turns numbers written with digits in English text into words, so that the lexicon and the G2P model only
// see words, in this order: telephone numbers ("800-555-1234", "(800) 555-1234", "555-1234", digit by digit
// in groups), dates ("2024-05-01", "5/1/2024" -> "May first twenty twenty four"), amounts of money
// ("$1,234.50" -> "one thousand two hundred thirty four dollars and fifty cents"; €, £; "-$5"; "$2
// million"), percentages ("-2.5%" -> "minus two point five percent"), numbers with thousands separators and
// signs ("-1,000.50" -> "minus one thousand point five zero", "-5", ".5" -> "point five"), clock times with a
// meridiem ("3:05 pm" -> "three oh five p m"), with seconds ("1:05:30" -> "one hour five minutes thirty
// seconds") and without ("14:05" -> "fourteen oh five", "7:00" -> "seven o'clock", "13:00" -> "thirteen
// hundred"), decimals ("3.14" -> "three point one four"), ordinals ("21st" -> "twenty first"), plurals ("the
// 1990s" -> "the nineteen nineties", "80s" -> "eighties"), digit strings with leading zeros ("07" -> "zero
// seven") and cardinals ("42" -> "forty two"; a number too large to read as one, digit by digit).
// Whatever digits are left after that are read too: versions ("1.2.3" -> "one point two point three"),
// ratios ("16:9" -> "sixteen nine"), numbers glued to letters ("mp3" -> "m p three", "4K" -> "four K"). Two
// numbers joined by a hyphen are a range ("9:30-10:15" -> "nine thirty to ten fifteen"), and number words
// are always kept apart from each other and from the words around them. No digit of the text is dropped.
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace solvane::EnglishTextNormalizer {

std::string normalize(std::string_view text);

} // namespace solvane::EnglishTextNormalizer
