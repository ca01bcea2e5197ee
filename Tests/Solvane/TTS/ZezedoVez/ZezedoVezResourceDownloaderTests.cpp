// The Kokoro resource downloader against the loopback hub: what it fetches, what it leaves alone (counted
// requests), and how each optional asset fails soft.
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AssetDownloader.hpp"
#include "Solvane/TTS/G2P/G2PModel.hpp"
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezResourceDownloader.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezConstants.hpp"
#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Support/MandarinAssets.hpp"
#include "Support/LogCapture.hpp"
#include "Support/ZezedoVezAssets.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
namespace K = ZezedoVezConstants;
namespace Downloader = ZezedoVezResourceDownloader;
using Level = AppLogger::Level;
using ondrel::test::LocalHub;

// Each test starts from an empty Models root and the fixture's hub, so request counts show whether
// a call reached the network.
class ZezedoVezDownloaderTest : public ondrel::test::HubTest {
  protected:
    fs::path models() const { return tmp.path() / "Models"; }
    // The local folder of a variant's repo, where ensureModels and ensureVoicePack place files.
    fs::path folder(ZezedoVezVariant variant) const { return models() / folderName(repo(variant)); }
    // The hub path of one file in the shared G2P remote repo under the given subfolder; tests use
    // it to push a fault at a single asset or to count requests for it.
    std::string assetPath(std::string_view subdir, std::string_view name) const {
        return LocalHub::resolvePath(std::string(K::g2pRemoteRepo),
                                     std::string(subdir) + "/" + std::string(name));
    }
};

// A complete English folder is already in the cache, so ensureModels returns it, logs that it was
// found, and sends no request.
TEST_F(ZezedoVezDownloaderTest, ModelFolders) {
    ondrel::test::writeKokoroVariantFolder(folder(ZezedoVezVariant::english), ZezedoVezVariant::english);
    {
        ondrel::test::LogCapture log;
        EXPECT_EQ(Downloader::ensureModels(ZezedoVezVariant::english, models()),
                  folder(ZezedoVezVariant::english));
        EXPECT_TRUE(log.contains(Level::info, "Kokoro models (english) found in cache at " +
                                                  folder(ZezedoVezVariant::english).string()));
    }
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // A Mandarin folder that lacks only the polyphone bundle is downloaded.
    ondrel::test::publishKokoroVariant(hub, ZezedoVezVariant::mandarin);
    const fs::path mandarin = folder(ZezedoVezVariant::mandarin);
    ondrel::test::writeKokoroVariantFolder(mandarin, ZezedoVezVariant::mandarin);
    // Removing only the polyphone bundle makes the Mandarin folder incomplete, so ensureModels
    // downloads the variant, and the bundle's model.mil exists afterwards.
    fs::remove_all(mandarin / "g2pw" / "g2pw.mlmodelc");
    ondrel::test::LogCapture log;
    EXPECT_EQ(Downloader::ensureModels(ZezedoVezVariant::mandarin, models()), mandarin);
    EXPECT_TRUE(log.contains(Level::info, "Downloading Kokoro models (mandarin) from HuggingFace..."));
    EXPECT_GT(hub.requestCount("/"), 0u);
    EXPECT_TRUE(fs::exists(mandarin / "g2pw" / "g2pw.mlmodelc" / "model.mil"));
}

// The space and "!" are dropped from "af heart!", so the pack is fetched as ane-en/afheart.bin and
// stored as afheart.bin.
TEST_F(ZezedoVezDownloaderTest, VoicePacks) {
    const fs::path english = folder(ZezedoVezVariant::english);
    const std::string repository = remotePath(Repo::zezedoVez);
    hub.addFile(repository, "ane-en/afheart.bin", ondrel::test::kokoroVoiceBytes(2.0f));
    EXPECT_EQ(Downloader::ensureVoicePack("af heart!", english, ZezedoVezVariant::english),
              english / "afheart.bin");
    EXPECT_EQ(read(english / "afheart.bin"), ondrel::test::kokoroVoiceBytes(2.0f));
    hub.clearLog();
    // Asking by the cleaned name finds the stored file and sends no request.
    EXPECT_EQ(Downloader::ensureVoicePack("afheart", english, ZezedoVezVariant::english),
              english / "afheart.bin");
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // A name that keeps none of its characters is refused with downloadFailed before anything
    // happens: no request is sent and the target folder is not even created.
    const fs::path untouched = tmp.path() / "untouched";
    try {
        Downloader::ensureVoicePack("!!!", untouched, ZezedoVezVariant::english);
        ADD_FAILURE() << "no error";
    } catch (const ZezedoVezError& error) {
        EXPECT_EQ(error.kind(), ZezedoVezError::Kind::downloadFailed);
        EXPECT_STREQ(error.what(), "ZezedoVez download failed: Invalid voice name: !!!");
    }
    EXPECT_FALSE(fs::exists(untouched));
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // Mandarin packs live under voices/ both on the hub (ane-zh/voices/) and in the local folder,
    // and the download logs its start and its size.
    const fs::path mandarin = folder(ZezedoVezVariant::mandarin);
    hub.addFile(remotePath(Repo::zezedoVezZh), "ane-zh/voices/zf_002.bin",
                ondrel::test::kokoroVoiceBytes(3.0f));
    ondrel::test::LogCapture log;
    EXPECT_EQ(Downloader::ensureVoicePack("zf_002", mandarin, ZezedoVezVariant::mandarin),
              mandarin / "voices" / "zf_002.bin");
    EXPECT_EQ(read(mandarin / "voices" / "zf_002.bin"), ondrel::test::kokoroVoiceBytes(3.0f));
    EXPECT_TRUE(log.contains(Level::info, "Downloading zf_002 voice pack\u2026"));
    EXPECT_TRUE(log.contains(Level::info, "Downloaded zf_002 voice pack (510.0 KB)"));
}

// Both faults are used up by the first two attempts, a body cut after 1000 bytes and then a 500
// answer. Neither leaves a file or a partial one behind, and the third attempt stores the real
// bytes.
TEST_F(ZezedoVezDownloaderTest, BrokenAnswersLeaveNoFileBehind) {
    const fs::path english = folder(ZezedoVezVariant::english);
    const std::string repository = remotePath(Repo::zezedoVez);
    hub.addFile(repository, "ane-en/bf_emma.bin", ondrel::test::kokoroVoiceBytes());
    LocalHub::Fault truncated;
    truncated.truncateAfter = 1000;
    hub.pushFault(LocalHub::resolvePath(repository, "ane-en/bf_emma.bin"), truncated);
    EXPECT_ANY_THROW(Downloader::ensureVoicePack("bf_emma", english, ZezedoVezVariant::english));
    hub.pushFault(LocalHub::resolvePath(repository, "ane-en/bf_emma.bin"),
                  LocalHub::Fault::answer(500, "{}"));
    try {
        Downloader::ensureVoicePack("bf_emma", english, ZezedoVezVariant::english);
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 500);
        EXPECT_STREQ(error.what(), "Unexpected response (status 500) while downloading bf_emma voice pack");
    }
    EXPECT_TRUE(fs::is_empty(english)); // neither the file nor a temporary one

    Downloader::ensureVoicePack("bf_emma", english, ZezedoVezVariant::english);
    EXPECT_EQ(read(english / "bf_emma.bin"), ondrel::test::kokoroVoiceBytes());
}

// The dictionary files are downloaded into the g2p subfolder and pass checkMandarinAsset. A second
// call finds them and sends no request.
TEST_F(ZezedoVezDownloaderTest, MandarinDictionaryAndSegmentationAssets) {
    ondrel::test::publishMandarinAssets(hub);
    const fs::path mandarin = folder(ZezedoVezVariant::mandarin);
    const fs::path g2p = mandarin / "g2p";

    {
        ondrel::test::LogCapture log;
        EXPECT_EQ(Downloader::ensureMandarinG2P(mandarin), g2p);
        EXPECT_NO_THROW(checkMandarinAsset(g2p / "pinyin_single.bin", "pinyin_single.bin"));
        EXPECT_NO_THROW(checkMandarinAsset(g2p / "pinyin_phrases.bin", "pinyin_phrases.bin"));
        EXPECT_TRUE(log.contains(Level::info, "Downloading Mandarin G2P asset pinyin_phrases.bin\u2026"));
        EXPECT_TRUE(log.contains(Level::info, "Downloaded Mandarin G2P asset pinyin_single.bin ("));
    }
    hub.clearLog();
    EXPECT_EQ(Downloader::ensureMandarinG2P(mandarin), g2p);
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // The second HMM file is missing on the hub: the first stays, nothing is returned, nothing is thrown.
    hub.pushFault(assetPath(K::g2pRemoteSubdir, "jieba_hmm_trans.bin"), LocalHub::Fault::answer(404, "{}"));
    {
        ondrel::test::LogCapture log;
        // A missing HMM file is not an error: the call returns nullopt and logs one warning that
        // carries the download error's message.
        EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(mandarin), std::nullopt);
        EXPECT_EQ(
            log.lines(Level::warning),
            std::vector<std::string>{"Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response "
                                     "(status 404) while downloading jieba HMM asset jieba_hmm_trans.bin); "
                                     "HMM segmentation disabled."});
    }
    EXPECT_TRUE(fs::exists(g2p / "jieba_hmm_start.bin"));
    EXPECT_FALSE(fs::exists(g2p / "jieba_hmm_trans.bin"));
    hub.clearLog();
    // With the fault used up, a second call fetches only the missing trans file; the start file
    // already on disk is not requested again.
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(mandarin), g2p);
    EXPECT_EQ(hub.requestCount(assetPath(K::g2pRemoteSubdir, "jieba_hmm_start.bin")), 0u);
    EXPECT_NO_THROW(checkMandarinAsset(g2p / "jieba_hmm_emit.bin", "jieba_hmm_emit.bin"));
}

// ensureMandarinG2pw returns the g2pw folder only when its text files and the CoreML bundle are
// both present; otherwise it returns nullopt and logs at info level, not as a warning.
TEST_F(ZezedoVezDownloaderTest, PolyphoneAssets) {
    ondrel::test::publishMandarinAssets(hub);
    const fs::path mandarin = folder(ZezedoVezVariant::mandarin);
    const fs::path g2pw = mandarin / "g2pw";

    // Text files fetched, the bundle (which only the repository download brings) missing.
    {
        ondrel::test::LogCapture log;
        EXPECT_EQ(Downloader::ensureMandarinG2pw(mandarin), std::nullopt);
        EXPECT_EQ(read(g2pw / "vocab.txt"), ondrel::test::g2pwFixtureVocab);
        EXPECT_TRUE(log.contains(Level::info, "g2pW CoreML bundle missing at " +
                                                  (g2pw / "g2pw.mlmodelc").string() +
                                                  " \u2014 Mandarin G2P will run dict-only"));
    }
    hub.clearLog();
    // The text files are on disk now and the bundle check sends no request, so a repeated call
    // costs nothing.
    EXPECT_EQ(Downloader::ensureMandarinG2pw(mandarin), std::nullopt);
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // A model.mil inside g2pw.mlmodelc is enough for the bundle to count as present.
    write(g2pw / "g2pw.mlmodelc" / "model.mil", "program");
    EXPECT_EQ(Downloader::ensureMandarinG2pw(mandarin), g2pw);

    // A fresh folder with vocab.txt answering 404 gives nullopt, and the info line carries the
    // download error's message.
    const fs::path other = tmp.path() / "other";
    hub.pushFault(assetPath(K::g2pwRemoteSubdir, "vocab.txt"), LocalHub::Fault::answer(404, "{}"));
    ondrel::test::LogCapture log;
    EXPECT_EQ(Downloader::ensureMandarinG2pw(other), std::nullopt);
    EXPECT_TRUE(log.contains(Level::info,
                             "g2pW asset 'vocab.txt' unavailable (Unexpected response (status 404) while "
                             "downloading Mandarin g2pW asset vocab.txt) \u2014 Mandarin G2P will run "
                             "dict-only"));
}

// The English lexicon goes into the shared repo's folder under the Models root given, not into a
// variant folder; a second call finds it and sends no request.
TEST_F(ZezedoVezDownloaderTest, EnglishLexiconAndG2PModel) {
    ondrel::test::publishKokoroSharedAssets(hub);
    const fs::path kokoro = models() / folderName(Repo::kokoro);
    {
        ondrel::test::LogCapture log;
        EXPECT_EQ(Downloader::ensureEnglishLexicon(models()), kokoro / "us_lexicon_cache.json");
        EXPECT_TRUE(log.contains(Level::info, "Downloading us_lexicon_cache.json\u2026"));
        EXPECT_TRUE(log.contains(Level::info, "Downloaded us_lexicon_cache.json ("));
    }
    hub.clearLog();
    EXPECT_EQ(Downloader::ensureEnglishLexicon(models()), kokoro / "us_lexicon_cache.json");
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // A 404 for the lexicon under another root yields nullopt and one warning; the English front
    // end then uses the G2P model alone.
    hub.pushFault(LocalHub::resolvePath(remotePath(Repo::kokoro), "us_lexicon_cache.json"),
                  LocalHub::Fault::answer(404, "{}"));
    {
        ondrel::test::LogCapture log;
        EXPECT_EQ(Downloader::ensureEnglishLexicon(tmp.path() / "elsewhere"), std::nullopt);
        EXPECT_EQ(log.lines(Level::warning),
                  std::vector<std::string>{
                      "English lexicon cache unavailable (Unexpected response (status 404) while "
                      "downloading us_lexicon_cache.json) \u2014 falling back to BART G2P only"});
    }

    // The G2P files through the repository download, into the default models root the G2P model reads.
    Env cacheHome{"XDG_CACHE_HOME", tmp.path().string()};
    {
        ondrel::test::LogCapture log;
        // Passing nullopt uses the default models root under XDG_CACHE_HOME, the same place a
        // default-built G2PModel reads from, so the model can phonemize "cat" right away. A
        // repeated call sends no request.
        Downloader::ensureG2PAssets(std::nullopt);
        EXPECT_TRUE(log.contains(Level::info, "Downloading shared kokoro G2P assets from HuggingFace..."));
    }
    G2PModel model;
    EXPECT_EQ(model.phonemize("cat"), (std::vector<std::string>{"k", "æ", "t"}));
    hub.clearLog();
    Downloader::ensureG2PAssets(std::nullopt);
    EXPECT_EQ(hub.requestCount("/"), 0u);
}

} // namespace
} // namespace solvane
