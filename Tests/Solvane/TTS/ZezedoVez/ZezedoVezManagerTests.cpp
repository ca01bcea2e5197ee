// The Kokoro manager on the tone voice, from text or phonemes to WAV bytes: each variant's front end (the
// English road through normalizer, lexicon and letter-copy G2P; the Mandarin road through the pipeline;
// none for Japanese), chunking of long phoneme text, voices, custom lexicons, degraded English front end,
// clean-up and reload.
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"
#include "Solvane/TTS/G2P/G2PModel.hpp"
#include "Solvane/TTS/Shared/PhonemeChunker.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezModelStore.hpp"
#include "Solvane/TTS/ZezedoVez/Manager/ZezedoVezManager.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Solvane/TTS/EnglishNumberForms.hpp"
#include "Support/G2PToneModels.hpp"
#include "Support/LogCapture.hpp"
#include "Support/ZezedoVezToneVoice.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Env = foundation::environment::ScopedOverride;
using Kind = ZezedoVezError::Kind;

// The tone voice as the user's whole speech cache ($XDG_CACHE_HOME/solvane/Models), written once.
class ZezedoVezManagerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cache_ = new foundation::ScopedTemporaryDirectory("kokoro-manager");
        ondrel::test::writeKokoroToneVoice(cache_->path() / "solvane" / "Models");
    }
    static void TearDownTestSuite() { delete cache_; }

    ZezedoVezManager::Options options() { return {.g2pModel = &g2p_}; }

    // The ids the vocabulary gives phoneme text, boundary ids included.
    static std::vector<std::int32_t> idsOf(const std::string& phonemes) {
        std::vector<std::int32_t> ids{0};
        for (const std::string& c : foundation::text::graphemeClusters(phonemes)) {
            for (const auto& p : ondrel::test::kokoroToneAlphabet()) {
                if (p.character == c) ids.push_back(p.id);
            }
        }
        ids.push_back(0);
        return ids;
    }
    static void expectTones(const ZezedoVezSynthesisResult& result, const std::string& phonemes,
                            float timbre = 1.0f) {
        const std::vector<std::int32_t> ids = idsOf(phonemes);
        const std::vector<std::int32_t> frames = ondrel::test::kokoroToneFrames(ids);
        EXPECT_EQ(result.encoderTokens, static_cast<int>(ids.size()));
        EXPECT_EQ(result.acousticFrames, std::accumulate(frames.begin(), frames.end(), 0));
        EXPECT_EQ(ondrel::test::kokoroTonesHeard(result.samples, frames, timbre),
                  ondrel::test::kokoroTonesExpected(ids));
    }
    static std::int16_t wavPeak(const std::vector<std::uint8_t>& wav) {
        std::int16_t peak = 0;
        for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
            std::int16_t sample = 0;
            std::memcpy(&sample, wav.data() + at, 2);
            peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(sample)));
        }
        return peak;
    }
    template <typename Call> static ZezedoVezError errorOf(Call&& call) {
        try {
            call();
        } catch (const ZezedoVezError& error) {
            return error;
        }
        ADD_FAILURE() << "no ZezedoVezError";
        return ZezedoVezError::downloadFailed("none");
    }

    static inline foundation::ScopedTemporaryDirectory* cache_ = nullptr;
    Env cacheHome_{"XDG_CACHE_HOME", cache_->path().string()};
    Env ci_{"CI", std::nullopt};
    G2PModel g2p_;
};

TEST_F(ZezedoVezManagerTest, HelloWorldTakesTheWholeEnglishRoad) {
    ZezedoVezManager manager(ZezedoVezVariant::english, options());
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    // "hello" from the lexicon, "world" spelled by the letter-copy G2P model; the comma sticks to it.
    const std::string expected = "həlo, " + ondrel::test::letterCopyPhoneme('w') +
                                 ondrel::test::letterCopyPhoneme('o') + ondrel::test::letterCopyPhoneme('r') +
                                 ondrel::test::letterCopyPhoneme('l') + ondrel::test::letterCopyPhoneme('d');
    EXPECT_EQ(manager.phonemes("hello, world"), expected);
    expectTones(manager.synthesizeDetailed("hello, world"), expected);
    EXPECT_EQ(wavPeak(manager.synthesize("hello world")), 32767);
}

TEST_F(ZezedoVezManagerTest, NiHaoTakesTheWholeMandarinRoad) {
    ZezedoVezManager manager(ZezedoVezVariant::mandarin, options());
    EXPECT_EQ(manager.phonemes("你好"), "ㄋㄧ2ㄏㄠ3");
    expectTones(manager.synthesizeDetailed("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_EQ(wavPeak(manager.synthesize("你好")), 32767);
    // Text without Han characters is phoneme text already.
    EXPECT_EQ(manager.phonemes("ㄋㄧ3 ab"), "ㄋㄧ3 ab");
    expectTones(manager.synthesizeDetailed("ㄋㄧ3 ab"), "ㄋㄧ3 ab");
}

TEST_F(ZezedoVezManagerTest, JapaneseRefusesTextAndKeepsTheLevelOfPhonemes) {
    ZezedoVezManager manager(ZezedoVezVariant::japanese, options());
    const std::string refusal =
        "ZezedoVez input processing failed: Japanese variant has no text G2P frontend; "
        "call synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA.";
    EXPECT_STREQ(errorOf([&] { manager.phonemes("konnichiwa"); }).what(), refusal.c_str());
    EXPECT_STREQ(errorOf([&] { manager.synthesize("konnichiwa"); }).what(), refusal.c_str());
    const std::vector<std::uint8_t> wav = manager.synthesizeFromPhonemes("koɲɪʧɪwa");
    // The tone level 0.5, not normalised.
    EXPECT_GT(wavPeak(wav), 16000);
    EXPECT_LE(wavPeak(wav), 16384);
    EXPECT_EQ(manager.defaultVoice(), "jf_alpha");
}

TEST_F(ZezedoVezManagerTest, LongPhonemeTextIsChunkedAndJoinedEndToEnd) {
    ZezedoVezManager manager(ZezedoVezVariant::mandarin, options());
    // 1,100 characters of mostly silent punctuation, so that no chunk reaches the frame cap (bopomofo letters
    // make it Mandarin phoneme text).
    std::string text;
    while (foundation::text::graphemeCount(text) < 1100)
        text += "ㄅㄆ,,,,,,,, ";
    const std::vector<std::string> chunks = PhonemeChunker::chunk(text, 510);
    ASSERT_EQ(chunks.size(), 3u);
    const ZezedoVezSynthesisResult whole = manager.synthesizeDetailed(text);
    std::vector<float> joined;
    int tokens = 0, frames = 0;
    for (const std::string& chunk : chunks) {
        const ZezedoVezSynthesisResult part = manager.synthesizeFromPhonemesDetailed(chunk);
        joined.insert(joined.end(), part.samples.begin(), part.samples.end());
        tokens += part.encoderTokens;
        frames += part.acousticFrames;
    }
    EXPECT_EQ(whole.samples, joined);
    EXPECT_EQ(whole.encoderTokens, tokens);
    EXPECT_EQ(whole.acousticFrames, frames);
    EXPECT_GT(whole.timings.vocoder, 0.0);

    // No chunking on the phoneme entry: 511 characters are too many; as text they are cut in two.
    const std::string long511(511, ',');
    const ZezedoVezError error = errorOf([&] { manager.synthesizeFromPhonemes(long511); });
    EXPECT_EQ(error.kind(), Kind::phonemeSequenceTooLong);
    EXPECT_EQ(error.count(), 511);
    std::string words;
    for (std::size_t i = 0; i < 511; ++i)
        words += i % 6 == 0 ? "ㄅ" : i % 6 == 5 ? " " : ",";
    const std::vector<std::string> halves = PhonemeChunker::chunk(words, 510);
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(manager.synthesizeDetailed(words).encoderTokens,
              static_cast<int>(idsOf(halves[0]).size() + idsOf(halves[1]).size()));
}

TEST_F(ZezedoVezManagerTest, TheDefaultVoiceAndANamedVoice) {
    ZezedoVezManager manager(ZezedoVezVariant::english, options());
    expectTones(manager.synthesizeFromPhonemesDetailed("ab"), "ab", 1.0f);
    expectTones(manager.synthesizeFromPhonemesDetailed("ab", "af_sky"), "ab", 1.5f);
    manager.setDefaultVoice("af_sky");
    expectTones(manager.synthesizeFromPhonemesDetailed("ab"), "ab", 1.5f);
    expectTones(manager.synthesizeFromPhonemesDetailed("ab", "af_heart"), "ab", 1.0f);
}

TEST_F(ZezedoVezManagerTest, ACustomEnglishLexiconRebuildsThePhonemizer) {
    ZezedoVezManager manager(ZezedoVezVariant::english, options());
    EXPECT_EQ(manager.phonemes("hello"), "həlo");
    manager.setEnglishCustomLexicon({{"hello", "ab"}});
    EXPECT_EQ(manager.phonemes("hello"), "ab");
}

// Every digit is spoken and number words stay apart: a text gives the phonemes of its words (the G2P model
// spells any word it is given letter by letter, so a dropped or glued number changes them).
TEST_F(ZezedoVezManagerTest, EveryNumberFormIsSpokenAsItsWords) {
    ZezedoVezManager manager(ZezedoVezVariant::english, options());
    for (const auto& form : ondrel::test::englishNumberForms())
        EXPECT_EQ(manager.phonemes(form.text), manager.phonemes(form.words)) << form.text;
}

TEST_F(ZezedoVezManagerTest, WithoutModelsTheEnglishFrontEndFallsBackToTheG2PModelAlone) {
    foundation::ScopedTemporaryDirectory empty("kokoro-empty");
    struct Offline {
        Offline() { HFClient::setOfflineMode(true); }
        ~Offline() { HFClient::setOfflineMode(false); }
    } offline;
    ZezedoVezManager manager(ZezedoVezVariant::english, {.directory = empty.path(), .g2pModel = &g2p_});
    ondrel::test::LogCapture log;
    // "hello" letter by letter: no lexicon without the vocabulary.
    std::string spelled;
    for (const char c : std::string("hello"))
        spelled += ondrel::test::letterCopyPhoneme(c);
    EXPECT_EQ(manager.phonemes("hello"), spelled);
    EXPECT_TRUE(log.contains(AppLogger::Level::warning, "English lexicon unavailable ("));
    EXPECT_TRUE(log.contains(AppLogger::Level::warning, "); using BART G2P only"));
    EXPECT_THROW(manager.synthesize("hello"), DownloadError); // the store's own error
}

TEST_F(ZezedoVezManagerTest, CleanupLetsGoAndTheNextSynthesisLoadsAgain) {
    ZezedoVezManager manager(ZezedoVezVariant::english, options());
    manager.synthesizeFromPhonemes("ab");
    EXPECT_TRUE(manager.isAvailable());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    expectTones(manager.synthesizeDetailed("hello"), "həlo");
    EXPECT_TRUE(manager.isAvailable());
}

} // namespace
} // namespace solvane
