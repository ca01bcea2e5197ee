// Numbers in Chinese text become Chinese words, with the readings dates, clock times, currencies,
// percentages and fractions take: fourteen regular-expression rules (ICU: \d is any decimal digit, \b a word
// boundary) applied in order to the whole text, each seeing the output of the ones before. Never fails; the
// rules are compiled once. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace solvane::MandarinNumberNormalizer {

std::string normalize(std::string_view text);

// 0 零, 10 十, 110 一百一十, 1001 一千零一, 20000 二万, -5 负五; 10^16 and above digit by digit.
std::string cardinal(std::int64_t value);
// "12.5" 十二点五, "1.0" 一, "0.05" 零点零五; a non-integer part is read digit by digit.
std::string decimal(std::string_view text);
// Digit by digit, in any script's digits; "-" 负, "." 点, other characters dropped.
std::string digitString(std::string_view text);
// One group of four digits (0 to 9999) with its zeros and tens; throws std::invalid_argument above 9999.
std::string fourDigitChunk(int group, bool isHighest);

} // namespace solvane::MandarinNumberNormalizer
