// Language variants of the multilingual recognizer fetched from the loopback hub: the first download, the
// cache (no request), a partial copy completed, a faulty tokenizer repaired, and a repair while the hub is
// down.
#include "Solvane/Download/HubFixture.hpp"

#include "Platform/Networking/NetworkError.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/DownloadProgress.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"
#include "Support/MultilingualToneBundle.hpp"

#include <algorithm>
#include <mutex>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using Level = AppLogger::Level;

// The tone bundle's vocabulary with a second "<blank>" (its blank id is 10).
const std::string corruptTokenizer = R"({"0": "<unk>", "1": "do", "10": "<blank>", "11": "<blank>"})";

// Captures the manager's log lines for each test, prefixed "W " at warning level and above and "I
// " below, so a test can tell which branch of the download ran. The observer is static and its
// lambda captures this, so the destructor clears it before the fixture goes away.
class MultilingualDownloadTest : public ondrel::test::HubTest {
protected:
    MultilingualDownloadTest() {
        Manager::setLogObserver([this](Level level, const std::string& line) {
            // The lock lets the observer append from whichever thread logs while takeLines reads.
            std::lock_guard lock(mutex_);
            lines_.push_back((level >= Level::warning ? "W " : "I ") + line);
        });
    }
    ~MultilingualDownloadTest() override { Manager::setLogObserver(nullptr); }

    const std::string repo = remotePath(Repo::nemotronMultilingual);
    fs::path models() const { return tmp.path() / "Models"; }
    // Every language code these tests use at 560 ms (de-DE, PT-br, en, fr, it, es) resolves to
    // this one latin folder.
    fs::path variantFolder() const { return models() / folderName(Repo::nemotronMultilingual) / "latin" / "560ms"; }

    // The tone bundle as the hub's latin/560ms variant, plus a package that must never be fetched.
    void publish() {
        const fs::path bundle = tmp.path() / "published";
        ondrel::test::writeMultilingualToneBundle(bundle);
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(repo, "latin/560ms/" + fs::relative(entry.path(), bundle).generic_string(), read(entry.path()));
        }
        // Published only so the tests can show the download asks for compiled .mlmodelc folders
        // and never for this package.
        hub.addFile(repo, "latin/560ms/encoder.mlpackage/Manifest.json", "{}");
    }
    // A copy of the published variant in the local cache.
    void cache() { ondrel::test::writeMultilingualToneBundle(variantFolder()); }

    // Counts requests for files below the variant's resolve path that begin with prefix; with no
    // prefix it counts every file fetched for the variant.
    std::size_t fileRequests(const std::string& prefix = "") const {
        return hub.requestCount("/" + repo + "/resolve/main/latin/560ms/" + prefix);
    }
    std::vector<std::string> takeLines() {
        std::lock_guard lock(mutex_);
        // Returns the lines logged so far and empties the buffer, so each check sees only what
        // came after the previous take.
        return std::exchange(lines_, {});
    }
    static bool has(const std::vector<std::string>& lines, const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
    }
    // A fresh recognizer over the shared models for each call, reset before any audio, so the
    // result depends only on the models and the text.
    static std::string transcribe(const SharedNemotronMultilingualModels& shared, const std::string& text) {
        Manager recognizer;
        recognizer.loadFromShared(shared);
        recognizer.reset();
        recognizer.process(ondrel::test::synthesizeMultilingualToneSpeech(text));
        return recognizer.finish();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(MultilingualDownloadTest, FetchesCompiledModelsOnceThenServesTheCacheWithoutARequest) {
    publish();
    std::vector<DownloadProgress> reports;
    // Downloads into models() and preloads in one step; the language code only picks the variant
    // folder.
    const auto shared = Manager::downloadAndPreloadShared(
        "de-DE", 560, models(), nullptr, [&](const DownloadProgress& p) { reports.push_back(p); });
    EXPECT_TRUE(has(takeLines(), "I Downloading multilingual variant latin/560ms (.mlmodelc only)..."));
    EXPECT_EQ(read(variantFolder() / "metadata.json"), read(tmp.path() / "published" / "metadata.json"));
    EXPECT_FALSE(fs::exists(variantFolder() / "encoder.mlpackage"));
    EXPECT_EQ(hub.requestCount(ondrel::test::LocalHub::resolvePath(repo, "latin/560ms/encoder.mlpackage")), 0u);
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 1.0);
    // The speech carries an fr-FR tag though the variant was asked for with de-DE: both map to the
    // latin variant, and the tag does not appear in the text.
    EXPECT_EQ(transcribe(shared, "<fr-FR> do re mi"), "do re mi");

    // Cached and complete: no request, no progress, even offline.
    hub.clearLog();
    reports.clear();
    // Offline mode shows the cached path makes no network call at all; the mixed-case PT-br
    // resolves to the same folder.
    HFClient::setOfflineMode(true);
    EXPECT_EQ(Manager::downloadVariant("PT-br", 560, models(), [&](const DownloadProgress& p) { reports.push_back(p); }),
              variantFolder());
    EXPECT_EQ(hub.requestCount("/"), 0u);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(has(takeLines(), "I Using cached multilingual variant at " + variantFolder().string()));
}

TEST_F(MultilingualDownloadTest, DefaultRootAndOfflineWithoutMetadata) {
    // With XDG_DATA_HOME set, the default model root is that folder plus Solvane/Models.
    Env dataHome{"XDG_DATA_HOME", tmp.path().string()};
    const fs::path root = tmp.path() / "Solvane" / "Models" / folderName(Repo::nemotronMultilingual);
    ondrel::test::writeMultilingualToneBundle(root / "latin" / "560ms");
    HFClient::setOfflineMode(true);
    EXPECT_EQ(Manager::downloadVariant("de-DE", 560), root / "latin" / "560ms");

    // Not cached (a folder without "metadata.json" counts as absent): the offline error, nothing written.
    ondrel::test::writeMultilingualToneBundle(root / "multilingual" / "1120ms", {.metadata = false});
    try {
        Manager::downloadVariant("hi", 1120);
        FAIL() << "offline";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
        // The error's operation names the variant path, here multilingual/1120ms, so the caller
        // can tell which variant was wanted.
        EXPECT_NE(error.operation().find("multilingual/1120ms"), std::string::npos) << error.operation();
    }
    // Failing offline leaves no metadata.json behind, so the partial folder is still seen as
    // absent on the next call.
    EXPECT_FALSE(fs::exists(root / "multilingual" / "1120ms" / "metadata.json"));
    EXPECT_EQ(hub.requestCount("/"), 0u);
}

// A cached copy that has metadata.json but lacks one part is completed by fetching only that part;
// prefixes of folders end in a slash so that every file inside is counted.
TEST_F(MultilingualDownloadTest, PartialCopyWithMetadataIsCompleted) {
    struct Case {
        const char* name;
        const char* removed;      // below the variant folder
        const char* fetchedPrefix; // the files requested again
    };
    const Case cases[] = {
        {"encoder", "encoder.mlmodelc", "encoder.mlmodelc/"},
        {"bare joint's description", "joint.mlmodelc/coremldata.bin", "joint.mlmodelc/coremldata.bin"},
        {"decoder", "decoder.mlmodelc", "decoder.mlmodelc/"},
        {"tokenizer", "tokenizer.json", "tokenizer.json"},
    };
    publish();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a whole fresh copy, so the repair made in an earlier case cannot
        // hide this case's gap.
        fs::remove_all(variantFolder());
        cache();
        fs::remove_all(variantFolder() / c.removed);
        hub.clearLog();
        EXPECT_EQ(Manager::downloadVariant("en", 560, models()), variantFolder());
        EXPECT_TRUE(fs::exists(variantFolder() / c.removed));
        EXPECT_GT(fileRequests(c.fetchedPrefix), 0u);
        // Equal counts mean no request went outside the missing part.
        EXPECT_EQ(fileRequests(), fileRequests(c.fetchedPrefix)); // files present were left alone
        // A completed copy is not reported as served from the cache.
        EXPECT_FALSE(has(takeLines(), "I Using cached"));
    }
    // After the loop the folder is complete again and decodes English-tagged speech.
    EXPECT_EQ(transcribe(Manager::preloadShared(variantFolder()), "<en-US> sol la"), "sol la");
}

// A tokenizer mapping a second id to "<blank>" is replaced by the published file with exactly one
// request, and a leftover tokenizer.json.corrupt from an earlier run is removed.
TEST_F(MultilingualDownloadTest, CorruptTokenizerIsFetchedAgain) {
    publish();
    cache();
    ondrel::test::HubTest::write(variantFolder() / "tokenizer.json", corruptTokenizer);
    ondrel::test::HubTest::write(variantFolder() / "tokenizer.json.corrupt", "stale");
    EXPECT_EQ(Manager::downloadVariant("fr", 560, models()), variantFolder());
    EXPECT_EQ(read(variantFolder() / "tokenizer.json"), read(tmp.path() / "published" / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(variantFolder() / "tokenizer.json.corrupt"));
    EXPECT_EQ(fileRequests(), 1u);
    const auto lines = takeLines();
    EXPECT_TRUE(has(lines, "W Cached tokenizer.json at " + (variantFolder() / "tokenizer.json").string() +
                               " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file"));
    EXPECT_TRUE(has(lines, "I Repaired tokenizer.json for latin/560ms"));
}

// REGISTRY_URL points at a closed loopback port, so every repair download fails; the three
// scenarios show what then becomes of the cached tokenizer.
TEST_F(MultilingualDownloadTest, RepairWhileTheHubIsDown) {
    publish();
    Env down{"REGISTRY_URL", "http://127.0.0.1:1"}; // nothing listens there
    const fs::path tokenizer = variantFolder() / "tokenizer.json";
    const fs::path aside = variantFolder() / "tokenizer.json.corrupt";

    // Complete copy: the cached tokenizer is put back and used.
    cache();
    write(tokenizer, corruptTokenizer);
    EXPECT_EQ(Manager::downloadVariant("it", 560, models()), variantFolder());
    // With the rest of the copy complete, the corrupt tokenizer set aside is put back and the
    // folder is returned with only a warning.
    EXPECT_EQ(read(tokenizer), corruptTokenizer);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(has(takeLines(), "W Could not re-download tokenizer.json ("));

    // The copy cannot be put back (it vanished meanwhile): a failure, not the folder.
    const auto removeAside = [&](const DownloadProgress&) { fs::remove(aside); };
    try {
        Manager::downloadVariant("it", 560, models(), removeAside);
        FAIL() << "returned without a tokenizer";
    } catch (const ASRError& error) {
        EXPECT_NE(std::string(error.what()).find("could not restore the cached copy from " + aside.string()),
                  std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(fs::exists(tokenizer));

    // A copy missing its models: the download's error, the cached tokenizer put back.
    fs::remove_all(variantFolder());
    cache();
    write(tokenizer, corruptTokenizer);
    fs::remove_all(variantFolder() / "encoder.mlmodelc");
    // With the encoder missing as well, the network error of the download surfaces, and the cached
    // tokenizer is still put back.
    EXPECT_THROW(Manager::downloadVariant("es", 560, models()), net::Error);
    EXPECT_EQ(read(tokenizer), corruptTokenizer);
}

// Table for tokenizerHasCorruptBlankEntry, which reads the blank id (10) from this bundle's
// metadata.json: corrupt means some integer key other than the blank id maps to "<blank>". Keys
// are read as signed integers, so "+10" names the blank and "-3" does not; keys that are not exact
// integers are skipped, and a table with a non-string value, an array or malformed JSON counts as
// sound.
TEST(StreamingNemotronMultilingualDownload, CorruptBlankEntryTable) {
    foundation::ScopedTemporaryDirectory tmp;
    ondrel::test::writeMultilingualToneBundle(tmp.path(), {.bareDecoder = false, .bareJoint = false});
    const fs::path metadata = tmp.path() / "metadata.json";
    const fs::path tokenizer = tmp.path() / "tokenizer.json";
    struct Case {
        const char* tokenizer;
        bool corrupt;
    };
    const Case cases[] = {
        {R"({"0": "<unk>", "10": "<blank>"})", false},
        {R"({"0": "<unk>", "10": "<blank>", "3": "<blank>"})", true},
        {R"({"3": "<blank>"})", true},                        // the blank id itself unmapped
        {R"({"+10": "<blank>"})", false},                    // a signed key naming the blank id
        {R"({"-3": "<blank>"})", true},
        {R"({"x3": "<blank>", "3 ": "<blank>", "99999999999999999999": "<blank>"})", false}, // not integers
        {R"({"3": "<blank>", "4": 4})", false},               // not all strings: unusable, counted sound
        {R"(["<blank>"])", false},
        {R"({"3": "<blank>")", false},                        // malformed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tokenizer);
        ondrel::test::HubTest::write(tokenizer, c.tokenizer);
        EXPECT_EQ(Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata), c.corrupt);
    }
    // A missing tokenizer or a missing metadata.json gives false rather than an error.
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(tmp.path() / "none.json", metadata));
    ondrel::test::HubTest::write(tokenizer, R"({"3": "<blank>"})");
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, tmp.path() / "none.json"));
}

} // namespace
} // namespace solvane
