// Cutting text into chunks and encoding a chunk into the text models' ids and mask.
#include "Solvane/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Platform/Foundation/Text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace solvane {
namespace {

using Chunks = std::vector<std::string>;

TEST(Supertonic3TextChunker, CutsAtParagraphsSentencesCommasAndWords) {
    const std::string sentence100 = [] {
        std::string s;
        while (s.size() < 95)
            s += "word ";
        return s + "ends";
    }(); // 99 characters, no comma
    const std::string word80(80, 'x');
    struct Case {
        std::string text;
        int maxLen;
        Chunks expected;
    };
    const std::vector<Case> cases{
        {"", 70, {}},
        {" \n\t \n ", 70, {}},
        {"One.\n\nTwo.", 70, {"One.", "Two."}},
        {"First paragraph.\n  \n\n\nSecond one.\n", 70, {"First paragraph.", "Second one."}},
        {"Dr. Smith arrived. He sat down.", 20, {"Dr. Smith arrived.", "He sat down."}},
        {"Hi there. How are you? Fine!", 20, {"Hi there.", "How are you? Fine!"}},
        {"aaaa, bb, cccc", 9, {"aaaa, bb", "cccc"}},
        {"a, b", 3, {"a", "b"}},
        // A word longer than a chunk is cut into pieces of the limit: every character is spoken.
        {"short " + word80 + " tail", 70, {"short", std::string(70, 'x'), "xxxxxxxxxx", "tail"}},
        // Characters are user-perceived: "é" as e + U+0301 and a flag count one each.
        {"e\u0301e\u0301 \U0001F1EB\U0001F1F7\U0001F1EB\U0001F1F7 ab",
         5,
         {"e\u0301e\u0301 \U0001F1EB\U0001F1F7\U0001F1EB\U0001F1F7", "ab"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.expected)
            << c.text << " at " << c.maxLen;

    const Chunks long100 = Supertonic3TextChunker::chunk(sentence100, 70);
    ASSERT_EQ(long100.size(), 2u);
    for (const auto& piece : long100)
        EXPECT_LE(foundation::text::graphemeCount(piece), 70u) << piece;
    EXPECT_EQ(long100[0] + " " + long100[1], sentence100);
    EXPECT_EQ(Supertonic3TextChunker::chunk(word80, 70), (Chunks{std::string(70, 'x'), "xxxxxxxxxx"}));
}

TEST(Supertonic3TextChunker, LongSentencesFallBackToCommasThenWords) {
    // Three sentences of 30 characters at 40: the second starts a new chunk; a 50-character clause list is
    // cut at its commas, which are lost at the cut.
    const std::string s30 = "This sentence has thirty ch's.";
    ASSERT_EQ(s30.size(), 30u);
    EXPECT_EQ(Supertonic3TextChunker::chunk(s30 + " " + s30, 40), (Chunks{s30, s30}));
    EXPECT_EQ(Supertonic3TextChunker::chunk("alpha beta gamma, delta epsilon zeta, eta theta iota.", 36),
              (Chunks{"alpha beta gamma, delta epsilon zeta", "eta theta iota."}));
    // Nothing is lost but commas and white space.
    EXPECT_EQ(Supertonic3TextChunker::chunk("one two three four five six seven", 10),
              (Chunks{"one two", "three four", "five six", "seven"}));
}

std::vector<std::int64_t> identityIndexer(std::size_t size) {
    std::vector<std::int64_t> indexer(size);
    std::iota(indexer.begin(), indexer.end(), 0);
    return indexer;
}

TEST(Supertonic3UnicodeProcessor, PreprocessNormalisesAndTags) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Hello", "<en>Hello.</en>"},
        {"Hello!", "<en>Hello!</en>"},
        {"\u201CHello\u201D", "<en>\"Hello\"</en>"},
        {"me@home now", "<en>me at home now.</en>"},
        {"a @ b", "<en>a at b.</en>"},
        {"x \u2014 y_z [w] a|b c/d #e", "<en>x - y z w a b c d e.</en>"},
        // The space in front of "'" goes too, in the fixed order of the clean-up.
        {"It\u2019s `q` done , really ?", "<en>It's'q' done, really?</en>"},
        {"say \"\"\"hi\"\"\" ''x''", "<en>say \"hi\"'x'</en>"},
        {"love \u2665 it \u00A9 back\\slash", "<en>love it backslash.</en>"},
        {"e.g., this; i.e., that", "<en>for example, this; that is, that.</en>"},
        {"smile \U0001F600 go \U0001F680 \u2600", "<en>smile go.</en>"},
        {"\uFB01ne \u2460", "<en>fine 1.</en>"}, // compatibility decomposition: ligature, circled digit
        {"done\u3002", "<ja>done\u3002</ja>"},
        {"\U0001F600\U0001F389", "<en></en>"},
    };
    for (const auto& [input, expected] : cases) {
        const std::string lang = expected.substr(1, 2);
        EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(input, lang), expected) << input;
    }
}

TEST(Supertonic3UnicodeProcessor, EncodesScalarsIntoAFixedRow) {
    const Supertonic3UnicodeProcessor processor(identityIndexer(128));
    const auto encoded = processor.encode({"Hi"}, {"en"});
    ASSERT_EQ(encoded.ids.size(), 1u);
    ASSERT_EQ(encoded.ids[0].size(), 128u);
    const std::string tagged = "<en>Hi.</en>";
    for (std::size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(encoded.ids[0][i], i < tagged.size() ? tagged[i] : 0) << i;
        EXPECT_EQ(encoded.mask[0][0][i], i < tagged.size() ? 1.0f : 0.0f) << i;
    }
    ASSERT_EQ(encoded.mask[0].size(), 1u);

    // A scalar at or past the indexer's end gets -1: "è" and "é" decompose into "e" and U+0300 / U+0301,
    // and the indexer ends at U+0301.
    const auto past = Supertonic3UnicodeProcessor(identityIndexer(0x301)).encode({"\u00E8\u00E9"}, {"en"});
    EXPECT_EQ(std::vector<std::int64_t>(past.ids[0].begin() + 4, past.ids[0].begin() + 8),
              (std::vector<std::int64_t>{'e', 0x300, 'e', -1}));

    // 57 Hangul syllables become 171 jamo: more than a row holds, refused rather than cut short (the manager
    // cuts such a chunk again before it gets here). An emoji-only text leaves nothing between the tags.
    std::string hangul;
    for (int i = 0; i < 57; ++i)
        hangul += "\uD55C";
    const auto refusal = [](const std::function<void()>& encode) {
        try {
            encode();
        } catch (const Supertonic3Error& error) {
            return std::pair{error.kind(), std::string(error.what())};
        }
        return std::pair{Supertonic3Error::Kind::notInitialized, std::string("no error")};
    };
    const Supertonic3UnicodeProcessor korean(identityIndexer(0x1200));
    EXPECT_EQ(refusal([&] { korean.encode({hangul}, {"ko"}); }),
              std::pair(Supertonic3Error::Kind::textTooLong, std::string(Supertonic3Error::textTooLong(181, 128).what())));
    EXPECT_EQ(refusal([&] { processor.encode({"\U0001F600"}, {"en"}); }).first, Supertonic3Error::Kind::emptyText);
}

TEST(Supertonic3UnicodeProcessor, RefusesALanguageOutsideTheList) {
    const Supertonic3UnicodeProcessor processor(identityIndexer(128));
    for (const std::string code : {"zh", "EN", ""}) {
        try {
            processor.encode({"fine", "x"}, {"en", code});
            ADD_FAILURE() << code;
        } catch (const Supertonic3Error& e) {
            EXPECT_EQ(e.kind(), Supertonic3Error::Kind::unsupportedLanguage);
            EXPECT_EQ(
                std::string(e.what()),
                "Supertonic3 unsupported language '" + code +
                    "'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, it, "
                    "lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na");
        }
    }
}

TEST(Supertonic3UnicodeProcessor, MaskRows) {
    const auto rows = Supertonic3UnicodeProcessor::mask({0, 2, 9}, 4);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::vector<float>>{{0, 0, 0, 0}}));
    EXPECT_EQ(rows[1], (std::vector<std::vector<float>>{{1, 1, 0, 0}}));
    EXPECT_EQ(rows[2], (std::vector<std::vector<float>>{{1, 1, 1, 1}}));
}

} // namespace
} // namespace solvane
