// The polyphone model's vocabulary, catalogue and classifier, the last through the real runtime with the
// context-reading fixture.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Support/MandarinAssets.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Readings = std::map<std::size_t, std::string>;

class MandarinPolyphoneTest : public ::testing::Test {
  protected:
    // Writes in binary mode with trunc, so "\r\n" reaches the file unchanged and each call
    // replaces any earlier file of that name.
    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(tmp.path() / name, std::ios::binary | std::ios::trunc) << text;
        return tmp.path() / name;
    }
    // Each call rewrites the fixture in the g2pw folder with the given options before loading it.
    // A later call therefore overrides the files an earlier call left behind.
    MandarinG2pwModel model(const ondrel::test::G2pwFixtureOptions& options = {}) {
        ondrel::test::writeG2pwFixture(tmp.path() / "g2pw", options);
        return MandarinG2pwModel(
            coreml::MLModel::load(tmp.path() / "g2pw" / "g2pw.mlmodelc"),
            MandarinBertTokenizer::load(tmp.path() / "g2pw" / "vocab.txt"),
            MandarinPolyphoneCatalog::load(tmp.path() / "g2pw" / "POLYPHONIC_CHARS.txt"));
    }
    // Splits every three bytes, so it assumes each character is a three-byte UTF-8 sequence, as
    // the CJK text in these tests is.
    static std::vector<std::string> chars(const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size(); at += 3)
            out.push_back(text.substr(at, 3)); // CJK: 3 bytes
        return out;
    }
    foundation::ScopedTemporaryDirectory tmp{"g2pw"};
};

TEST_F(MandarinPolyphoneTest, Tokenizer) {
    const auto lf = MandarinBertTokenizer::load(write("lf.txt", "[PAD]\n[UNK]\n\n[CLS]\n[SEP]\n中\n中\n"));
    const auto crlf = MandarinBertTokenizer::load(
        write("crlf.txt", "[PAD]\r\n[UNK]\r\n\r\n[CLS]\r\n[SEP]\r\n中\r\n中\r\n"));
    // The CRLF file yields the same map, so the '\r' is dropped from each token.
    EXPECT_EQ(lf.vocab, crlf.vocab);
    EXPECT_EQ(lf.vocab.at(""), 2);   // an empty line is a token
    EXPECT_EQ(lf.vocab.at("中"), 6); // the later duplicate wins
    // There are seven lines, but 中 appears twice, so only six keys remain.
    EXPECT_EQ(lf.vocab.size(), 6u);  // no token for the piece after the final line feed
    EXPECT_EQ(std::tie(lf.padId, lf.unkId, lf.clsId, lf.sepId), std::make_tuple(0, 1, 3, 4));

    // In the second case [PAD] is missing too, yet [SEP] is the one named.
    const std::pair<std::string, std::string> broken[] = {
        {"[SEP]\n[PAD]\n[UNK]\n", "BERT vocab is missing required special token '[CLS]'"},
        {"[CLS]\n[UNK]\n", "BERT vocab is missing required special token '[SEP]'"},
        {"\n", "BERT vocab is missing required special token '[CLS]'"},
    };
    for (const auto& [text, message] : broken) {
        try {
            MandarinBertTokenizer::load(write("bad.txt", text));
            ADD_FAILURE() << text;
        } catch (const MandarinBertTokenizer::LoadError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    // A file with no bytes gets its own kind, emptyVocab. A file holding a single line feed, as
    // above, is instead reported as missing [CLS].
    const fs::path empty = write("empty.txt", "");
    try {
        MandarinBertTokenizer::load(empty);
        ADD_FAILURE();
    } catch (const MandarinBertTokenizer::LoadError& error) {
        EXPECT_EQ(error.kind(), MandarinBertTokenizer::LoadError::Kind::emptyVocab);
        EXPECT_EQ(error.what(), "BERT vocab at " + empty.string() + " is empty");
    }

    // 600 characters keep their first 510; an unknown one gets [UNK] and a position all the same.
    std::vector<std::string> text(600, "中");
    text[1] = "?";
    // With a length of 512, [CLS] and [SEP] take two slots, leaving room for 510 characters, so
    // the last 90 of the 600 are dropped.
    const auto encoded = lf.encode(text, 512);
    ASSERT_EQ(encoded.inputIds.size(), 512u);
    EXPECT_EQ(encoded.tokenPositionForChar.size(), 510u);
    // Position 0 is [CLS] (3). Position 1 is the first 中 with id 6, the later duplicate. Position
    // 2 is the "?" as [UNK] (1), and the final slot is [SEP] (4).
    EXPECT_EQ(encoded.inputIds[0], 3);
    EXPECT_EQ(encoded.inputIds[1], 6);
    EXPECT_EQ(encoded.inputIds[2], 1);
    EXPECT_EQ(encoded.inputIds[511], 4);
    // Character i sits at token position i + 1 because [CLS] takes position 0, so the [UNK]
    // character at index 1 maps to 2.
    EXPECT_EQ(encoded.tokenPositionForChar[1], 2u);
    const auto shortOne = lf.encode({"中"}, 5);
    // One character plus [CLS] and [SEP] fills three slots, and the remaining two are [PAD] (0).
    // Padding gets mask 0 and every token type is 0.
    EXPECT_EQ(shortOne.inputIds, (std::vector<std::int32_t>{3, 6, 4, 0, 0}));
    EXPECT_EQ(shortOne.attentionMask, (std::vector<std::int32_t>{1, 1, 1, 0, 0}));
    EXPECT_EQ(shortOne.tokenTypeIds, (std::vector<std::int32_t>(5, 0)));
}

TEST_F(MandarinPolyphoneTest, Catalogue) {
    // The text mixes a comment line, CRLF endings, a blank line, a tab separator, a repeated 行
    // ㄒㄧㄥˊ line, padded spaces and a bare "\r" line ending.
    const MandarinPolyphoneCatalog catalog(
        "# heading\r\n行 ㄒㄧㄥˊ\r\n\r\n行\tㄏㄤˊ\r\n行 ㄒㄧㄥˊ\r\n  了  ㄌㄜ˙ \r了 ㄌㄧㄠˇ\n");
    // Characters keep the order in which they first appear.
    EXPECT_EQ(catalog.chars, (std::vector<std::string>{"行", "了"}));
    // The labels are the four distinct readings in sorted order, not file order, and the repeated
    // reading appears once.
    EXPECT_EQ(catalog.labels, (std::vector<std::string>{"ㄌㄜ˙", "ㄌㄧㄠˇ", "ㄏㄤˊ", "ㄒㄧㄥˊ"}));
    // Candidates are label indices in file order: 行's first reading ㄒㄧㄥˊ is label 3, then ㄏㄤˊ is
    // label 2. The repeated line adds nothing.
    EXPECT_EQ(*catalog.candidates("行"), (std::vector<int>{3, 2}));
    EXPECT_EQ(*catalog.candidates("了"), (std::vector<int>{0, 1}));
    EXPECT_EQ(catalog.candidates("中"), nullptr);
    EXPECT_EQ(catalog.charIndex.at("了"), 1);
    // Label 3's trailing ˊ becomes the digit 2. Index 4 is past the four labels, so bopomofo gives
    // nullopt rather than throwing.
    EXPECT_EQ(catalog.bopomofoDigitForm(3), "ㄒㄧㄥ2");
    EXPECT_EQ(catalog.bopomofo(4), std::nullopt);

    const std::pair<const char*, std::string> malformed[] = {
        {"行ㄒㄧㄥˊ\n", "expected '<hanzi><sep><bopomofo>', got '行ㄒㄧㄥˊ'"},
        {"行人 ㄒㄧㄥˊ\n", "expected single hanzi in column 1, got '行人'"},
        {"行 \t \n", "expected '<hanzi><sep><bopomofo>', got '行'"}, // trimmed first, so no separator is left
    };
    for (const auto& [text, detail] : malformed) {
        try {
            MandarinPolyphoneCatalog{text};
            ADD_FAILURE() << text;
        } catch (const MandarinPolyphoneCatalog::LoadError& error) {
            EXPECT_EQ(error.what(), "POLYPHONIC_CHARS.txt parse error: " + detail);
        }
    }
    // A trailing ˊ, ˇ, ˋ or ˙ becomes 2, 3, 4 or 5, and no mark becomes 1. A leading ˙ is left in
    // place and the reading gets 1, while an empty reading stays empty.
    const std::pair<const char*, const char*> tones[] = {
        {"ㄒㄧㄥˊ", "ㄒㄧㄥ2"}, {"ㄉㄜ˙", "ㄉㄜ5"},  {"ㄇㄚ", "ㄇㄚ1"}, {"ㄇㄚˇ", "ㄇㄚ3"},
        {"ㄇㄚˋ", "ㄇㄚ4"},     {"˙ㄉㄜ", "˙ㄉㄜ1"}, {"", ""},
    };
    for (const auto& [reading, digits] : tones)
        EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(reading), digits);
}

TEST_F(MandarinPolyphoneTest, ReadingsFollowTheContextThroughTheModel) {
    auto g2pw = model();
    // 行走 / 行业 / 行 at the end (a tie: the first candidate) / 了解 / 了 before 银.
    EXPECT_EQ(g2pw.disambiguate(chars("行走行业银行"), {0, 2, 5}),
              (Readings{{0, "ㄒㄧㄥˊ"}, {2, "ㄏㄤˊ"}, {5, "ㄒㄧㄥˊ"}}));
    EXPECT_EQ(g2pw.disambiguate(chars("了解了银"), {0, 2}), (Readings{{0, "ㄌㄧㄠˇ"}, {2, "ㄌㄜ˙"}}));
    // Five targets across the two calls above give five runs, one per target here.
    EXPECT_EQ(g2pw.runCount(), 5u);

    // No targets, and targets outside the sentence or the catalogue, run nothing.
    EXPECT_EQ(g2pw.disambiguate(chars("行业"), {}), Readings{});
    // -1 and 3 lie outside the three characters, and 业 and 银 at 1 and 2 are not in the catalogue.
    // No run happens, so the count stays at 5.
    EXPECT_EQ(g2pw.disambiguate(chars("行业银"), {-1, 1, 2, 3}), Readings{});
    EXPECT_EQ(g2pw.runCount(), 5u);

    // A target past the 510 characters the model sees is skipped.
    std::vector<std::string> longText(600, "银");
    longText[500] = "行";
    longText[520] = "行";
    // Targets are given out of order, and the result is keyed by character index. Index 500 is
    // within the first 510 characters, while 520 is past them.
    EXPECT_EQ(g2pw.disambiguate(longText, {520, 500}), (Readings{{500, "ㄒㄧㄥˊ"}}));

    // A character outside the vocabulary reads as [UNK] and can still be a target when it is polyphonic.
    MandarinPolyphoneCatalog withUnknown("行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n重 ㄓㄨㄥˋ\n重 ㄔㄨㄥˊ\n");
    // This uses the same fixture model and vocabulary with a catalogue that adds 重.
    MandarinG2pwModel unknown(coreml::MLModel::load(tmp.path() / "g2pw" / "g2pw.mlmodelc"),
                              MandarinBertTokenizer::load(tmp.path() / "g2pw" / "vocab.txt"), withUnknown);
    EXPECT_EQ(unknown.disambiguate(chars("重业"), {0}).size(), 1u);
}

TEST_F(MandarinPolyphoneTest, OutputTypesAndFaults) {
    // Half-precision logits give the same reading as the default fixture's output.
    auto half = model({.fp16Logits = true});
    EXPECT_EQ(half.disambiguate(chars("行业"), {0}), (Readings{{0, "ㄏㄤˊ"}}));

    // The missing output throws InferenceError with kind missingOutput. This class itself does not
    // fall back to a dictionary reading.
    auto missing = model({.noLogits = true});
    try {
        missing.disambiguate(chars("行业"), {0});
        ADD_FAILURE();
    } catch (const MandarinG2pwModel::InferenceError& error) {
        EXPECT_EQ(error.kind(), MandarinG2pwModel::InferenceError::Kind::missingOutput);
        EXPECT_STREQ(error.what(), "g2pW model output 'logits' is missing");
    }

    // shapeMismatch prefixes its detail with "g2pW shape mismatch: ".
    EXPECT_STREQ(
        MandarinG2pwModel::InferenceError::shapeMismatch("expected 512 elements for shape [1, 512], got 3")
            .what(),
        "g2pW shape mismatch: expected 512 elements for shape [1, 512], got 3");

    // A length the tokenizer pads to that is not the model's: the runtime refuses the input.
    ondrel::test::writeG2pwFixture(tmp.path() / "g2pw");
    // The fixture is rewritten with default options first, since the previous model() call left a
    // fixture without logits. The length 16 is passed as the fourth argument, and the failure
    // surfaces as coreml::MLModelError, not InferenceError.
    MandarinG2pwModel shorter(coreml::MLModel::load(tmp.path() / "g2pw" / "g2pw.mlmodelc"),
                              MandarinBertTokenizer::load(tmp.path() / "g2pw" / "vocab.txt"),
                              MandarinPolyphoneCatalog::load(tmp.path() / "g2pw" / "POLYPHONIC_CHARS.txt"),
                              16);
    EXPECT_THROW(shorter.disambiguate(chars("行业"), {0}), coreml::MLModelError);
}

} // namespace
} // namespace solvane
