// The multilingual G2P model through the real runtime on the byte-echo models, and its language table.
#include "Solvane/TTS/G2P/G2PCacheFixture.hpp"

#include "Solvane/TTS/G2P/MultilingualG2PModel.hpp"
#include "Support/G2PToneModels.hpp"
#include "Support/LogCapture.hpp"

namespace solvane {
namespace {

using Strings = std::vector<std::string>;
using ondrel::test::ByteEchoVariant;
using Level = AppLogger::Level;

// Fixture on the shared G2P cache test with one multilingual model per test, which loads at its
// first call.
class MultilingualG2PModelTest : public ondrel::test::G2PCacheTest {
  protected:
    MultilingualG2PModel model;
};

// A voice name maps by its first character, lowercase only, and needs at least two characters:
// "zm" maps, while "", "a", "Af_heart" and the unknown "xf_voice" give no language.
TEST(MultilingualG2PLanguage, CodesPrefixesAndVoices) {
    EXPECT_EQ(prefix(MultilingualG2PLanguage::brazilianPortuguese), "<por-bz>: ");
    EXPECT_EQ(MultilingualG2PLanguageFromRawValue("cmn"), MultilingualG2PLanguage::mandarinChinese);
    // Raw values match case-sensitively, so the uppercase code is not found.
    EXPECT_EQ(MultilingualG2PLanguageFromRawValue("CMN"), std::nullopt);
    const std::vector<std::pair<const char*, std::optional<MultilingualG2PLanguage>>> voices{
        {"af_heart", MultilingualG2PLanguage::americanEnglish},
        {"zm", MultilingualG2PLanguage::mandarinChinese},
        {"bm_george", MultilingualG2PLanguage::britishEnglish},
        {"pf_dora", MultilingualG2PLanguage::brazilianPortuguese},
        {"", std::nullopt},
        {"a", std::nullopt},
        {"Af_heart", std::nullopt},
        {"xf_voice", std::nullopt},
    };
    for (const auto& [voice, language] : voices)
        EXPECT_EQ(fromKokoroVoice(voice), language) << voice;
}

// The byte-echo models return the input ids unchanged, so the output is the language-tagged word
// itself, split into characters.
TEST_F(MultilingualG2PModelTest, EchoesTheTaggedWordsBytes) {
    ondrel::test::writeByteEchoG2P(multilingualG2PFolder());
    std::vector<std::int32_t> expected;
    // Each input id is the byte value plus 3; inputIds must give exactly this for the tag and word
    // together.
    for (const char c : std::string("<eng-us>: hi"))
        expected.push_back(c + 3);
    EXPECT_EQ(MultilingualG2PModel::inputIds("hi", MultilingualG2PLanguage::americanEnglish), expected);

    ondrel::test::LogCapture log;
    // "<eng-us>: hi" has 12 bytes; dropping the blank leaves these 11 characters.
    EXPECT_EQ(model.phonemize("hi", MultilingualG2PLanguage::americanEnglish),
              (Strings{"<", "e", "n", "g", "-", "u", "s", ">", ":", "h", "i"}));
    EXPECT_TRUE(
        log.contains(Level::info, "Loaded multilingual G2P CoreML models from " + multilingualG2PFolder().string()));
    // Multi-byte characters come back whole; tabs and blanks are dropped.
    EXPECT_EQ(model.phonemize("é\tø", MultilingualG2PLanguage::french),
              (Strings{"<", "f", "r", "a", ">", ":", "é", "ø"}));
}

// An immediate end token and bytes that are not valid UTF-8 both give no result; a decoder that
// never ends is cut off.
TEST_F(MultilingualG2PModelTest, DecoderVariants) {
    ondrel::test::writeByteEchoG2P(multilingualG2PFolder(), ByteEchoVariant::endFirst);
    EXPECT_EQ(model.phonemize("hi", MultilingualG2PLanguage::americanEnglish), std::nullopt);

    // A new model for each variant, so each loads the files written just before it.
    MultilingualG2PModel invalid;
    ondrel::test::writeByteEchoG2P(multilingualG2PFolder(), ByteEchoVariant::invalidUtf8);
    EXPECT_EQ(invalid.phonemize("hi", MultilingualG2PLanguage::americanEnglish), std::nullopt);

    MultilingualG2PModel endless;
    ondrel::test::writeByteEchoG2P(multilingualG2PFolder(), ByteEchoVariant::neverEnds);
    const auto characters = endless.phonemize("hi", MultilingualG2PLanguage::americanEnglish);
    ASSERT_TRUE(characters);
    // 128 bytes: the 12 of the input, then "a" for the rest; the blank is dropped.
    ASSERT_EQ(characters->size(), 127u);
    // After the 11 non-blank input characters, the remaining 116 are all "a": 11 + 116 = 127.
    EXPECT_EQ(Strings(characters->begin() + 11, characters->end()), Strings(116, "a"));
}

// Under CI a missing model only warns and returns nothing from phonemize, but
// ensureModelsAvailable still throws; without CI the error names the encoder first, and the
// decoder once the encoder exists.
TEST_F(MultilingualG2PModelTest, MissingFilesWithAndWithoutCI) {
    setCI(true);
    {
        ondrel::test::LogCapture log;
        EXPECT_EQ(model.phonemize("hi", MultilingualG2PLanguage::spanish), std::nullopt);
        EXPECT_EQ(log.lines(Level::warning),
                  Strings{"Multilingual G2P unavailable in CI, returning nil for word: hi"});
    }
    EXPECT_THROW(model.ensureModelsAvailable(), MultilingualG2PError);

    setCI(false);
    const auto encoder = multilingualG2PFolder() / "MultilingualG2PEncoder.mlmodelc";
    try {
        model.phonemize("hi", MultilingualG2PLanguage::spanish);
        ADD_FAILURE() << "no error";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::modelLoadFailed);
        EXPECT_EQ(error.what(),
                  "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc "
                  "not found at " +
                      encoder.string());
    }
    // With the encoder present, the decoder is named.
    ondrel::test::writeByteEchoG2P(multilingualG2PFolder());
    // Only the decoder is removed, so the encoder check passes and the decoder is the one
    // reported.
    std::filesystem::remove_all(multilingualG2PFolder() / "MultilingualG2PDecoder.mlmodelc");
    try {
        model.ensureModelsAvailable();
        ADD_FAILURE() << "no error";
    } catch (const MultilingualG2PError& error) {
        EXPECT_NE(std::string(error.what()).find("MultilingualG2PDecoder.mlmodelc not found at"),
                  std::string::npos);
    }
}

} // namespace
} // namespace solvane
