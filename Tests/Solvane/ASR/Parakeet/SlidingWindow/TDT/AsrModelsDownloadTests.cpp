// Fetching TDT versions ahead of loading and checking cache folders, against the loopback hub serving
// tone bundles: a complete cache is left alone, force fetches again without touching a caller's folder of
// another name, a vocabulary the repository lacks is fetched on its own, the presence and validity checks.
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Support/LogCapture.hpp"
#include "Support/TdtToneBundle.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using ondrel::test::LocalHub;
using ondrel::test::TdtToneBundleOptions;

// The hub fixture supplies the temporary root, the loopback hub, file helpers and environment
// overrides.
class AsrModelsDownloadTest : public ondrel::test::HubTest {
  protected:
    fs::path models() const { return tmp.path() / "Models"; }
    // A version's cache folder is Models followed by its repository folder name.
    fs::path folderOf(AsrModelVersion version) const { return models() / folderName(repo(version)); }

    // Publishing writes a tone bundle under "published" and registers each regular file with the
    // hub, under the repository's remote path. Each file's path is taken relative to the bundle
    // and written with forward slashes.
    void publish(const TdtToneBundleOptions& options) {
        const Repo repository = repo(options.version);
        const fs::path bundle = tmp.path() / "published" / folderName(repository);
        ondrel::test::writeTdtToneBundle(bundle, options);
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            if (entry.is_regular_file()) {
                hub.addFile(remotePath(repository), fs::relative(entry.path(), bundle).generic_string(),
                            read(entry.path()));
            }
        }
    }
};

TEST_F(AsrModelsDownloadTest, ACompleteCacheStaysAndForceFetchesTheRepositoryFolderAgain) {
    publish({.version = AsrModelVersion::v3});
    const fs::path cached = folderOf(AsrModelVersion::v3);
    ondrel::test::writeTdtToneBundle(cached, {.version = AsrModelVersion::v3});
    {
        ondrel::test::LogCapture log;
        EXPECT_EQ(AsrModels::download(cached), cached);
        // A complete cache is returned as is; the hub counts no request under "/".
        EXPECT_EQ(hub.requestCount("/"), 0u);
        EXPECT_TRUE(log.contains("ASR models already present at: " + cached.string()));
    }

    // Force with a caller's folder of another name: the repository folder is fetched anew, the caller's
    // folder and what it holds stay.
    const fs::path documents = models() / "Documents";
    // "Documents" sits beside the repository folder, so a force download keeps the caller's folder
    // and refills the repository folder next to it.
    write(documents / "notes.txt", "mine");
    write(cached / "stale.txt", "left over");
    std::vector<DownloadProgress> reports;
    ondrel::test::LogCapture log;
    // The arguments are force on, the v3 version, int8 encoder precision, and a callback
    // collecting progress reports. The caller's folder comes back as the result.
    EXPECT_EQ(AsrModels::download(documents, true, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                  [&](const DownloadProgress& p) { reports.push_back(p); }),
              documents);
    EXPECT_EQ(read(documents / "notes.txt"), "mine");
    // The stale file disappearing shows the repository folder was fetched anew rather than merged
    // into.
    EXPECT_FALSE(fs::exists(cached / "stale.txt"));
    EXPECT_GT(hub.requestCount(LocalHub::resolvePath(remotePath(Repo::parakeetV3), "Encoder.mlmodelc/")), 0u);
    // The check passes for "Documents" because it looks at the repository folder beside it, as
    // PresenceChecks also shows.
    EXPECT_TRUE(AsrModels::modelsExist(documents, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    EXPECT_FALSE(reports.empty());
    EXPECT_TRUE(log.contains("Downloading ASR models to: " + documents.string()));
    EXPECT_TRUE(log.contains("Successfully downloaded ASR models"));
    EXPECT_FALSE(log.contains("ASR models already present"));
}

TEST_F(AsrModelsDownloadTest, AVocabularyTheRepositoryLacksIsFetchedOnItsOwn) {
    const fs::path cached = folderOf(AsrModelVersion::v2);
    ondrel::test::writeTdtToneBundle(cached, {.version = AsrModelVersion::v2});
    fs::remove(cached / "parakeet_vocab.json");
    // A 1023-byte vocabulary stays under 1024 bytes, so the size in the log line rounds down to "0
    // KB".
    std::string vocabulary = "[" + std::string(1021, ' ') + "]";
    ASSERT_EQ(vocabulary.size(), 1023u);
    hub.addFile(remotePath(Repo::parakeetV2), "parakeet_vocab.json", vocabulary);

    ondrel::test::LogCapture log;
    AsrModels::download(cached, false, AsrModelVersion::v2);
    EXPECT_EQ(read(cached / "parakeet_vocab.json"), vocabulary);
    EXPECT_EQ(hub.requestCount(LocalHub::resolvePath(remotePath(Repo::parakeetV2), "parakeet_vocab.json")),
              1u);
    // The repository tree is never listed, because the models were already cached; only the
    // vocabulary is resolved.
    EXPECT_EQ(hub.requestCount(LocalHub::treePath(remotePath(Repo::parakeetV2))),
              0u); // the models were there
    EXPECT_TRUE(
        log.contains("Vocabulary parakeet_vocab.json missing after model download; fetching directly"));
    EXPECT_TRUE(log.contains("Downloaded vocabulary parakeet_vocab.json (0 KB)"));

    // Offline the fetch fails with the catalogue's error and writes nothing.
    fs::remove(cached / "parakeet_vocab.json");
    // In offline mode the vocabulary fetch raises DownloadError, and no file is created.
    HFClient::setOfflineMode(true);
    EXPECT_THROW(AsrModels::download(cached, false, AsrModelVersion::v2), DownloadError);
    EXPECT_FALSE(fs::exists(cached / "parakeet_vocab.json"));
}

TEST_F(AsrModelsDownloadTest, DownloadAndLoadFillsTheDefaultFolderOnce) {
    // With XDG_DATA_HOME redirected, the default folder becomes tmp/Solvane/Models/parakeet-ja, as
    // checked below.
    Env dataHome{"XDG_DATA_HOME", tmp.path().string()};
    publish({.version = AsrModelVersion::tdtJa});
    const AsrModels bundle = AsrModels::downloadAndLoad(std::nullopt, nullptr, AsrModelVersion::tdtJa);
    EXPECT_EQ(bundle.version, AsrModelVersion::tdtJa);
    EXPECT_EQ(bundle.vocabulary.size(), 3072u);
    EXPECT_EQ(bundle.decoder->url(),
              tmp.path() / "Solvane" / "Models" / "parakeet-ja" / "Decoderv2.mlmodelc");
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::tdtJa),
              tmp.path() / "Solvane" / "Models" / "parakeet-ja");
    // After the first call fills the folder, a second call in offline mode loads from the cache
    // and makes no hub request.
    hub.clearLog();
    HFClient::setOfflineMode(true);
    AsrModels::downloadAndLoad(std::nullopt, nullptr, AsrModelVersion::tdtJa);
    EXPECT_EQ(hub.requestCount("/"), 0u);
}

TEST_F(AsrModelsDownloadTest, PresenceChecks) {
    const fs::path v3 = folderOf(AsrModelVersion::v3);
    ondrel::test::writeTdtToneBundle(v3, {.version = AsrModelVersion::v3});
    const auto int8 = ParakeetEncoderPrecision::int8, int4 = ParakeetEncoderPrecision::int4;
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, int8));
    // Int4 precision needs EncoderInt4.mlmodelc, which the int8 bundle does not contain.
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, int4)); // needs EncoderInt4.mlmodelc
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v2, int8)); // another repository folder
    ondrel::test::writeTdtToneBundle(v3, {.version = AsrModelVersion::v3, .int4 = true});
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, int4));
    // A folder with no version in its name is checked through the repository folder beside it.
    EXPECT_TRUE(AsrModels::modelsExist(models() / "Documents", AsrModelVersion::v3, int4)); // the sibling
    // Without the vocabulary file the bundle no longer counts as present.
    fs::remove(v3 / "parakeet_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, int8));

    // The version by the repository folder name in the path, tdtCtc110m first, case ignored; none: v3.
    const fs::path shelf = tmp.path() / "parakeet-tdt-0.6b-v2 copies";
    // The parent name contains the v2 repository name, but the last folder matches tdtCtc110m
    // first, so the ctc files are checked.
    ondrel::test::writeTdtToneBundle(shelf / "parakeet-tdt-ctc-110m",
                                     {.version = AsrModelVersion::tdtCtc110m});
    EXPECT_TRUE(AsrModels::modelsExist(shelf / "parakeet-tdt-ctc-110m"));
    ondrel::test::writeTdtToneBundle(tmp.path() / "Store" / "parakeet-ja",
                                     {.version = AsrModelVersion::tdtJa});
    // The upper-case name still selects tdtJa, and the check passes against the lower-case folder
    // written beside it.
    EXPECT_TRUE(AsrModels::modelsExist(tmp.path() / "Store" / "PARAKEET-JA"));
    ondrel::test::writeTdtToneBundle(tmp.path() / "Plain" / "parakeet-tdt-0.6b-v3",
                                     {.version = AsrModelVersion::v3});
    // "Documents" names no version, so v3 is assumed and its sibling folder is found.
    EXPECT_TRUE(AsrModels::modelsExist(tmp.path() / "Plain" / "Documents"));
    ondrel::test::writeTdtToneBundle(tmp.path() / "Other" / "parakeet-tdt-0.6b-v2",
                                     {.version = AsrModelVersion::v2});
    // Here only a v2 folder sits beside "Documents". The assumed v3 folder is absent, so the check
    // fails.
    EXPECT_FALSE(AsrModels::modelsExist(tmp.path() / "Other" / "Documents"));
}

TEST_F(AsrModelsDownloadTest, ValidityOpensEveryModelOfTheDefaultFolder) {
    Env dataHome{"XDG_DATA_HOME", tmp.path().string()};
    const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::tdtCtc110m);
    {
        ondrel::test::LogCapture log;
        // Validation uses the version's default folder, which is empty at first.
        EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m));
        EXPECT_TRUE(log.contains("Model validation failed: model files not found"));
    }
    ondrel::test::writeTdtToneBundle(folder, {.version = AsrModelVersion::tdtCtc110m});
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m));
    // A decoder model whose program text is cut off makes validation fail. Exactly one error line
    // is logged, and it names the decoder.
    write(folder / "Decoder.mlmodelc" / "model.mil", "program(1.0) {");
    ondrel::test::LogCapture log;
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m));
    const auto errors = log.lines(AppLogger::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Model validation failed: Decoder - ")) << errors[0];
}

} // namespace
} // namespace solvane
