// Scripts of token pieces, the top-K replacement choice and language codes.
#include "Solvane/Shared/TokenLanguageFilter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ondrel::test {
namespace {

using solvane::Language;
using solvane::Script;
namespace filter = solvane::TokenLanguageFilter;
namespace info = solvane::LanguageInfo;

// Text matches only when every scalar belongs to the script or is shared by all scripts; empty
// text matches. The rows show that punctuation, spaces and digits do not spoil a match, while
// control characters, truncated sequences and overlong encodings never match.
TEST(TokenLanguageFilter, MatchesScalarsAgainstEachScript) {
    struct Row {
        const char* text;
        Script script;
        bool matches;
    };
    const Row rows[] = {
        {"", Script::cyrillic, true},
        {"\u043f\u0440\u0438\u0432\u0435\u0442", Script::cyrillic, true},
        {"\u043f\u0440\u0438\u0432\u0435\u0442!", Script::cyrillic, true},
        {"hello", Script::cyrillic, false},
        {"\u00df", Script::latin, true},
        {"\u0283", Script::latin, false},
        {"\u1e9e 7.", Script::latin, true},
        {"\u03ac", Script::greek, true},
        {"\u0301", Script::greek, true},
        {"\u037e", Script::greek, true},
        {"a", Script::greek, false},
        {"\u043f", Script::latin, false},
        {"a\tb", Script::latin, false},        // control characters belong to no script
        {"\u0085", Script::latin, false},      // C1 control
        {"ab\xC3", Script::latin, false},      // truncated sequence
        {"\xC0\xAF", Script::cyrillic, false}, // overlong "/"
    };
    for (const Row& row : rows)
        EXPECT_EQ(filter::matches(row.text, row.script), row.matches) << row.text;
}

TEST(TokenLanguageFilter, ChoosesTheBestInScriptCandidateWithItsShare) {
    // Pieces start with the word-boundary marker; id 10 and id 14 are Latin, and ids 11 and 12 are
    // in another script.
    const std::unordered_map<std::int64_t, std::string> vocabulary{
        {10, "\u2581hi"}, {11, "\u2581\u043c\u0438"}, {12, "\u0434\u0430"}, {13, "\u2581"}, {14, "\u2581ok"}};
    const float inf = std::numeric_limits<float>::infinity();

    // Ties keep the earlier candidate; the share runs over every logit.
    auto choice = filter::filterTopK({10, 11, 12}, {5.0f, 4.0f, 4.0f}, vocabulary, Script::cyrillic);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->tokenId, 11);
    EXPECT_FLOAT_EQ(choice->probability, std::exp(-1.0f) / (1.0f + 2.0f * std::exp(-1.0f)));

    // With every logit at minus infinity a choice is still made: 12 is the first in-script id in
    // list order, and its share is 0 rather than NaN.
    choice = filter::filterTopK({10, 12, 11}, {-inf, -inf, -inf}, vocabulary, Script::cyrillic);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->tokenId, 12);
    EXPECT_EQ(choice->probability, 0.0f);

    // Ids beyond the logits are not read; a bare word-boundary piece is in every script.
    choice = filter::filterTopK({10, 14, 13, 11}, {1.0f, 3.0f, 2.0f}, vocabulary, Script::cyrillic);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->tokenId, 13);

    // No candidate: unknown ids, other scripts, empty lists.
    EXPECT_FALSE(filter::filterTopK({10, 99}, {1.0f, 2.0f}, vocabulary, Script::cyrillic));
    EXPECT_FALSE(filter::filterTopK({}, {}, vocabulary, Script::latin));
    EXPECT_FALSE(filter::filterTopK({10}, {1.0f}, {}, Script::latin));
}

TEST(Language, ParsesExactCodesOnly) {
    // All 28 languages round-trip through their codes.
    EXPECT_EQ(info::allCases().size(), 28u);
    for (const Language language : info::allCases())
        EXPECT_EQ(info::fromRawValue(info::rawValue(language)), language);
    EXPECT_EQ(info::fromRawValue("el"), Language::greek);
    EXPECT_EQ(info::script(Language::greek), Script::greek);
    EXPECT_EQ(info::script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(info::script(Language::bosnian), Script::latin);
    // Codes must match exactly: uppercase, a region suffix, a leading space or an empty code are
    // rejected.
    for (const char* code : {"EN", "en-US", " en", ""})
        EXPECT_FALSE(info::fromRawValue(code)) << code;
}

} // namespace
} // namespace ondrel::test
