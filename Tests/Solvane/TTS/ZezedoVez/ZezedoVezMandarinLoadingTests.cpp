// The Mandarin front end as the model store builds it from the model folder: refusals before loading, the
// optional segmentation tables and polyphone model left out (missing or malformed) with their messages, and
// a custom lexicon that reaches a front end already built. Missing files are asked of an empty loopback hub.
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/Repo.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezModelStore.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinG2P.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Support/LogCapture.hpp"
#include "Support/ZezedoVezToneVoice.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
namespace K = ZezedoVezConstants;
using Level = AppLogger::Level;

// Each test gets a temporary root holding the tone voice, plus the fixture's hub, so a test
// changes the Mandarin folder first and then calls loadedStore to see how the store reacts.
class ZezedoVezMandarinLoadingTest : public ondrel::test::HubTest {
  protected:
    // The tone voice is written before each test body runs, so the Mandarin model folder with its
    // g2p and g2pw assets already exists when a test removes or overwrites one of them.
    ZezedoVezMandarinLoadingTest() { ondrel::test::writeKokoroToneVoice(tmp.path()); }

    // The Mandarin repo's folder under the same root the store is given; tests change files here
    // before loading so the store reads the changed folder.
    fs::path modelFolder() const { return tmp.path() / folderName(Repo::zezedoVezZh); }
    // Builds a fresh CPU-only Mandarin store and loads it at once. store_ owns it so the returned
    // reference stays valid for the whole test; a second call destroys the earlier store and
    // returns the new one.
    ZezedoVezModelStore& loadedStore() {
        store_ = std::make_unique<ZezedoVezModelStore>(tmp.path(), ZezedoVezComputeUnits::cpuOnly,
                                                       ZezedoVezVariant::mandarin);
        store_->loadIfNeeded();
        return *store_;
    }
    std::unique_ptr<ZezedoVezModelStore> store_;
};

// The variant is checked before the load state: the English store is not loaded either, yet it
// fails with inputProcessingFailed, while the Mandarin store that never ran loadIfNeeded fails
// with modelNotLoaded.
TEST_F(ZezedoVezMandarinLoadingTest, RefusedOnOtherVariantsAndBeforeLoading) {
    ZezedoVezModelStore english(tmp.path(), ZezedoVezComputeUnits::cpuOnly, ZezedoVezVariant::english);
    try {
        english.mandarinG2PPipeline();
        ADD_FAILURE() << "an English store built a Mandarin front end";
    } catch (const ZezedoVezError& error) {
        EXPECT_EQ(error.kind(), ZezedoVezError::Kind::inputProcessingFailed);
        EXPECT_EQ(error.text(), "Mandarin G2P requested on a non-mandarin store");
    }
    ZezedoVezModelStore mandarin(tmp.path(), ZezedoVezComputeUnits::cpuOnly, ZezedoVezVariant::mandarin);
    try {
        mandarin.mandarinG2PPipeline();
        ADD_FAILURE() << "an unloaded store built a Mandarin front end";
    } catch (const ZezedoVezError& error) {
        EXPECT_EQ(error.kind(), ZezedoVezError::Kind::modelNotLoaded);
        EXPECT_EQ(error.text(), "Mandarin G2P (repo not initialized)");
    }
}

// The pipeline is built on the first request and cached, so a second request returns the same
// pointer. The summary line counts what the tone voice's folder holds: 5 phrase entries, 23 single
// characters, both optional parts on.
TEST_F(ZezedoVezMandarinLoadingTest, BuildsOnceWithEveryAssetAndAgainAfterCleanup) {
    ZezedoVezModelStore& store = loadedStore();
    ondrel::test::LogCapture log;
    const auto pipeline = store.mandarinG2PPipeline();
    EXPECT_EQ(store.mandarinG2PPipeline(), pipeline);
    EXPECT_EQ(pipeline->phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_TRUE(log.contains(Level::info, "Loaded jieba HMM tables (emit chars=3)"));
    EXPECT_TRUE(
        log.contains(Level::info, "Loaded Mandarin G2P (phrases=5, singles=23, jieba=true, g2pw=on)"));
    // Clean-up drops the cached pipeline together with the loaded state, so asking again throws
    // until loadIfNeeded runs.
    store.cleanup();
    EXPECT_THROW(store.mandarinG2PPipeline(), ZezedoVezError);
}

// With the emit table and the g2pw vocabulary deleted and nothing to fetch them from, loading
// still succeeds, and the dictionary alone still gives "你好" its tones.
TEST_F(ZezedoVezMandarinLoadingTest, OptionalAssetsThatCannotBeHadAreLeftOut) {
    fs::remove(modelFolder() / K::g2pSubdir / K::jiebaHmmEmitFile);
    fs::remove(modelFolder() / K::g2pwSubdir / K::g2pwVocabFile);
    ondrel::test::LogCapture log;
    const auto pipeline = loadedStore().mandarinG2PPipeline();
    EXPECT_EQ(pipeline->phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_TRUE(log.contains(Level::info, "jieba=false, g2pw=off)"));
}

TEST_F(ZezedoVezMandarinLoadingTest, MalformedSegmentationTablesWarnAndTheFrontEndStillWorks) {
    HubTest::write(modelFolder() / K::g2pSubdir / K::jiebaHmmTransFile, "too short");
    ondrel::test::LogCapture log;
    const auto pipeline = loadedStore().mandarinG2PPipeline();
    EXPECT_EQ(pipeline->phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    // The damaged table is fetched again before use; the hub has none, so segmentation goes without it.
    const auto warnings = log.lines(Level::warning);
    // Exactly two warnings, in order: first the validation failure with its reason after the
    // colon, then the failed refetch, which turns segmentation off. The polyphone model is
    // untouched, so g2pw stays on.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("jieba_hmm_trans.bin is not a valid jieba_hmm_trans.bin: "), std::string::npos)
        << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("; fetching jieba HMM asset jieba_hmm_trans.bin again")) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (", 0), 0u) << warnings[1];
    EXPECT_TRUE(warnings[1].ends_with("); HMM segmentation disabled.")) << warnings[1];
    EXPECT_TRUE(log.contains(Level::info, "jieba=false, g2pw=on)"));
}

// A lexicon set after the pipeline exists changes the next phonemize call without a rebuild; the
// parsed line maps 你好 to ㄅㄚ1, as the assertion shows.
TEST_F(ZezedoVezMandarinLoadingTest, ACustomLexiconReachesAFrontEndAlreadyBuilt) {
    ZezedoVezModelStore& store = loadedStore();
    EXPECT_EQ(store.mandarinG2PPipeline()->phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    store.setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 @ㄅㄚ1\n"));
    EXPECT_EQ(store.mandarinG2PPipeline()->phonemize("你好"), "ㄅㄚ1");
    store.cleanup();
    store.loadIfNeeded();
    EXPECT_EQ(store.mandarinG2PPipeline()->phonemize("你好"), "ㄅㄚ1"); // the lexicon outlives clean-up
}

} // namespace
} // namespace solvane
