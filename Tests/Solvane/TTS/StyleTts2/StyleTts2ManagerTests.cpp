// The StyleTTS2 manager on the toy models: initialization, the four synthesis forms, chunking of long
// phoneme strings, the G2P-only fallback and a models directory of the caller's own.
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Solvane/TTS/Shared/PhonemeChunker.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Support/G2PToneModels.hpp"
#include "Support/LogCapture.hpp"
#include "Support/StyleTts2ToyBundle.hpp"

#include <cmath>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Level = AppLogger::Level;
using ondrel::test::LogCapture;

// Fixture that writes a reference WAV and points the default models root at the temporary cache
// home.
class StyleTts2ManagerTest : public ondrel::test::HubTest {
  protected:
    Env cacheHome{"XDG_CACHE_HOME", (tmp.path() / "cache").string()};
    fs::path defaultRoot() const { return tmp.path() / "cache" / "solvane" / "Models"; }
    fs::path reference() const { return tmp.path() / "reference.wav"; }

    StyleTts2ManagerTest() {
        // 6000 samples at 24 kHz, a quarter second of sine, used as the style reference by every
        // test.
        std::vector<float> samples(6000);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.5f * std::sin(0.05f * float(i));
        const auto bytes = AudioWAV::data(samples, 24000.0, false);
        write(reference(), std::string(bytes.begin(), bytes.end()));
    }

    // Returns the StyleTTS2Error thrown by f, or records a failure and returns a placeholder error
    // when f does not throw.
    static StyleTTS2Error failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const StyleTTS2Error& error) {
            return error;
        }
        ADD_FAILURE() << "no StyleTTS2Error";
        return StyleTTS2Error::downloadFailed("none");
    }
};

// Counts the info lines that start with the alignment prefix. SynthesisForms uses the count as the
// number of chain calls.
std::size_t alignmentLines(const LogCapture& log) {
    std::size_t count = 0;
    for (const auto& line : log.lines(Level::info))
        count += line.rfind("StyleTTS2 alignment: ", 0) == 0;
    return count;
}

TEST_F(StyleTts2ManagerTest, SynthesisForms) {
    // With no directory given, the manager reads from the default root, so the toy models go
    // there.
    ondrel::test::writeStyleTts2ToyModelsRoot(defaultRoot());
    StyleTTS2Manager manager(std::nullopt, MLComputeUnits::cpuOnly);
    EXPECT_FALSE(manager.isAvailable());
    {
        LogCapture log;
        manager.initialize();
        // The entry counts come from the toy lexicon cache.
        EXPECT_TRUE(log.contains(Level::info,
                                 "Loaded Misaki lexicon cache: 2 lower entries, 4 case-sensitive entries"));
        EXPECT_TRUE(log.contains(Level::info, "StyleTTS2 ready (compute units: cpuOnly)"));
    }
    {
        LogCapture log;
        // A second initialize on a ready manager does nothing and logs nothing.
        manager.initialize();
        EXPECT_TRUE(log.messages().empty());
    }
    EXPECT_TRUE(manager.isAvailable());
    // Everything was on disk, so nothing was fetched.
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // Blank text, text of punctuation alone, and IPA without a phoneme symbol leave nothing to speak: no
    // 10 ms of pad.
    for (const auto& speak : std::vector<std::function<void()>>{
             [&] { manager.synthesize(" \n ", reference(), 0.3f, 0.7f, 5); },
             [&] { manager.synthesize("?! ...", reference(), 0.3f, 0.7f, 5); },
             [&] { manager.synthesizeIpa("\xF0\x9F\x98\x80 ", reference(), 0.3f, 0.7f, 5); }}) {
        try {
            speak();
            ADD_FAILURE() << "spoke nothing";
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::phonemizationFailed);
            EXPECT_TRUE(error.text().starts_with("(empty input)")) << error.text();
        }
    }

    // Text, IPA, token ids, and ids with a precomputed mel give the same audio for the same seed,
    // so each form feeds the same chain.
    const auto viaText = manager.synthesize("hello, world", reference(), 0.3f, 0.7f, 5);
    EXPECT_EQ(viaText, manager.synthesizeIpa("həloʊ , wɜɹld", reference(), 0.3f, 0.7f, 5));
    const auto ids = StyleTTS2TextCleaner::encode("həloʊ , wɜɹld", true);
    EXPECT_EQ(viaText, manager.synthesize(std::span<const std::int32_t>(ids), reference(), 0.3f, 0.7f, 5));
    const auto mel = manager.referenceMel(reference());
    // 6000 samples give 6000 / 300 + 1 = 21 mel frames.
    EXPECT_EQ(mel.frames, 6000 / 300 + 1);
    EXPECT_EQ(viaText, manager.synthesize(ids, mel.mel, mel.frames, 0.3f, 0.7f, 5));

    // Over 255 phoneme characters: one chain call per chunk, all with the same seed, joined end to end.
    std::string text, phonemes;
    // Thirty repetitions make a phoneme string longer than 255 characters, which the chunker
    // splits into two pieces.
    for (int i = 0; i < 30; ++i) {
        text += "hello world ";
        phonemes += std::string(i ? " " : "") + "həloʊ wɜɹld";
    }
    const auto chunks = PhonemeChunker::chunk(phonemes, 255);
    ASSERT_EQ(chunks.size(), 2u);
    std::vector<float> joined;
    for (const auto& chunk : chunks) {
        const auto part = manager.synthesizeIpa(chunk, reference(), 0.3f, 0.7f, 77);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    LogCapture log;
    // Text synthesis equals the two chunks spoken separately with seed 77 and joined. The two
    // alignment lines show one chain call per chunk.
    EXPECT_EQ(manager.synthesize(text, reference(), 0.3f, 0.7f, 77), joined);
    EXPECT_EQ(alignmentLines(log), 2u);

    // A reference file that does not exist is reported as unsupported reference audio.
    const auto missing =
        failure([&] { manager.synthesize("hello", tmp.path() / "none.wav", 0.3f, 0.7f, 1); });
    EXPECT_EQ(missing.kind(), StyleTTS2Error::Kind::unsupportedReferenceAudio);

    // After cleanup every synthesis form and referenceMel fail as notInitialized, and a later
    // initialize makes the manager usable again.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failure([&] { manager.synthesize("hello", reference(), 0.3f, 0.7f, 1); }).kind(),
              StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(failure([&] { manager.referenceMel(reference()); }).kind(),
              StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(failure([&] { manager.synthesize(ids, mel.mel, mel.frames, 0.3f, 0.7f, 1); }).kind(),
              StyleTTS2Error::Kind::notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(StyleTts2ManagerTest, CustomDirectoryWithAnUnusableLexicon) {
    // The StyleTTS2 models in the caller's folder; G2P and lexicon where the G2P model reads them.
    const fs::path custom = tmp.path() / "custom";
    ondrel::test::writeStyleTts2ToyRepository(custom / folderName(Repo::styletts2));
    const fs::path kokoro = defaultRoot() / folderName(Repo::kokoro);
    ondrel::test::writeLetterCopyG2P(kokoro);
    // A lexicon file that is not valid JSON.
    write(kokoro / "us_lexicon_cache.json", "{not json");

    StyleTTS2Manager manager(custom, MLComputeUnits::cpuAndGPU);
    LogCapture log;
    manager.initialize();
    // The copy fails its check, the hub has none to replace it: G2P only.
    const auto warnings = log.lines(Level::warning);
    // First a warning that the bad copy will be fetched again, then, because the hub has no
    // lexicon, the fallback warning. Initialization still succeeds.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("fetching us_lexicon_cache.json again"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("Lexicon cache load failed (", 0), 0u) << warnings[1];
    EXPECT_NE(warnings[1].find("); falling back to G2P-only path"), std::string::npos) << warnings[1];
    EXPECT_TRUE(log.contains(Level::info, "StyleTTS2 ready (compute units: cpuAndGPU)"));
    // No Kokoro folder is created under the caller's directory; the G2P assets stay under the
    // default root.
    EXPECT_FALSE(fs::exists(custom / folderName(Repo::kokoro)));

    // Every word goes to the G2P model, which copies letters.
    std::string hello;
    // The expected phonemes are built letter by letter, as the letter-copying G2P model produces
    // them.
    for (char c : std::string("hello"))
        hello += ondrel::test::letterCopyPhoneme(c);
    EXPECT_EQ(manager.synthesize("hello", reference(), 0.3f, 0.7f, 3),
              manager.synthesizeIpa(hello, reference(), 0.3f, 0.7f, 3));
}

TEST_F(StyleTts2ManagerTest, LexiconMissingOnTheHub) {
    ondrel::test::writeStyleTts2ToyRepository(defaultRoot() / folderName(Repo::styletts2));
    ondrel::test::writeLetterCopyG2P(defaultRoot() / folderName(Repo::kokoro));
    StyleTTS2Manager manager(std::nullopt, MLComputeUnits::cpuOnly);
    // With no lexicon on disk and none on the hub, initialize fails with the download error and
    // the manager stays unavailable, unlike the unusable-file case above, which falls back to G2P
    // only.
    const auto error = failure([&] { manager.initialize(); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::downloadFailed);
    EXPECT_EQ(error.text().rfind("us_lexicon_cache.json: ", 0), 0u) << error.text();
    EXPECT_FALSE(manager.isAvailable());
}

} // namespace
} // namespace solvane
