// Whole numbers as text: English words by the CLDR spell-out rules, and the strict decimal parse that the
// text front ends share. Thread-safe; the formatter is built once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace foundation::text {

// The English words of a whole number by the spell-out rules of the locale "en_US_POSIX": 1234 gives
// "one thousand two hundred thirty-four" (no "and"), 45 "forty-five", -5 "minus five", 0 "zero".
// No value when the formatter cannot be built or yields nothing.
std::optional<std::string> spellOut(std::int64_t value);

// An optional "+" or "-" followed by one or more ASCII digits, and nothing else; no value for anything else
// or for a number outside the 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);

} // namespace foundation::text
