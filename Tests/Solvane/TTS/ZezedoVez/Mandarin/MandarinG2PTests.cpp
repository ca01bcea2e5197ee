// The Mandarin text-to-token pipeline with a small dictionary, the segmentation model and the polyphone
// model.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinG2P.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Support/LogCapture.hpp"
#include "Support/MandarinAssets.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

using G2P = MandarinG2P;

MandarinPinyinDict dictionary() {
    MandarinPinyinDict::Singles singles;
    const std::pair<const char*, std::vector<std::string>> readings[] = {
        {"行", {"xíng", "háng"}}, {"业", {"yè"}},  {"我", {"wǒ"}},  {"很", {"hěn"}},  {"好", {"hǎo"}},
        {"你", {"nǐ"}},           {"儿", {"ér"}},  {"二", {"èr"}},  {"零", {"líng"}}, {"四", {"sì"}},
        {"年", {"nián"}},         {"三", {"sān"}}, {"月", {"yuè"}}, {"五", {"wǔ"}},   {"日", {"rì"}},
        {"了", {"le", "liǎo"}},   {"空", {}},      {"十", {"shí"}}, {"子", {"zi"}},   {"花", {"huā"}},
        {"而", {"ér"}},           {"耳", {"ěr"}},
    };
    for (const auto& [character, list] : readings) {
        std::size_t offset = 0;
        singles[static_cast<std::uint32_t>(foundation::text::nextScalar(character, offset))] = list;
    }
    return MandarinPinyinDict(
        {{"你好", {"nǐ", "hǎo"}}, {"银行", {"yín", "háng"}}, {"十二", {"shí", "èr"}}, {"儿子", {"ér", "zi"}},
         {"花儿", {"huā", "ér"}}, {"一点儿", {"yī", "diǎnr"}}},
        singles);
}

class MandarinG2PTest : public ::testing::Test {
  protected:
    std::shared_ptr<MandarinG2pwModel> polyphoneModel(const ondrel::test::G2pwFixtureOptions& options = {}) {
        ondrel::test::writeG2pwFixture(tmp.path(), options);
        return std::make_shared<MandarinG2pwModel>(
            coreml::MLModel::load(tmp.path() / "g2pw.mlmodelc"),
            MandarinBertTokenizer::load(tmp.path() / "vocab.txt"),
            MandarinPolyphoneCatalog::load(tmp.path() / "POLYPHONIC_CHARS.txt"));
    }
    static std::string failure(const G2P& g2p, const std::string& text) {
        try {
            return "returned " + g2p.phonemize(text);
        } catch (const ZezedoVezError& error) {
            EXPECT_EQ(error.kind(), ZezedoVezError::Kind::inputProcessingFailed);
            return error.what();
        }
    }
    foundation::ScopedTemporaryDirectory tmp{"mandarin-g2p"};
};

TEST_F(MandarinG2PTest, TextThroughThePipeline) {
    const G2P g2p(dictionary(), MandarinJiebaHmm(MandarinJiebaHmmTables{}), nullptr);
    const std::pair<const char*, const char*> cases[] = {
        {"abc 我", "abc 我3"}, // Latin letters beside speech stay as literal text
        {"我😀", "我3😀"},                         // unknown to both dictionaries: its own literal
        {"你好你好", "ㄋㄧ2ㄏㄠ2ㄋㄧ2ㄏㄠ3"},    // one run of third tones
        {"你好，你好", "ㄋㄧ2ㄏㄠ3,ㄋㄧ2ㄏㄠ3"}, // the comma splits it
        {"「好」 。", "\u201Cㄏㄠ3\u201D ."},
        {"行儿", "ㄒ应ㄦ2"}, // erhua on the dictionary's first reading
        {"银行", "阴2ㄏㄤ2"},
        // Erhua is the suffix 儿 only: 二, 而 and 耳 after a syllable, and a leading 儿, stay syllables.
        {"2024年", "ㄦ4ㄌ应2ㄦ4ㄙㄭ4ㄋ言2"},
        {"2024年3月5日", "ㄦ4ㄌ应2ㄦ4ㄙㄭ4ㄋ言2ㄙㄢ1月4ㄨ3ㄖ十4"},
        {"十二", "ㄕ十2ㄦ4"},
        {"儿子", "ㄦ2ㄗㄭ5"},
        {"花儿", "ㄏ穵ㄦ1"},
        {"一点儿", "ㄧ4ㄉ言ㄦ3"}, // a reading that spells its erhua ("diǎnr")
        {"我而", "我3ㄦ2"},
        {"我耳", "我2ㄦ3"},
        {"22", "ㄦ4ㄕ十2ㄦ4"}, // digits through the Mandarin number normaliser
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(g2p.phonemize(text), expected) << text;

    EXPECT_EQ(failure(g2p, "   "), "ZezedoVez input processing failed: (empty input)");
    EXPECT_EQ(failure(g2p, "\u3000\u3000"), "ZezedoVez input processing failed: (empty input)");
    // Text that leaves no syllable: Latin words, punctuation, emoji.
    for (const char* nothing : {"abc", "hello world", "，。!", "\xF0\x9F\x98\x80"})
        EXPECT_EQ(failure(g2p, nothing), "ZezedoVez input processing failed: (empty input)") << nothing;
    EXPECT_EQ(failure(g2p, "空"), "returned 空"); // an empty reading list: the character is literal text

    EXPECT_TRUE(G2P::looksLikeHanzi("\u3007"));
    EXPECT_TRUE(G2P::looksLikeHanzi("abc行"));
    EXPECT_FALSE(G2P::looksLikeHanzi(""));
    EXPECT_FALSE(G2P::looksLikeHanzi("abc"));
    EXPECT_EQ(G2P::normalizeText(" a \t\n b\u3001 "), "a b,");
}

TEST_F(MandarinG2PTest, UserLexicon) {
    G2P g2p(dictionary(), MandarinCustomLexicon::parse(
                              "很 @ㄏㄣ3\n哈哈 @ㄏㄚ1 @ㄏㄚ1\n哈哈哈 @ㄏㄚ1 ha1 @ㄏㄚ1\n好了 hao3 le5\n"));
    // The word after uncovered characters comes after them; its raw token ends the syllable run.
    EXPECT_EQ(g2p.phonemize("我很好"), "我3ㄏㄣ3ㄏㄠ3");
    EXPECT_EQ(g2p.phonemize("好了"), "ㄏㄠ3ㄌㄜ5");

    const auto chars = [](const std::string& text) { return foundation::text::graphemeClusters(text); };
    EXPECT_EQ(g2p.segment(chars("哈哈")).segments, (std::vector<G2P::Segment>{G2P::Literal{"ㄏㄚ1ㄏㄚ1"}}));
    EXPECT_EQ(g2p.segment(chars("哈哈哈")).segments,
              (std::vector<G2P::Segment>{G2P::Literal{"ㄏㄚ1"}, G2P::Syllables{{{"ha", 1}}},
                                         G2P::Literal{"ㄏㄚ1"}}));

    g2p.setCustomLexicon(MandarinCustomLexicon::empty());
    EXPECT_EQ(g2p.phonemize("我很好"), "我2ㄏㄣ2ㄏㄠ3"); // the dictionary's 很: one run of third tones
}

TEST_F(MandarinG2PTest, PolyphonesThroughTheModel) {
    const G2P withModel(dictionary(), std::nullopt, polyphoneModel());
    // 行 before 业 reads háng; the model's reading stands alone (no erhua with 儿, no sandhi).
    EXPECT_EQ(withModel.phonemize("行业"), "ㄏㄤ2ㄝ4");
    EXPECT_EQ(withModel.phonemize("行儿"), "ㄒㄧㄥ2ㄦ2");
    const auto targets = withModel.segment(foundation::text::graphemeClusters("我行了")).polyphoneTargets;
    EXPECT_EQ(targets, (std::vector<G2P::PolyphoneTarget>{{1, 1}, {2, 2}}));

    const G2P withoutModel(dictionary(), std::nullopt, nullptr);
    EXPECT_EQ(withoutModel.phonemize("行业"), "ㄒ应2ㄝ4");

    const G2P broken(dictionary(), std::nullopt, polyphoneModel({.noLogits = true}));
    ondrel::test::LogCapture log;
    EXPECT_EQ(broken.phonemize("行业"), "ㄒ应2ㄝ4");
    EXPECT_EQ(
        log.lines(AppLogger::Level::warning),
        std::vector<std::string>{"g2pW disambiguation failed (g2pW model output 'logits' is missing) \u2014 "
                                 "falling back to dict pick"});
}

TEST_F(MandarinG2PTest, AssetsReadFromAModelFolder) {
    ondrel::test::writeMandarinAssets(tmp.path() / "zh");
    const auto g2p = tmp.path() / "zh" / "g2p";
    const auto g2pw = tmp.path() / "zh" / "g2pw";
    const G2P pipeline(
        MandarinPinyinDict::load(g2p / "pinyin_single.bin", g2p / "pinyin_phrases.bin"),
        MandarinJiebaHmm(MandarinJiebaHmmTables::load(g2p)),
        std::make_shared<MandarinG2pwModel>(coreml::MLModel::load(g2pw / "g2pw.mlmodelc"),
                                            MandarinBertTokenizer::load(g2pw / "vocab.txt"),
                                            MandarinPolyphoneCatalog::load(g2pw / "POLYPHONIC_CHARS.txt")));
    EXPECT_EQ(pipeline.phonemize("我行业，银行"), "我3ㄏㄤ2ㄝ4,阴2ㄏㄤ2");
}

} // namespace
} // namespace solvane
