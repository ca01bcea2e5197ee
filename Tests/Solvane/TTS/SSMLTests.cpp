/*
 * Tests SSML handling. process replaces phoneme, sub and say-as elements in place and reports each
 * phoneme as an override, placed by the count of words before it in the returned text. The tag
 * parser lists recognised elements last to first, with UTF-8 byte ranges. countWordsBeforeIndex
 * counts only words that end before the index. speakableText strips all remaining markup and
 * decodes character references.
 */
#include "Solvane/TTS/SSML/SSMLProcessor.hpp"
#include "Solvane/TTS/SSML/SSMLTagParser.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using Strings = std::vector<std::string>;

TEST(SSMLProcessor, TextAndOverrides) {
    // The override fields, in order, are: words before the element; ph split on blanks, where an
    // empty ph gives one empty string; ph split into single scalars, blanks included; ph as
    // written; and the element's content, trimmed.
    struct Case {
        const char* name;
        std::string input;
        std::string text;
        std::vector<TtsPhoneticOverride> overrides;
    } cases[] = {
        {"no markup", "Plain text > here", "Plain text > here", {}},
        {"tomato",
         R"(I say <phoneme alphabet="ipa" ph="təˈmeɪtoʊ">tomato</phoneme>.)",
         "I say tomato.",
         {{2, {"təˈmeɪtoʊ"}, {"t", "ə", "ˈ", "m", "e", "ɪ", "t", "o", "ʊ"}, "təˈmeɪtoʊ", "tomato"}}},
        {"any case, single quotes",
         "<PHONEME Ph='a b'> hi </Phoneme>",
         " hi ",
         {{0, {"a", "b"}, {"a", " ", "b"}, "a b", "hi"}}},
        {"ph with outer blanks, empty ph",
         R"(<phoneme ph=" x ">w</phoneme> <phoneme ph="">v</phoneme>)",
         "w v",
         {{0, {"x"}, {" ", "x", " "}, " x ", "w"}, {1, {""}, {}, "", "v"}}},
        {"missing attributes stay as markup",
         R"(<phoneme alphabet="ipa">a</phoneme> <sub x="1">b</sub> <say-as format="y">1900</say-as>)",
         R"(<phoneme alphabet="ipa">a</phoneme> <sub x="1">b</sub> <say-as format="y">1900</say-as>)",
         {}},
        {"unknown and nested markup stays",
         "<b>bold</b> <sub alias='x'><i>y</i></sub>",
         "<b>bold</b> <sub alias='x'><i>y</i></sub>",
         {}},
        {"sub and say-as",
         R"(<sub alias="World Wide Web">WWW</sub> on <say-as interpret-as="date" format="y">1984</say-as>)",
         "World Wide Web on nineteen eighty-four",
         {}},
        {"say-as digits on letters removes the element",
         R"(a<say-as interpret-as="digits">abc</say-as>b)",
         "ab",
         {}},
        // Both indices refer to the returned text, although the second element was replaced first.
        {"two elements",
         R"(<sub alias="one two three">123</sub> <phoneme ph="p">x</phoneme> and <phoneme ph="q">y</phoneme>)",
         "one two three x and y",
         {{3, {"p"}, {"p"}, "p", "x"}, {5, {"q"}, {"q"}, "q", "y"}}},
        // Apostrophes, emoji, "#" and "*" are word characters; a word running up to the element is not
        // counted.
        {"word characters",
         "don't \xE2\x80\xB2x \xF0\x9F\x98\x80 # * a-<phoneme ph='p'>b</phoneme> c<phoneme "
         "ph='q'>d</phoneme>",
         "don't \xE2\x80\xB2x \xF0\x9F\x98\x80 # * a-b cd",
         {{6, {"p"}, {"p"}, "p", "b"}, {7, {"q"}, {"q"}, "q", "d"}}},
    };
    // In "two elements" the first index is 3 because it counts the three words that the sub alias
    // put into the text, not the single word "123" of the input.
    for (const auto& c : cases) {
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text) << c.name;
        EXPECT_EQ(result.phoneticOverrides, c.overrides) << c.name;
    }
}

TEST(SSMLTagParser, TagsLastToFirstWithByteRanges) {
    // "é" before the elements takes two bytes: ranges are byte offsets into the UTF-8 text.
    const std::string input =
        "\xC3\xA9 <say-as interpret-as='time' format='x'>3:05</say-as><sub alias='s'>t</sub>";
    // Tags come last to first, so tags[0] is the sub even though it appears later; this lets a
    // caller replace from the end without shifting earlier ranges.
    const auto tags = SSMLTagParser::parse(input);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].type, (SSMLParsedTag::TagType{SSMLParsedTag::Sub{"s", "t"}}));
    EXPECT_EQ(input.substr(tags[0].range.begin, tags[0].range.end - tags[0].range.begin),
              "<sub alias='s'>t</sub>");
    EXPECT_EQ(tags[1].type, (SSMLParsedTag::TagType{SSMLParsedTag::SayAs{"time", "x", "3:05"}}));
    // The say-as starts at byte 3 (two bytes for é, then a blank) and ends where the sub begins,
    // since the two elements touch.
    EXPECT_EQ(tags[1].range, (SSMLParsedTag::Range{3, tags[0].range.begin}));
    // A phoneme with no alphabet attribute gets "ipa".
    EXPECT_EQ(SSMLTagParser::parse("<phoneme ph='x'>a</phoneme>").front().type,
              (SSMLParsedTag::TagType{SSMLParsedTag::Phoneme{"ipa", "x", "a"}}));
}

TEST(SSMLProcessor, CountWordsBeforeIndex) {
    const std::string text = "I say tomato";
    // Index 6 is where "tomato" starts, after "I" and "say". An index past the end still gives 2,
    // so the final "tomato", with no blank after it, is not counted either.
    EXPECT_EQ(SSMLProcessor::countWordsBeforeIndex(text, 6), 2u);
    EXPECT_EQ(SSMLProcessor::countWordsBeforeIndex(text, 5), 1u) << "a word running up to the index";
    EXPECT_EQ(SSMLProcessor::countWordsBeforeIndex(text, 100), 2u);
    EXPECT_EQ(SSMLProcessor::countWordsBeforeIndex("", 0), 0u);
}

TEST(SSMLProcessor, SpeakableTextDropsOtherMarkupAndDecodesReferences) {
    // Removed tags leave blanks behind, which explains the double and triple spaces in the
    // expected text. "&bogus;" stays as written and "&#0;" leaves nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"<speak>Hello <break time=\"1s\"/>world</speak>", "Hello  world"},
        {"<?xml version=\"1.0\"?><speak><p>One</p><!-- not <spoken> --><p>two</p></speak>", "One   two"},
        {"<speak><say-as interpret-as=\"cardinal\">42</say-as> <sub alias=\"doctor\">Dr.</sub></speak>",
         "forty-two doctor"},
        {"fish &amp; chips &lt;3 &#65;&#x42; &bogus; &#0;", "fish & chips <3 AB &bogus;"},
        {"a < b > c", "a < b > c"}, // not tags
    };
    for (const auto& [ssml, spoken] : cases)
        EXPECT_EQ(solvane::SSMLProcessor::speakableText(ssml), spoken) << ssml;
}
