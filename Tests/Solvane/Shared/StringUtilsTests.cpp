/*
 * Checks levenshteinDistance, which counts edits over user-perceived characters for text and over
 * elements for lists, and trimmingHorizontalWhitespace. Text compares a precomposed letter equal
 * to its decomposed form, and a multi-code-point emoji or flag costs one edit. Trimming removes
 * spaces and tabs, including non-ASCII spaces, but not line breaks.
 */
#include "Solvane/Shared/StringUtils.hpp"

#include <gtest/gtest.h>

using namespace solvane;

TEST(StringUtils, LevenshteinOverUserPerceivedCharacters) {
    const struct {
        const char* a;
        const char* b;
        int distance;
    } cases[] = {
        {"saturday", "sunday", 3},
        {"", "abc", 3},
        {"abc", "", 3},
        {"abc", "abc", 0},
        {"ab", "ba", 2},                                   // no transposition
        {"caf\xC3\xA9", "cafe\xCC\x81", 0},                // precomposed é vs e + combining acute
        {"caf\xC3\xA9", "cafe", 1},
        {"\xC3\xA9t\xC3\xA9", "e\xCC\x81te\xCC\x81", 0},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D", 1}, // thumbs up with skin tone: one character
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "", 1},                  // flag: two code points, one character
        {"na\xC3\xAFve", "naive", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(std::string_view(c.a), std::string_view(c.b)), c.distance)
            << c.a << " / " << c.b;
    }
}

TEST(StringUtils, LevenshteinOverLists) {
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
    // One substitution ("the" to "a") and one insertion ("sat") give 2.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<std::string>{"the", "cat"},
                                               std::vector<std::string>{"a", "cat", "sat"}),
              2);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{4, 5}), 2);
}

TEST(StringUtils, TrimsHorizontalWhitespaceOnly) {
    // Tabs, ASCII spaces and non-ASCII spaces are removed at both ends; the inner space stays.
    EXPECT_EQ(StringUtils::trimmingHorizontalWhitespace(" \t\xC2\xA0" "a b\xE2\x80\x89\xE3\x80\x80"), "a b");
    // A newline at either end stops the trim, so the spaces inside it are kept.
    EXPECT_EQ(StringUtils::trimmingHorizontalWhitespace("\n a \n"), "\n a \n");
    EXPECT_EQ(StringUtils::trimmingHorizontalWhitespace("   "), "");
    // The spaces around the invalid byte are trimmed.
    EXPECT_EQ(StringUtils::trimmingHorizontalWhitespace(" \xFF "), "\xFF"); // invalid bytes are kept
}
