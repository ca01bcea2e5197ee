/*
 * Exercises the Unicode text layer: normalisation and case mapping, grapheme and word
 * segmentation, character classes, trimming, and conversion between UTF-8, UTF-16 and scalars. It
 * also covers the Regex wrapper on UTF-8 and UTF-16 input, numeric values, line splitting, float
 * parsing and UTF-8 validity. Most tests are tables of inputs and expected outputs written as
 * explicit UTF-8 bytes, with the readable form in a trailing comment. Malformed bytes recur as a
 * case: the tests expect them to read as U+FFFD, or to pass through unchanged, rather than be
 * dropped.
 */
#include "Platform/Foundation/Text.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace text = foundation::text;

namespace {

// "é" as one precomposed scalar and as "e" + combining acute.
const std::string composedE = "\xC3\xA9";
// The same text in two normal forms; nfc and nfd convert between them, and canonicallyEqual treats
// them as equal.
const std::string decomposedE = "e\xCC\x81";

} // namespace

// Full case mapping can change length: folding and uppercasing turn the sharp s into two letters,
// while lowercasing keeps it; each case carries a name so a failure says which transform broke.
TEST(Text, NormalisationAndCaseTable) {
    struct Case {
        std::string (*transform)(std::string_view);
        const char* name;
        std::string input, expected;
    } cases[] = {
        {text::nfc, "nfc", "caf" + decomposedE, "caf" + composedE},
        {text::nfd, "nfd", "caf" + composedE, "caf" + decomposedE},
        {text::nfc, "nfc keeps compatibility forms", "\xEF\xAC\x81", "\xEF\xAC\x81"}, // "ﬁ"
        {text::nfkc, "nfkc", "\xEF\xAC\x81 \xEF\xBC\xA1\xEF\xBC\x91", "fi A1"},       // "ﬁ Ａ１"
        {text::nfkc, "nfkc composes", "E\xCC\x81", "\xC3\x89"},                       // "É"
        {text::caseFolded, "fold",
         "Stra\xC3\x9F"
         "e",
         "strasse"}, // "Straße"
        {text::lowercased, "lower keeps sharp s",
         "STRA\xC3\x9F"
         "E",
         "stra\xC3\x9F"
         "e"},
        {text::uppercased, "upper",
         "stra\xC3\x9F"
         "e",
         "STRASSE"},
        {text::lowercased, "lower ignores locale", "I\xC4\xB0", "ii\xCC\x87"},              // "Iİ"
        {text::lowercased, "lower of final sigma", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"}, // "ΟΣ" -> "ος"
        {text::removingDiacritics, "diacritics", "Caf" + composedE + " na\xC3\xAFve", "Cafe naive"},
        {text::removingDiacritics, "undecomposable letters stay", "\xC3\xB8\xC5\x82",
         "\xC3\xB8\xC5\x82"}, // "øł"
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.transform(c.input), c.expected) << c.name;

    EXPECT_TRUE(text::canonicallyEqual(composedE, decomposedE));
    EXPECT_FALSE(text::canonicallyEqual(composedE, "e"));
    EXPECT_FALSE(text::canonicallyEqual("\xEF\xAC\x81", "fi")) << "compatibility forms are not canonical";
    EXPECT_EQ(text::nfc("plain ascii"), "plain ascii");
    // Also shows that normalisation can grow the text: one invalid byte becomes three bytes.
    EXPECT_EQ(text::nfc("a\xFF"), "a\xEF\xBF\xBD") << "malformed bytes read as U+FFFD";
}

// Clusters follow the extended grapheme rules: two regional indicators make one flag, ZWJ joins
// emoji into one cluster, CR LF stays together, and a combining mark stays with its base.
TEST(Text, GraphemeClustersTable) {
    const std::string flagFR = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"; // regional indicators F + R
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // ZWJ sequence
    const std::string namaste =
        "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87"; // नमस्ते
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> expected;
    } cases[] = {
        {"flag", flagFR + flagFR, {flagFR, flagFR}},
        {"combining acute", decomposedE + "x", {decomposedE, "x"}},
        {"zwj emoji", family + "!", {family, "!"}},
        {"crlf", "a\r\nb", {"a", "\r\n", "b"}},
        {"devanagari",
         namaste,
         {"\xE0\xA4\xA8", "\xE0\xA4\xAE", "\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87"}},
        {"empty", "", {}},
        {"malformed bytes kept",
         "a\xFF"
         "b",
         {"a", "\xFF", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::graphemeClusters(c.input), c.expected) << c.name;
        // graphemeCount must agree with the number of clusters for every case, including the empty
        // one.
        EXPECT_EQ(text::graphemeCount(c.input), c.expected.size()) << c.name;
    }
}

TEST(Text, WordBreaksOfMixedScripts) {
    // "Hello, नमस्ते दुनिया! 你好世界 don't 3.5kg"
    const std::string line =
        "Hello, \xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 "
        "\xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE! "
        "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C don't 3.5kg";
    const std::vector<std::string> expected = {
        "Hello",
        "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
        "\xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE",
        "\xE4\xBD\xA0\xE5\xA5\xBD", // 你好
        "\xE4\xB8\x96\xE7\x95\x8C", // 世界
        "don't",
        "3.5kg",
    };
    // Spaces and punctuation are dropped, and the four-character CJK run splits into two
    // two-character words; an apostrophe or decimal point inside a word keeps it whole.
    EXPECT_EQ(text::words(line), expected);

    // The segments cover the text exactly, with only words flagged as words.
    std::string joined;
    std::vector<std::string> flagged;
    // Concatenating every segment must give back the line, and non-word segments must hold no
    // letter, digit or mark.
    for (const auto& segment : text::wordSegments(line)) {
        joined += segment.text;
        if (segment.isWord)
            flagged.push_back(segment.text);
        else
            EXPECT_FALSE(text::containsScalar(segment.text, text::isAlphanumeric)) << segment.text;
    }
    EXPECT_EQ(joined, line);
    EXPECT_EQ(flagged, expected);
    EXPECT_TRUE(text::words(" ,.! ").empty());
}

// Each class is checked against members and against close non-members: e.g. a combining mark is
// not a letter but is alphanumeric, and zero-width space is control, not whitespace.
TEST(Text, CharacterClassesTable) {
    using Class = bool (*)(char32_t);
    struct Case {
        const char* name;
        Class is;
        std::u32string members, others;
    } cases[] = {
        {"letter", text::isLetter, U"aZ\u00E9\u0928\u4F60", U"1 -\u0301\u094D"},
        {"mark", text::isMark, U"\u0301\u094D\u093F", U"a1"},
        {"decimal digit", text::isDecimalDigit, U"09\u0966\uFF11", U"a\u00BD\u2167"},
        {"number", text::isNumber, U"9\u00BD\u2167", U"a."},
        {"alphanumeric", text::isAlphanumeric, U"a1\u0301\u00BD", U" -'_."},
        {"punctuation", text::isPunctuation, U".,!?'\"-\u0964\u3002\u00BF", U"a+$ "},
        {"symbol", text::isSymbol, U"+$^`\u00A9", U"a.!"},
        {"control", text::isControl, U"\t\n\u0000\u007F\u200B\u200D\uFEFF", U"a \u00A0"},
        {"whitespace", text::isWhitespace, U" \t\n\r\u000B\u000C\u0085\u00A0\u2007\u202F\u2028\u3000",
         U"a\u200B\uFEFF"},
        {"horizontal whitespace", text::isHorizontalWhitespace, U" \t\u00A0\u2009\u202F\u3000",
         U"\n\r\u2028\u200B"},
        {"newline", text::isNewline, U"\n\r\u000B\u000C\u0085\u2028\u2029", U" \t\u00A0"},
        {"uppercase", text::isUppercase, U"A\u00C9\u0130", U"a1\u0928"},
        {"lowercase", text::isLowercase, U"a\u00DF\u03C2", U"A1\u0928"},
        {"emoji presentation", text::isEmojiPresentation, U"\U0001F600\U0001F1EB", U"#1a\u00A9"},
        {"emoji", text::isEmoji, U"\U0001F600#1\u00A9", U"a."},
    };
    for (const auto& c : cases) {
        for (char32_t m : c.members)
            EXPECT_TRUE(c.is(m)) << c.name << " U+" << std::hex << static_cast<int>(m);
        for (char32_t o : c.others)
            EXPECT_FALSE(c.is(o)) << c.name << " U+" << std::hex << static_cast<int>(o);
    }
}

// Trimming works on scalars, so multi-byte no-break spaces are removed at both ends, while the one
// between a and b stays.
TEST(Text, TrimmingTable) {
    const std::string nbsp = "\xC2\xA0", narrowNbsp = "\xE2\x80\xAF", ideographic = "\xE3\x80\x80";
    struct Case {
        const char* name;
        std::string (*trim)(std::string_view);
        std::string input, expected;
    } cases[] = {
        {"no-break spaces", text::trimmingWhitespace, nbsp + narrowNbsp + " a" + nbsp + "b\t" + nbsp,
         "a" + nbsp + "b"},
        {"line breaks", text::trimmingWhitespace, "\r\n\u2028x\u2029\n", "x"},
        {"only space", text::trimmingWhitespace, nbsp + " \n" + ideographic, ""},
        {"nothing to trim", text::trimmingWhitespace, "x", "x"},
        {"empty", text::trimmingWhitespace, "", ""},
        {"zero-width space is not white space", text::trimmingWhitespace,
         "\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},
        {"horizontal keeps line breaks", text::trimmingHorizontalWhitespace, nbsp + "\n a \n\t", "\n a \n"},
        {"malformed bytes are kept", text::trimmingWhitespace, " \xFF a \xC3 ", "\xFF a \xC3"},
    };
    // The horizontal variant stops at line breaks, so the newlines at both ends of that case
    // survive.
    for (const auto& c : cases)
        EXPECT_EQ(c.trim(c.input), c.expected) << c.name;
    // trimming takes any class predicate; here the punctuation at both ends goes, and the accented
    // letter stays.
    EXPECT_EQ(text::trimming("\xC2\xBF"
                             "Qu\xC3\xA9?!",
                             text::isPunctuation),
              "Qu\xC3\xA9"); // "¿Qué?!"
}

TEST(Text, ScalarsAndEncodings) {
    const std::string mixed = "a\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80"; // a é 你 😀
    EXPECT_EQ(text::scalars(mixed), U"a\u00E9\u4F60\U0001F600");
    EXPECT_EQ(text::utf8(text::scalars(mixed)), mixed);
    EXPECT_EQ(text::utf16(mixed), u"a\u00E9\u4F60\U0001F600");
    EXPECT_EQ(text::utf8(text::utf16(mixed)), mixed);
    // Four scalars but five UTF-16 units: the last one lies outside the BMP and needs a surrogate
    // pair.
    EXPECT_EQ(text::utf16Length(mixed), 5u);
    EXPECT_EQ(text::utf8(static_cast<char32_t>(0xD800)), "\xEF\xBF\xBD") << "a surrogate is not a scalar";
    // Overlong, truncated and stray continuation bytes each read as U+FFFD without swallowing what follows.
    EXPECT_EQ(text::scalars("\xC0\xA0"
                            "a\xE4\xBD"
                            "b\x80"),
              U"\uFFFD\uFFFDa\uFFFDb\uFFFD");
}

// Match ranges are byte offsets into the UTF-8 input: "café " takes 6 bytes, so "3.25" spans [6,
// 10).
TEST(Regex, MatchesReportByteRangesAndGroups) {
    // The look-arounds reject digits that touch a word character or a dot, so "x9" and every
    // number in "1.2.3" are skipped, leaving two matches.
    const text::Regex number(R"((?<![\w.])(\d+)(?:\.(\d+))?(?![\w.]))");
    const std::string input =
        "caf\xC3\xA9 3.25 and 7 x9 1.2.3"; // "café" puts the match past a two-byte letter
    const auto matches = number.allMatches(input);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].text(input), "3.25");
    EXPECT_EQ(matches[0].range, (text::Regex::Range{6, 10}));
    EXPECT_EQ(matches[0].group(input, 2), "25");
    EXPECT_EQ(matches[1].text(input), "7");
    EXPECT_EQ(matches[1].group(input, 2), std::nullopt) << "an optional group that took no part";
    // Asking for group 3, beyond the pattern's two groups, also gives nullopt rather than
    // throwing.
    EXPECT_EQ(matches[1].group(input, 3), std::nullopt);

    // Options are passed by designated initialisers; multiline, used below, lets ^ and $ match at
    // each line.
    const text::Regex word(R"(\p{L}+)", {.caseInsensitive = true});
    EXPECT_TRUE(word.matchesWhole("\xE0\xA4\xA8\xE0\xA4\xAE")) << "Unicode letter classes";
    EXPECT_FALSE(word.matchesWhole("ab1"));
    // contains looks for a match anywhere, while matchesWhole needs the whole input to match.
    EXPECT_TRUE(word.contains("1a"));
    EXPECT_FALSE(text::Regex("abc").contains("xABCx"));
    EXPECT_TRUE(text::Regex("abc", {.caseInsensitive = true}).contains("xABCx"));
    EXPECT_FALSE(word.firstMatch("123").has_value());
    EXPECT_EQ(text::Regex("^b$", {.multiline = true}).allMatches("a\nb\nc").size(), 1u);
}

TEST(Regex, ReplacesWithGroupsAndRejectsBadPatterns) {
    const text::Regex pair(R"((\w+)@(\w+))");
    // $n in the template inserts group n and $0 the whole match; the pattern applies to each match
    // in turn.
    EXPECT_EQ(pair.replacingAll("a@b, c@d", "$2 at $1"), "b at a, d at c");
    EXPECT_EQ(pair.replacingFirst("a@b, c@d", "[$0]"), "[a@b], c@d");
    EXPECT_EQ(pair.replacingAll("none here", "x"), "none here");
    EXPECT_EQ(text::Regex(R"(\s+)").replacingAll("a \xC2\xA0\t b", " "), "a b")
        << "\\s covers no-break spaces";
    EXPECT_EQ(text::Regex("x*").replacingAll("ab", "-"), "-a-b-") << "empty matches advance";
    // A backslash before $ gives a literal dollar sign.
    EXPECT_EQ(text::Regex("\\.").replacingAll("1.5", "\\$"), "1$5");

    EXPECT_THROW(text::Regex("(unclosed"), text::RegexError);
    EXPECT_THROW(text::Regex("(?<=a+)b"), text::RegexError) << "unbounded look-behind";
    // A reference to a group the pattern lacks throws at replacement time, not at construction.
    EXPECT_THROW(pair.replacingAll("a@b", "$9"), text::RegexError);
    try {
        text::Regex("a[");
        FAIL();
    } catch (const text::RegexError& error) {
        // The error message must quote the bad pattern.
        EXPECT_NE(std::string(error.what()).find("a["), std::string::npos) << error.what();
    }
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
    // One const Regex is shared by four threads at once, and every result must still be exact.
    const text::Regex vowel("[aeiou]");
    std::vector<std::thread> threads;
    std::vector<std::string> results(4);
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                results[t] = vowel.replacingAll("education " + std::to_string(t), "_");
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < results.size(); ++t)
        EXPECT_EQ(results[t], "_d_c_t__n " + std::to_string(t));
}

TEST(Regex, Utf16TextReportsCodeUnitRanges) {
    // "😀" takes two UTF-16 units (four UTF-8 bytes), so the number starts at unit 3, byte 5.
    const text::Regex number(R"((\d+)(?:\.(\d+))?)");
    const std::u16string input = u"a \U0001F600 42 and 7.5";
    const auto matches = number.allMatches(input);
    ASSERT_EQ(matches.size(), 2u);
    // Ranges count UTF-16 code units: "a", a space, two units for the emoji and a space come
    // first, so "42" spans [5, 7).
    EXPECT_EQ(matches[0].range, (text::Regex::Range{5, 7}));
    EXPECT_EQ(matches[0].text(input), u"42");
    EXPECT_EQ(matches[0].group(input, 2), std::nullopt) << "a group that took no part";
    EXPECT_EQ(matches[1].group(input, 2), u"5");
    EXPECT_EQ(number.firstMatch(std::u16string(u"none")), std::nullopt);
    // In UTF-8 the emoji takes four bytes, so the same "42" spans bytes [7, 9).
    EXPECT_EQ(number.firstMatch(text::utf8(input))->range, (text::Regex::Range{7, 9})) << "UTF-8 unchanged";
}

TEST(Text, NumericTypeAndValue) {
    // isNumeric covers any character with a numeric value and is wider than isNumber, which goes
    // by category.
    EXPECT_TRUE(text::isNumeric(U'7'));
    EXPECT_TRUE(text::isNumeric(U'\u00BD')); // "½"
    EXPECT_TRUE(text::isNumeric(U'\u4E09')); // "三": a numeric value, though a letter by category
    EXPECT_FALSE(text::isNumber(U'\u4E09'));
    EXPECT_FALSE(text::isNumeric(U'x'));
    // numericValue returns a double, so ½ compares exactly to 0.5; a character with no value gives
    // nullopt.
    EXPECT_EQ(text::numericValue(U'\u00BD'), 0.5);
    EXPECT_EQ(text::numericValue(U'\u0663'), 3.0); // Arabic-Indic three
    EXPECT_EQ(text::numericValue(U'-'), std::nullopt);
}

TEST(Text, NonEmptyLinesAndFirstGraphemeUpperCase) {
    const std::vector<std::string> expected{"a", "b", "c", "d", "e f"};
    // LF, CR LF, U+2028, U+0085 and a blank line between; the space inside a line stays.
    EXPECT_EQ(text::nonEmptyLines("a\nb\r\n\r\nc\u2028d\u0085e f\n"), expected);
    // Only line breaks are given, so no line comes out.
    EXPECT_TRUE(text::nonEmptyLines("\r\n\n").empty());

    EXPECT_EQ(text::uppercasingFirstGrapheme("\u00DFa\u00DF"), "SSa\u00DF");    // only the first "ß" grows
    EXPECT_EQ(text::uppercasingFirstGrapheme(decomposedE + "x"), "E\xCC\x81x"); // the mark goes with its base
    EXPECT_EQ(text::uppercasingFirstGrapheme(""), "");
}

// parseFloat takes the whole string or nothing: hex floats, inf and nan are read, an overflow such
// as 1e50 becomes infinity, and any extra character at either end fails.
TEST(Text, FloatReaderTable) {
    struct FloatCase {
        const char* input;
        std::optional<float> expected;
    } floats[] = {
        {"1.5", 1.5f},          {"1e0", 1.0f},          {"0x1p1", 2.0f},
        {"-inf", -INFINITY},    {"1e50", INFINITY},     {"", std::nullopt},
        {" 1.5", std::nullopt}, {"1.5 ", std::nullopt}, {"1,5", std::nullopt},
    };
    for (const auto& c : floats)
        EXPECT_EQ(text::parseFloat(c.input), c.expected) << c.input;
    EXPECT_TRUE(std::isnan(*text::parseFloat("nan")));
    EXPECT_EQ(text::parseFloat(std::string_view("1\0005", 3)), std::nullopt); // an embedded NUL is a rest
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(text::isValidUtf8("caf" + composedE + "\xEF\xBF\xBD")); // a literal U+FFFD is well-formed
    // A single bad sequence anywhere makes the whole string invalid.
    for (const char* bad : {"\xC3", "a\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
        EXPECT_FALSE(text::isValidUtf8(bad)) << bad;
}
