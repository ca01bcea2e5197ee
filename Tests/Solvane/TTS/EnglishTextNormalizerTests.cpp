#include "Solvane/TTS/G2P/EnglishInitialisms.hpp"
#include "Solvane/TTS/EnglishNumberForms.hpp"
#include "Solvane/TTS/G2P/EnglishTextNormalizer.hpp"

#include <gtest/gtest.h>

using solvane::EnglishTextNormalizer::normalize;

TEST(EnglishTextNormalizer, Passes) {
    const std::pair<std::string, std::string> cases[] = {
        {"No digits here, café.", "No digits here, café."},
        // Meridiem times: the hour 1 to 12, any spelling of the meridiem, no letter right after it.
        {"at 3:05 pm.", "at three oh five p m."},
        {"12:00 a.m.", "twelve o'clock a m"},
        {"9:30P.M", "nine thirty p m"},
        {"11:45AM", "eleven forty five a m"},
        {"3:05 pmx", "three oh five pmx"}, // not a meridiem: read as a clock time
        // Clock times without one, hour 0 to 23, read as the say-as clock time; other colon forms stay.
        {"We met at 9:30 and left at 14:05.", "We met at nine thirty and left at fourteen oh five."},
        {"7:00, 09:45 or 0:10", "seven o'clock, nine forty five or zero ten"},
        {"23:59", "twenty three fifty nine"},
        {"13:05 pm", "thirteen oh five pm"},
        // Other colon forms: every number read, the colon a pause.
        {"9:5 a10:30 1.10:30 10:30.5 10:30a", "nine five a ten thirty one point ten thirty ten thirty point five "
                                              "ten thirty a"},
        // Decimals.
        {"pi is 3.14", "pi is three point one four"},
        {"21.05", "twenty one point zero five"},
        {"1.2.3", "one point two point three"},
        // Ordinals: the suffix must fit the number.
        {"21st", "twenty first"},
        {"11th and 12th", "eleventh and twelfth"},
        {"the 3rd", "the third"},
        {"1th", "one t h"},
        {"2ND", "two N D"},
        // Leading zeros, then cardinals.
        {"07", "zero seven"},
        {"0", "zero"},
        {"42", "forty two"},
        {"-5", "minus five"},
        {"1234 steps", "one thousand two hundred thirty four steps"},
        // Separators, signs, money, percentages, ranges and dates.
        {"1,000", "one thousand"},
        {"1,000,000 people", "one million people"},
        {"1,234.56", "one thousand two hundred thirty four point five six"},
        {"it fell to -3.5 today", "it fell to minus three point five today"},
        {"\u22127", "minus seven"},
        {"$5", "five dollars"},
        {"$1", "one dollar"},
        {"$1,250.75", "one thousand two hundred fifty dollars and seventy five cents"},
        {"$0.99", "ninety nine cents"},
        {"$3.5", "three dollars and fifty cents"},
        {"-$20", "minus twenty dollars"},
        {"$2.5 million", "two point five million dollars"},
        {"\u20AC12.01", "twelve euros and one cent"},
        {"\u00A3 3.20", "three pounds and twenty pence"},
        {"50%", "fifty percent"},
        {"-0.5 %", "minus zero point five percent"},
        {"the 22nd and the 1st", "the twenty second and the first"},
        {"pages 10-20", "pages ten to twenty"},
        {"2024-05-01", "May first twenty twenty four"},
        {"on 12/25/2024.", "on December twenty fifth twenty twenty four."},
        {"1,2,3", "one, two, three"}, // not thousands groups
        // Digits of other scripts.
        {"\u0663 \uFF14\uFF12", "three forty two"},
        // Too large for a number: digit by digit, not dropped.
        {"99999999999999999999",
         "nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
         "nine nine nine nine"},
        {"12345678901234567890.5 and 12,345,678,901,234,567,890%",
         "one two three four five six seven eight nine zero one two three four five six seven eight nine "
         "zero "
         "point five and one two three four five six seven eight nine zero one two three four five six seven "
         "eight nine zero percent"},
        // An emoji takes two UTF-16 units but one scalar: replacements still land in place.
        {"\xF0\x9F\x98\x80 7 and \xF0\x9F\x98\x80 8", "\xF0\x9F\x98\x80 seven and \xF0\x9F\x98\x80 eight"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalize(input), expected) << input;
}

TEST(EnglishTextNormalizer, ReadsEveryDigitOfEveryForm) {
    for (const auto& form : ondrel::test::englishNumberForms())
        EXPECT_EQ(normalize(form.text), form.words) << form.text;
}

TEST(EnglishInitialisms, ExactCase) {
    const auto& words = solvane::EnglishInitialisms::letterNameOverrides();
    EXPECT_EQ(words, (std::unordered_set<std::string>{"AI", "US"}));
    EXPECT_FALSE(words.contains("Ai"));
}
