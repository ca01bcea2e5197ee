/*
 * Checks the integer helpers of foundation::text. spellOut renders a 64-bit value in English words
 * and must give the same result when called from several threads at once. parseInteger reads
 * decimal integer text strictly. Each check is a table with the expected result beside each input.
 */
#include "Platform/Foundation/TextNumbers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace text = foundation::text;

TEST(TextNumbers, SpellOutByTheEnglishRules) {
    // No "and" after hundreds, tens joined to units by a hyphen, and zero-valued groups left out,
    // as in "two million five".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "zero"},
        {45, "forty-five"},
        {-5, "minus five"},
        {112, "one hundred twelve"},
        {1234, "one thousand two hundred thirty-four"},
        {2'000'005, "two million five"},
    };
    for (const auto& [value, words] : cases)
        EXPECT_EQ(text::spellOut(value), words) << value;
    // The most negative value cannot be negated in int64; the test only requires that it still
    // spells out.
    EXPECT_TRUE(text::spellOut(std::numeric_limits<std::int64_t>::min()).has_value());
}

TEST(TextNumbers, SpellOutFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    // Eight threads each spell 1000 through 1199 and keep the last result, so every slot must end
    // as the words for 1199; interference between calls would show as a different string.
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                results[t] = text::spellOut(1000 + i).value_or("");
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& words : results)
        EXPECT_EQ(words, "one thousand one hundred ninety-nine");
}

TEST(TextNumbers, ParseIntegerIsStrict) {
    // Only an optional sign followed by ASCII digits is accepted, with no spaces or separators;
    // leading zeros are allowed, and values one past either int64 bound are rejected.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"42", 42},
        {"+7", 7},
        {"-12", -12},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1,000", std::nullopt},
        {"12-34", std::nullopt},
        {"\xD9\xA3", std::nullopt}, // Arabic-Indic three: ASCII digits only
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(text::parseInteger(input), expected) << input;
}
