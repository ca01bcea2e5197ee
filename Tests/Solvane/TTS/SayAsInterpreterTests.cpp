/*
 * Checks SayAsInterpreter::interpret against one table covering every interpret-as value. Each row
 * gives the content, the interpret-as value, an optional format and the expected spoken English.
 * Content that cannot be read comes back as written in most rules, and the table relies on this
 * for invalid dates, times, fractions and out-of-range numbers.
 */
#include "Solvane/TTS/SSML/SayAsInterpreter.hpp"

#include <gtest/gtest.h>

using solvane::SayAsInterpreter::interpret;

// Notable expectations: ordinals drop a minus sign ("-3" gives "third"), digits skips every
// non-digit (so "abc" gives an empty string), telephone reads each digit including the country
// code, and "10:30:15" loses its seconds.
TEST(SayAsInterpreter, EveryRule) {
    struct Case {
        const char* content;
        const char* interpretAs;
        // Optional, so a missing format can be told apart from a given one; "1800" is read as a
        // year only with format "y".
        std::optional<const char*> format;
        const char* expected;
    } cases[] = {
        // Dispatch: the value is lower-cased and trimmed; an unknown one returns the content untouched.
        {" 7 ", " CARDINAL\t", {}, "seven"},
        {" 7 ", "speak", {}, " 7 "},
        {"ab c", "characters", {}, "a b   c"},
        {"ok", "spell-out", {}, "o k"},
        // Cardinal: separators dropped, a sign kept, anything unparseable returned as trimmed text.
        {"1,234", "cardinal", {}, "one thousand two hundred thirty-four"},
        {"-12", "number", {}, "minus twelve"},
        {"12-34", "cardinal", {}, "12-34"},
        {"\xD9\xA1\xD9\xA2", "cardinal", {}, "\xD9\xA1\xD9\xA2"}, // Arabic-Indic digits
        {"99999999999999999999", "cardinal", {}, "99999999999999999999"},
        // Ordinal.
        {"112", "ordinal", {}, "one hundred twelfth"},
        {"13", "ordinal", {}, "thirteenth"},
        {"0", "ordinal", {}, "zeroth"},
        {"21", "ordinal", {}, "twenty-first"},
        {"40", "ordinal", {}, "fortieth"},
        {"100", "ordinal", {}, "one hundredth"},
        {"115", "ordinal", {}, "one hundred fifteenth"},
        {"24", "ordinal", {}, "twenty-fourth"},
        {"1,002nd", "ordinal", {}, "one thousand second"},
        {"-3", "ordinal", {}, "third"},
        // Digits and telephone.
        {"a1b2", "digits", {}, "one two"},
        {"abc", "digits", {}, ""},
        {"+1 (555) 010-2000", "telephone", {}, "one five five five zero one zero two zero zero zero"},
        // Dates.
        {"12/25/2024", "date", {}, "December twenty-fifth twenty twenty-four"},
        {"2024-12-25", "date", "ymd", "twenty twenty-four December twenty-fifth"},
        {"25.12.2024", "date", "DMY", "twenty-fifth December twenty twenty-four"},
        {"13/25/2024", "date", {}, "13/25/2024"},
        {"2000", "date", "y", "two thousand"},
        {"1800", "date", "y", "eighteen hundred"},
        {"1800", "date", {}, "1800"},
        {"1905", "date", "y", "nineteen oh five"},
        {"2005", "date", "y", "two thousand five"},
        {"1984", "date", "y", "nineteen eighty-four"},
        {"999", "date", "y", "nine hundred ninety-nine"},
        {"7/4", "date", "md", "July fourth"},
        {"no date", "date", {}, "no date"},
        // Clock times and durations.
        {"10:30:15", "time", {}, "ten thirty"},
        {"3:05", "time", {}, "three oh five"},
        {"7:00", "time", {}, "seven o'clock"},
        {"13:45", "time", {}, "thirteen forty-five"},
        {"noon", "time", {}, "noon"},
        {"5'", "time", {}, "five minutes"},
        {"1\"", "time", {}, "one second"},
        {"2'30\"", "time", {}, "two minutes thirty seconds"},
        {"0'", "time", {}, "0'"},
        // Fractions.
        {"1/2", "fraction", {}, "one half"},
        {"3/4", "fraction", {}, "three quarters"},
        {"3/8", "fraction", {}, "three eighths"},
        {"1/3", "fraction", {}, "one third"},
        {"1/1", "fraction", {}, "one first"},
        {"2/0", "fraction", {}, "2/0"},
        {"0/2", "fraction", {}, "zero halves"},
        {"1 1/2", "fraction", {}, "one and one half"},
        {"1+1/2", "fraction", {}, "one and one half"},
        {"1/2/3", "fraction", {}, "1/2/3"},
    };
    // A missing format is passed as std::nullopt rather than an empty view, so the interpreter
    // sees no format at all.
    for (const auto& c : cases) {
        EXPECT_EQ(interpret(c.content, c.interpretAs,
                            c.format ? std::optional<std::string_view>(*c.format) : std::nullopt),
                  c.expected)
            << c.interpretAs << " \"" << c.content << "\"";
    }
}
