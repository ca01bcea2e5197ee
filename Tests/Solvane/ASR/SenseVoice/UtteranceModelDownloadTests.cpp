// Fetching the SenseVoice and Paraformer model sets into the models root, against the loopback hub serving
// the tone bundles: a present set makes no request, force fetches again, SenseVoice asks for its precision's
// encoder only and Paraformer for every model, and the recognizers' `load` chains download and loading.
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/ASR/Paraformer/ParaformerManager.hpp"
#include "Solvane/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Solvane/Repo.hpp"
#include "Support/LogCapture.hpp"
#include "Support/SenseVoiceToneBundle.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using ondrel::test::LocalHub;

// XDG_DATA_HOME points at the fixture's temporary folder, so the models root and each repository's
// folder lie inside it.
class UtteranceModelDownloadTest : public ondrel::test::HubTest {
  protected:
    Env dataHome{"XDG_DATA_HOME", tmp.path().string()};

    fs::path folderOf(Repo repository) const {
        return tmp.path() / "Solvane" / "Models" / folderName(repository);
    }

    // Serves each regular file of a bundle under the repository's remote path, keyed by its
    // forward-slash path relative to the bundle.
    void publish(Repo repository, const fs::path& bundle) {
        for (const auto& entry : fs::recursive_directory_iterator(bundle))
            if (entry.is_regular_file())
                hub.addFile(remotePath(repository), fs::relative(entry.path(), bundle).generic_string(),
                            read(entry.path()));
    }
    // Counts the hub's logged requests for a path under the repository; the tests pass folder
    // names ending in "/".
    std::size_t requestsBelow(Repo repository, const std::string& path) const {
        return hub.requestCount(LocalHub::resolvePath(remotePath(repository), path));
    }
};

TEST_F(UtteranceModelDownloadTest, SenseVoiceFetchesThePrecisionsEncoderOnceAndThenLeavesTheFolderAlone) {
    ondrel::test::writeSenseVoiceToneBundle(tmp.path() / "published");
    publish(Repo::senseVoiceSmall, tmp.path() / "published");
    const fs::path folder = folderOf(Repo::senseVoiceSmall);

    std::size_t reports = 0;
    {
        ondrel::test::LogCapture log;
        // `true` forces the fetch; the progress callback must fire at least once.
        EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8, true,
                                             [&](const DownloadProgress&) { ++reports; }),
                  folder);
        EXPECT_TRUE(
            log.contains(AppLogger::Level::info, "Downloading SenseVoice models from HuggingFace..."));
        EXPECT_TRUE(log.contains(AppLogger::Level::info, "Successfully downloaded SenseVoice models"));
    }
    EXPECT_GT(reports, 0u);
    // Only the int8 encoder and the vocabulary are requested, never the other encoders.
    EXPECT_GT(requestsBelow(Repo::senseVoiceSmall, "SenseVoiceSmall_int8.mlmodelc/"), 0u);
    EXPECT_GT(requestsBelow(Repo::senseVoiceSmall, "vocab.json"), 0u);
    EXPECT_EQ(requestsBelow(Repo::senseVoiceSmall, "SenseVoiceSmall.mlmodelc/"), 0u);
    EXPECT_EQ(requestsBelow(Repo::senseVoiceSmall, "SenseVoiceSmall_fp32.mlmodelc/"), 0u);
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::int8));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp32));

    // Present: no request at all, also through the recognizer's load.
    hub.clearLog();
    ondrel::test::LogCapture log;
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8), folder);
    EXPECT_TRUE(
        log.contains(AppLogger::Level::info, "SenseVoice models already present at: " + folder.string()));
    // The manager's load must find the folder present and fetch nothing; it reports `language()` 0
    // and `textNorm()` 15.
    const auto manager = SenseVoiceManager::load(SenseVoiceEncoderPrecision::int8);
    EXPECT_EQ(manager->language(), 0);
    EXPECT_EQ(manager->textNorm(), 15);
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // Another precision is missing and fetched into the same folder.
    SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::fp32);
    // A missing precision is fetched into the folder that already holds int8.
    EXPECT_GT(requestsBelow(Repo::senseVoiceSmall, "SenseVoiceSmall_fp32.mlmodelc/"), 0u);
}

TEST_F(UtteranceModelDownloadTest, ParaformerFetchesEveryModelWhateverThePrecisionAndForceStartsAfresh) {
    ondrel::test::writeParaformerToneBundle(tmp.path() / "published");
    publish(Repo::paraformerLargeZh, tmp.path() / "published");
    const fs::path folder = folderOf(Repo::paraformerLargeZh);
    // The hub does not know this file, so it shows what a forced fetch removes.
    ondrel::test::HubTest::write(folder / "stale.txt", "left over");

    // fp16 is asked for, yet the int8 encoder and decoder are fetched as well.
    const auto manager = ParaformerManager::load(ParaformerPrecision::fp16);
    for (const char* model : {"ParaformerEncoder.mlmodelc/", "ParaformerEncoder_int8.mlmodelc/",
                              "ParaformerDecoder_int8.mlmodelc/", "ParaformerCifAlphas.mlmodelc/"})
        EXPECT_GT(requestsBelow(Repo::paraformerLargeZh, model), 0u) << model;
    EXPECT_TRUE(fs::exists(folder / "stale.txt")); // not forced: nothing deleted
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));

    hub.clearLog();
    // The set is present, so no request is made.
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), folder);
    EXPECT_EQ(hub.requestCount("/"), 0u);
    // Forcing clears the folder, removing stale.txt, and fetches every model again.
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8, true), folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_GT(requestsBelow(Repo::paraformerLargeZh, "ParaformerDecoder.mlmodelc/"), 0u);
}

} // namespace
} // namespace solvane
