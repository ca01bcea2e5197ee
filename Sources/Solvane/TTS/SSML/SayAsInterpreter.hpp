// English words for a short piece of text read as an SSML interpret-as value says: spelled characters,
// cardinal and ordinal numbers, digit strings, dates, clock times and durations, telephone numbers and
// fractions. Never fails on text: what a rule cannot read comes back as it was. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace solvane::SayAsInterpreter {

// `interpretAs` is matched after lower-casing and trimming: "characters" / "spell-out", "cardinal" /
// "number", "ordinal", "digits", "date" (with `format`: "mdy" by default, "dmy", "ymd", "md", "dm", "y",
// "m", "d"), "time", "telephone", "fraction". Any other value returns `content` untouched.
std::string interpret(std::string_view content, std::string_view interpretAs,
                      std::optional<std::string_view> format = std::nullopt);

// 1 to 19 from a table ("twelfth"), others spelled with the ordinal ending ("one hundred twelfth",
// "twenty-first", "fortieth", "zeroth").
std::string ordinalWord(std::int64_t n);

// Years 1000 to 9999 as spoken ("nineteen eighty-four", "two thousand five", "nineteen oh five", "eighteen
// hundred"); other numbers as cardinals.
std::string interpretYear(std::int64_t year);

} // namespace solvane::SayAsInterpreter
