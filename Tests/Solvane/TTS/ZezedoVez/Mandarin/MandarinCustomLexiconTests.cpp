// The Mandarin user lexicon: the file format with its line numbers, token validation, and lookups.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace solvane {
namespace {

using Lexicon = MandarinCustomLexicon;
using Syllable = MandarinPinyinNormalizer::Syllable;

std::string parseError(const std::string& text) {
    try {
        Lexicon::parse(text);
    } catch (const ZezedoVezError& error) {
        EXPECT_EQ(error.kind(), ZezedoVezError::Kind::inputProcessingFailed);
        return error.what();
    }
    return "no error";
}

TEST(MandarinCustomLexicon, ParsesEntries) {
    // Comment lines, blank lines, lines of only spaces and a tab before '#' all yield no entry, so
    // the result compares equal to empty().
    const Lexicon comments = Lexicon::parse("# a comment\n\n   \n\t# another\n");
    EXPECT_TRUE(comments.isEmpty());
    EXPECT_EQ(comments.maxKeyCharCount(), 0);
    EXPECT_EQ(comments, Lexicon::empty());

    // This input covers spaces around the word, a tab between tokens, '@' bopomofo tokens
    // (including "@,"), an upper-case token with Ü and a CRLF line ending, and all four lines
    // still parse.
    const Lexicon lexicon =
        Lexicon::parse("  银行   yin2\thang2  \n哈 @ㄏㄚ1 @,\n女 NÜ3\n中华人民 Zhong1 hua2 ren2 min2\r\n");
    EXPECT_EQ(lexicon.count(), 4u);
    // The maximum is counted in characters, not bytes: 中华人民 is four characters, or 12 UTF-8 bytes,
    // and is the longest key.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 4);
    EXPECT_EQ(lexicon.entries().at("银行"),
              (std::vector<Lexicon::Token>{Syllable{"yin", 2}, Syllable{"hang", 2}}));
    // NÜ3 is lower-cased and its ü is stored as v, so it becomes {"nv", 3}.
    EXPECT_EQ(lexicon.entries().at("女"), (std::vector<Lexicon::Token>{Syllable{"nv", 3}}));
    EXPECT_EQ(lexicon.entries().at("中华人民").front(), Lexicon::Token(Syllable{"zhong", 1}));
}

TEST(MandarinCustomLexicon, ErrorsNameTheLineOrTheToken) {
    const std::pair<std::string, std::string> cases[] = {
        {"# head\n\n银行\n", "line 3 has no tokens: '银行'"},
        {"a a1\nb b1\n银行 yin2\n\n#\nc c1\n银行 yin2 hang2\n", "duplicate word '银行' on line 7"},
        {"字 zi\n", "'字' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"字 zi0\n", "'字' has invalid pinyin token 'zi0' (expected base+tone-digit, e.g. 'zi4')"},
        {"字 zi6\n", "'字' has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')"},
        {"字 zhx1\n", "'字' token 'zhx1' parsed but MandarinBopomofoMap can't encode it"},
        {"哈 @\n", "'哈' has a bare '@' token"},
        {"哈 @ㄏaㄚ1\n", "'哈' bopomofo token contains char 'a' that is not in the v1.1-zh vocab"},
        // Tokens are checked after every line: the duplicate on a later line wins over a bad token earlier.
        {"字 zi\n字 zi4\n", "duplicate word '字' on line 2"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(parseError(text), "ZezedoVez input processing failed: MandarinCustomLexicon: " + message)
            << text;
    }
    // Unlike "zi" with no tone digit, an upper-case base with a tone digit is accepted.
    EXPECT_NO_THROW(Lexicon::parse("字 Zi4\n"));

    // Both entries are bad, and the expected error names 乙. In a std::map, 乙 (U+4E59) sorts before
    // 甲 (U+7532). Repeating the call three times checks that the same entry is reported every
    // time.
    const std::map<std::string, std::vector<std::string>> twoBad{{"乙", {"x9"}}, {"甲", {"@"}}};
    for (int run = 0; run < 3; ++run) {
        try {
            Lexicon::fromTokenTexts(twoBad);
            ADD_FAILURE();
        } catch (const ZezedoVezError& error) {
            EXPECT_STREQ(error.what(),
                         "ZezedoVez input processing failed: MandarinCustomLexicon: '乙' has invalid "
                         "pinyin token 'x9' (expected base+tone-digit, e.g. 'zi4')");
        }
    }
    // An empty word, an empty token list and an empty token each throw.
    EXPECT_THROW(Lexicon::fromTokenTexts({{"", {"a1"}}}), ZezedoVezError);
    EXPECT_THROW(Lexicon::fromTokenTexts({{"a", {}}}), ZezedoVezError);
    EXPECT_THROW(Lexicon::fromTokenTexts({{"a", {""}}}), ZezedoVezError);

    foundation::ScopedTemporaryDirectory tmp("lexicon");
    const auto file = tmp.path() / "lexicon.txt";
    // The second line is the single byte 0xFF, which never appears in UTF-8. load therefore
    // rejects the whole file, even though its first line is a valid entry, and names the path in
    // the message.
    std::ofstream(file, std::ios::binary) << "字 zi4\n\xFF\n";
    try {
        Lexicon::load(file);
        ADD_FAILURE();
    } catch (const ZezedoVezError& error) {
        EXPECT_EQ(error.what(),
                  "ZezedoVez input processing failed: MandarinCustomLexicon: file is not valid UTF-8 at " +
                      file.string());
    }
    // trunc replaces the bad content, so the same path now loads with one entry.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "字 zi4\n";
    EXPECT_EQ(Lexicon::load(file).count(), 1u);
    // A missing file surfaces as std::system_error, not as a ZezedoVezError.
    EXPECT_THROW(Lexicon::load(tmp.path() / "none.txt"), std::system_error);
}

TEST(MandarinCustomLexicon, LongestMatchAndMerge) {
    const Lexicon lexicon = Lexicon::fromTokenTexts(
        {{"中华", {"zhong1", "hua2"}}, {"中华人", {"a1", "b1", "c1"}}, {"e\u0301", {"@ㄜ2"}}});
    const std::vector<std::string> text{"我", "中", "华", "人", "民", "\u00E9"};
    // At index 1 both 中华 (two characters) and 中华人 (three) match, and the longer one is returned.
    const auto match = lexicon.longestMatch(text, 1);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->length, 3u);
    EXPECT_EQ(lexicon.longestMatch(text, 0), std::nullopt);
    // Index 5 holds the precomposed é while the key is the decomposed form, and it still matches.
    // The '@' is not part of the stored Bopomofo token.
    EXPECT_EQ(lexicon.longestMatch(text, 5)->tokens, (std::vector<Lexicon::Token>{Lexicon::Bopomofo{"ㄜ2"}}));
    // Index 6 equals the text's size: a start at the end gives nullopt rather than throwing.
    EXPECT_EQ(lexicon.longestMatch(text, 6), std::nullopt);
    EXPECT_EQ(Lexicon::empty().longestMatch(text, 0), std::nullopt);

    EXPECT_EQ(lexicon.merged(lexicon), lexicon);
    const Lexicon other = Lexicon::fromTokenTexts({{"中华", {"zhong4", "hua4"}}, {"人", {"ren2"}}});
    // The entry from other replaces this lexicon's 中华, and 人 is new, so 3 + 1 = 4 entries.
    const Lexicon merged = lexicon.merged(other);
    EXPECT_EQ(merged.count(), 4u);
    EXPECT_EQ(merged.entries().at("中华"), other.entries().at("中华"));
}

} // namespace
} // namespace solvane
