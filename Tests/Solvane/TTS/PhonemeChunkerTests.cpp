/*
 * Checks PhonemeChunker::chunk, which splits text into trimmed pieces of at most maxLength
 * characters, counting combined marks and emoji sequences as one character and cutting at the last
 * blank or boundary mark in each window, or hard at the limit when there is none. It also checks
 * splitAtBestBoundary, which halves a piece that is too long to speak.
 */
#include "Solvane/TTS/Shared/PhonemeChunker.hpp"

#include <gtest/gtest.h>

using solvane::PhonemeChunker::chunk;
using Pieces = std::vector<std::string>;

namespace {
const std::string eAcute = "e\xCC\x81";                          // "e" + combining acute: one character
const std::string thumbsUp = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // 👍 + skin tone: one character
} // namespace

// Traced: "ab cdefghij" with 5 takes window "ab cd" and cuts at its blank to give "ab"; the blank
// is skipped, "cdefg" has no cut point so it is cut hard at 5, and "hij" is the rest.
TEST(PhonemeChunker, CutsAtTheLastBlankOrPunctuationOfEachWindow) {
    struct Case {
        const char* name;
        std::string text;
        std::ptrdiff_t maxLength;
        Pieces expected;
    } cases[] = {
        {"empty", "", 5, {}},
        {"blanks only", "   ", 1, {}},
        {"blanks only, long limit", " \t\n ", 10, {}},
        {"exactly the limit, blanks counted", " ab c ", 6, {"ab c"}},
        {"leading blank skipped before measuring", " abcde", 5, {"abcde"}},
        {"blank cut, then hard cut", "ab cdefghij", 5, {"ab", "cdefg", "hij"}},
        {"punctuation stays with its piece", "ab,cdef", 4, {"ab,", "cdef"}},
        {"the last candidate wins", "a b.c d", 5, {"a b.", "c d"}},
        {"window start is no cut point", ",abcd", 3, {",ab", "cd"}},
        {"line breaks cut and trim", "ab\ncd\n\nef", 5, {"ab", "cd", "ef"}},
        {"ellipsis and em dash",
         "ab\xE2\x80\xA6"
         "cd\xE2\x80\x94"
         "ef",
         4,
         {"ab\xE2\x80\xA6", "cd\xE2\x80\x94", "ef"}},
        {"combining marks are one character",
         eAcute + eAcute + " " + eAcute + eAcute,
         2,
         {eAcute + eAcute, eAcute + eAcute}},
        {"emoji sequence is one character", thumbsUp + thumbsUp + " x", 2, {thumbsUp + thumbsUp, "x"}},
    };
    // The case name labels any mismatch.
    for (const auto& c : cases)
        EXPECT_EQ(chunk(c.text, c.maxLength), c.expected) << c.name;
}

TEST(PhonemeChunker, CustomBoundariesAndBadLimit) {
    // An empty boundary set leaves only white space as a cut point, so the comma is no cut and the
    // first piece is cut hard at 4.
    EXPECT_EQ(chunk("ab,cdef", 4, {}), (Pieces{"ab,c", "def"})) << "only white space cuts";
    EXPECT_EQ(chunk("ab|cdef", 4, {"|"}), (Pieces{"ab|", "cdef"}));
    // A limit of zero or below throws, even for empty text.
    EXPECT_THROW(chunk("abc", 0), std::invalid_argument);
    EXPECT_THROW(chunk("", -1), std::invalid_argument);
}

TEST(PhonemeChunker, SplitAtBestBoundaryForAPieceTooLongToSpeak) {
    using solvane::PhonemeChunker::splitAtBestBoundary;
    using Halves = std::optional<std::pair<std::string, std::string>>;
    // In "a, bcdefgh ijklmnop" (19 characters) the comma at index 1 lies outside the middle half,
    // so the blank at index 10, nearest the middle, is chosen.
    const std::pair<std::string, Halves> cases[] = {
        {"ab cd ef gh", Halves{{"ab cd", "ef gh"}}},         // the blank nearest the middle
        {"abc de, fgh ij", Halves{{"abc de,", "fgh ij"}}},   // a mark in the middle half wins over blanks
        {"a, bcdefgh ijklmnop", Halves{{"a, bcdefgh", "ijklmnop"}}}, // a mark near the edge does not
        {"abcdef", std::nullopt},                              // one word
        {" abcdef. ", std::nullopt},                           // a mark or blank at an end cuts nothing
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(splitAtBestBoundary(text), expected) << text;
}
