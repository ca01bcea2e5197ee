// The PocketTTS resource downloader against the loopback hub: what a pack download fetches and leaves out,
// what a complete pack costs (counted requests), the single-file fetches and their failures.
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/AssetDownloader.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/LogCapture.hpp"
#include "Support/PocketTtsFixtures.hpp"
#include "Support/PocketTtsPack.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
namespace Downloader = PocketTtsResourceDownloader;
using Level = AppLogger::Level;
using ondrel::test::LocalHub;
using Language = PocketTtsLanguage;

// The nine files a published pack holds in these tests: seven compiled models, each reduced to one
// model.mil, and two constants; both flowlm_step and flowlm_stepv2 are listed, so a complete pack
// carries both flow-LM precisions.
const std::vector<std::string> kPackEntries{
    "cond_prefill.mlmodelc/model.mil",    "flowlm_step.mlmodelc/model.mil",
    "flowlm_stepv2.mlmodelc/model.mil",   "cond_prefill_ane.mlmodelc/model.mil",
    "flowlm_step_ane.mlmodelc/model.mil", "flow_decoder_fused.mlmodelc/model.mil",
    "mimi_decoder.mlmodelc/model.mil",    "constants_bin/bos_emb.bin",
    "constants_bin/bos_before_voice.bin"};

// Uses the loopback hub, the temporary folder and the read and write helpers from HubTest; each
// test publishes its files itself, so a test that never publishes has no remote files to fetch.
class PocketTtsDownloaderTest : public ondrel::test::HubTest {
  protected:
    // Every file the tests publish goes under this remote path of the PocketTTS repository.
    std::string repository = remotePath(Repo::pocketTts);
    // The folder ensureModels is expected to fill and return for the english pack; the tests
    // compare its return value with this path.
    fs::path root() const { return Downloader::repositoryFolder(tmp.path()) / "v2" / "english"; }
    // Turns a pack-relative path into the request path the hub records, so faults can target one
    // file and logged requests can be compared with it.
    std::string remote(const std::string& path) const {
        return LocalHub::resolvePath(repository, "v2/english/" + path);
    }
    // bos_before_voice.bin holds its 1,024 floats: it is checked before it is kept or used.
    static std::string content(const std::string& entry) {
        // Every entry other than bos_before_voice.bin gets its own text, e.g. "x
        // constants_bin/bos_emb.bin", so a read shows which file arrived.
        return entry == "constants_bin/bos_before_voice.bin" ? kBosBeforeVoice : "x " + entry;
    }
    // Serves all nine pack entries under v2/english/.
    void publishPack() {
        for (const auto& entry : kPackEntries)
            hub.addFile(repository, "v2/english/" + entry, content(entry));
    }
    // Puts entries in the local cache with the same contents the hub serves, so the cache looks
    // like the result of a finished download.
    void writePack(const std::vector<std::string>& entries) {
        for (const auto& entry : entries)
            write(root() / entry, content(entry));
    }
    // 4,096 bytes, four for each of the 1,024 floats; the "4.0 KB" in the backfill log message
    // comes from this size.
    inline static const std::string kBosBeforeVoice = std::string(4096, '\x01');
};

// shouldSkipAsset returns true for a path the download leaves out; .DS_Store, verify.wav, an
// .mlpackage and everything inside it, and anything under a folder named exactly "constants" (even
// at the top level) are skipped, while constants_bin, my_constants and compiled .mlmodelc files
// are kept; "verify.wav.bak" is kept, so a name must match as a whole.
TEST(PocketTtsDownloadFilter, LeavesOutSystemFilesPackagesAndConstantsFolders) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"v2/english/.DS_Store", true},
        {"v2/english/verify.wav", true},
        {"v2/english/cond.mlpackage", true},
        {"v2/english/cond.mlpackage/Data/weight.bin", true},
        {"v2/english/constants/tokenizer.model", true},
        {"constants/x", true},
        {"v2/english/constants_bin/tokenizer.model", false},
        {"v2/english/my_constants/x.bin", false},
        {"v2/english/cond_prefill.mlmodelc/model.mil", false},
        {"v2//english/verify.wav.bak", false},
    };
    // Streaming the path names the failing case.
    for (const auto& [path, skipped] : cases)
        EXPECT_EQ(Downloader::shouldSkipAsset(path), skipped) << path;
}

// The pack is fetched once with both flow-LM precisions; switching precision deletes nothing and fetches nothing.
TEST_F(PocketTtsDownloaderTest, PackDownloadSkipsSourcesAndKeepsBothPrecisions) {
    publishPack();
    // Files the download must not fetch, published beside the real pack.
    for (const std::string skipped :
         {".DS_Store", "verify.wav", "cond.mlpackage/Manifest.json", "constants/a.bin"})
        hub.addFile(repository, "v2/english/" + skipped, "skip");
    ondrel::test::LogCapture log;
    // int8 is asked for, yet the whole pack comes down, including the fp16 step model checked
    // below.
    EXPECT_EQ(Downloader::ensureModels(Language::english, tmp.path(), PocketTtsPrecision::int8,
                                       PocketTtsModelPlacement::gpu),
              root());
    EXPECT_TRUE(log.contains(Level::info,
                             "Downloading PocketTTS english (int8) language pack from HuggingFace "
                             "(v2/english)..."));
    EXPECT_TRUE(fs::exists(root() / "flowlm_step.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(root() / "flowlm_stepv2.mlmodelc" / "model.mil"));
    EXPECT_EQ(read(root() / "constants_bin" / "bos_emb.bin"), "x constants_bin/bos_emb.bin");
    // Neither the skipped files nor the cond.mlpackage and constants folders are created locally.
    for (const std::string skipped : {".DS_Store", "verify.wav", "cond.mlpackage", "constants"})
        EXPECT_FALSE(fs::exists(root() / skipped)) << skipped;
    // Clears the request log so the count below covers only the precision switches.
    hub.clearLog();
    for (const auto precision : {PocketTtsPrecision::fp16, PocketTtsPrecision::int8, PocketTtsPrecision::fp16})
        Downloader::ensureModels(Language::english, tmp.path(), precision, PocketTtsModelPlacement::gpu);
    // No requests at all: the pack already cached serves fp16 and int8 alike.
    EXPECT_EQ(hub.requestCount("/"), 0u);
    EXPECT_TRUE(fs::exists(root() / "flowlm_step.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(root() / "flowlm_stepv2.mlmodelc" / "model.mil"));
}

TEST_F(PocketTtsDownloaderTest, CompletePackCostsNothingButAMissingBosBeforeVoice) {
    publishPack();
    writePack(kPackEntries); // gpu/fp16 complete, and flowlm_stepv2 beside it
    Downloader::ensureModels(Language::english, tmp.path(), PocketTtsPrecision::fp16,
                             PocketTtsModelPlacement::gpu);
    // The extra flowlm_stepv2 model does not make a complete pack look stale, and it is not
    // removed.
    EXPECT_EQ(hub.requestCount("/"), 0u);
    EXPECT_TRUE(fs::exists(root() / "flowlm_stepv2.mlmodelc"));

    fs::remove(root() / "constants_bin" / "bos_before_voice.bin");
    {
        ondrel::test::LogCapture log;
        Downloader::ensureModels(Language::english, tmp.path(), PocketTtsPrecision::fp16,
                                 PocketTtsModelPlacement::gpu);
        EXPECT_TRUE(log.contains(Level::info, "Downloaded bos_before_voice.bin (english) (4.0 KB)"));
    }
    // The log was not cleared after the first call, so this total of one shows that the complete
    // pack cost nothing and the backfill fetched only the missing file.
    EXPECT_EQ(hub.requestCount("/"), 1u);
    EXPECT_EQ(read(root() / "constants_bin" / "bos_before_voice.bin"), kBosBeforeVoice);

    fs::remove(root() / "constants_bin" / "bos_before_voice.bin");
    // The next request for this file is answered 404 with a "{}" body.
    hub.pushFault(remote("constants_bin/bos_before_voice.bin"), LocalHub::Fault::answer(404, "{}"));
    ondrel::test::LogCapture log;
    // A failed backfill does not throw: ensureModels still returns the folder and only logs the
    // warning below.
    EXPECT_EQ(Downloader::ensureModels(Language::english, tmp.path(), PocketTtsPrecision::fp16,
                                       PocketTtsModelPlacement::gpu),
              root());
    EXPECT_TRUE(
        log.contains(Level::warning,
                     "Failed to backfill bos_before_voice.bin for english: Unexpected response (status 404) "
                     "while downloading bos_before_voice.bin (english). Cloned-voice v1 prefill will fail "
                     "until this file is available; shipped snapshot voices are unaffected."));
    // A failed fetch leaves no partial file behind.
    EXPECT_FALSE(fs::exists(root() / "constants_bin" / "bos_before_voice.bin"));
}

// The aneState placement needs pocket_state.mlmodelc, which the hub does not serve: ensureModels
// first downloads the pack, then throws modelNotFound with the path where the model must be
// installed.
TEST_F(PocketTtsDownloaderTest, StatefulPlacementNeedsItsHandPlacedModel) {
    publishPack();
    try {
        Downloader::ensureModels(Language::english, tmp.path(), PocketTtsPrecision::fp16,
                                 PocketTtsModelPlacement::aneState);
        // Reached only if ensureModels returned instead of throwing.
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
        EXPECT_EQ(error.payload(),
                  "pocket_state.mlmodelc is required for the `.aneState` placement but is not "
                  "published upstream. Install the stateful multifunction flow-LM model "
                  "(pocket_flowlm_mf_state.mlmodelc) at " +
                      (root() / "pocket_state.mlmodelc").string() + ".");
    }
    EXPECT_TRUE(fs::exists(root() / "mimi_decoder.mlmodelc" / "model.mil")); // the pack came down first
}

TEST_F(PocketTtsDownloaderTest, VoicesAreFetchedByTheirSanitisedNames) {
    const auto voice = ondrel::test::pocketTtsVoiceBytes(ondrel::test::pocketTtsVoiceLayers(2, 3));
    const std::string bytes(voice.begin(), voice.end());
    hub.addFile(repository, "v2/english/constants_bin/alba.safetensors", bytes);
    // A voice whose name holds non-ASCII UTF-8 bytes.
    hub.addFile(repository, "v2/english/constants_bin/caf\xC3\xA9.safetensors", bytes);

    ondrel::test::LogCapture log;
    // "al ba!" is requested as alba.safetensors, so the space and the punctuation are dropped from
    // the file name.
    const auto alba = Downloader::ensureVoice("al ba!", Language::english, root());
    EXPECT_EQ(alba.cacheSnapshot->layers.size(), 2u);
    EXPECT_TRUE(log.contains(Level::info, "Downloading alba voice prompt (english)\u2026"));
    EXPECT_EQ(read(root() / "constants_bin" / "alba.safetensors"), bytes);
    hub.clearLog();
    // The voice is now cached, so asking again makes no request.
    Downloader::ensureVoice("alba", Language::english, root());
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // The non-ASCII bytes survive sanitising: a single request is made, for a path with the same
    // bytes.
    Downloader::ensureVoice("caf\xC3\xA9", Language::english, root());
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].path, remote("constants_bin/caf\xC3\xA9.safetensors"));

    hub.clearLog();
    try {
        // "!!!" sanitises to nothing, so the call throws before any request, and the target folder
        // is never created.
        Downloader::ensureVoice("!!!", Language::english, tmp.path() / "nowhere");
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: Invalid voice name: !!!");
    }
    hub.addFile(repository, "v2/english/constants_bin/bob.safetensors", bytes);
    // A 500 on a voice fetch is thrown to the caller as AssetDownloader::Error, unlike the pack
    // backfill above, which only warns.
    hub.pushFault(remote("constants_bin/bob.safetensors"), LocalHub::Fault::answer(500, "{}"));
    try {
        Downloader::ensureVoice("bob", Language::english, root());
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_STREQ(error.what(),
                     "Unexpected response (status 500) while downloading bob voice prompt (english)");
    }
    EXPECT_EQ(hub.requestCount("/"), 1u); // "!!!" asked nothing
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
    EXPECT_FALSE(fs::exists(root() / "constants_bin" / "bob.safetensors"));
}

// The encoder sits at the top of the repository folder, outside v2/english; a second call finds it
// cached, logs that, and makes no request.
TEST_F(PocketTtsDownloaderTest, MimiEncoderIsFetchedOnce) {
    hub.addFile(repository, "mimi_encoderv2.mlmodelc/model.mil", "encoder");
    const fs::path encoder = Downloader::repositoryFolder(tmp.path()) / "mimi_encoderv2.mlmodelc";
    EXPECT_EQ(Downloader::ensureMimiEncoder(tmp.path()), encoder);
    EXPECT_EQ(read(encoder / "model.mil"), "encoder");
    hub.clearLog();
    ondrel::test::LogCapture log;
    EXPECT_EQ(Downloader::ensureMimiEncoder(tmp.path()), encoder);
    EXPECT_TRUE(log.contains(Level::info, "Mimi encoder found in cache"));
    EXPECT_EQ(hub.requestCount("/"), 0u);
}

// End to end: a toy pack is written with an end-of-speech offset of -1000000, published,
// downloaded by the model store, loaded, and used to speak a sentence.
TEST_F(PocketTtsDownloaderTest, AToyPackFromTheHubIsDownloadedLoadedAndSpoken) {
    const fs::path published = tmp.path() / "published";
    ondrel::test::writePocketTtsPackCommand(published, {"--eos-offset", "-1000000"});
    ondrel::test::publishPocketTtsPack(hub, published);
    PocketTtsModelStore store(Language::english, tmp.path() / "cache", PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement::gpu);
    store.loadIfNeeded();
    EXPECT_GT(hub.requestCount("/"), 0u);
    const auto result = PocketTtsSynthesizer::withModelStore(store, [] {
        return PocketTtsSynthesizer::synthesize("hello world.", "alba", 0.7f, 5, false, 50,
                                                Language::english);
    });
    EXPECT_EQ(result.frameCount, 5); // end of speech at step 0 of a short sentence start
    // 44 bytes plus two bytes for each of 5 × 1,920 samples: 44 + 19,200 = 19,244.
    EXPECT_EQ(result.audio.size(), 44u + 2u * 5u * 1920u);
}

} // namespace
} // namespace solvane
