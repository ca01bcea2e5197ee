// Loading the streaming diarizer's models: through the catalogue from a prepared folder offline or from the
// loopback hub, in the parent of the folder given, and from two local folders; the default configuration.
#include "Solvane/Diarizer/Core/DiarizerModels.hpp"

#include "Solvane/Diarizer/Core/DiarizerManager.hpp"
#include "Solvane/Diarizer/Streaming/StreamingFixtures.hpp"
#include "Solvane/Download/HubFixture.hpp"
#include "Solvane/Repo.hpp"
#include "Support/LogCapture.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using namespace ondrel::test;
using namespace ondrel::test::streaming;
using Level = AppLogger::Level;

// Models live under `tmp/Models`, with the diarizer repository in its own named folder beneath.
class DiarizerModelsTest : public HubTest {
  protected:
    fs::path models() const { return tmp.path() / "Models"; }
    fs::path repoFolder() const { return models() / folderName(Repo::diarizer); }

    // Serves both tone models from the hub; `local` also installs them in the repository folder.
    void publish(bool local) {
        // The tone models are built once. Each file is served from the hub under the diarizer's
        // remote path, at its relative generic path.
        const fs::path built = writeDiarizerToneModels(tmp.path() / "built");
        for (const auto& e : fs::recursive_directory_iterator(built)) {
            if (e.is_regular_file()) {
                hub.addFile(remotePath(Repo::diarizer), e.path().lexically_relative(built).generic_string(),
                            read(e.path()));
            }
        }
        // Installs the same files locally, so the offline loader finds a complete folder.
        if (local) {
            fs::create_directories(models());
            fs::copy(built, repoFolder(), fs::copy_options::recursive);
        }
    }

    // A CPU-only configuration lets the test check that the requested compute units reach the
    // loaded model.
    static std::shared_ptr<coreml::MLModelConfiguration> cpu() {
        auto config = std::make_shared<coreml::MLModelConfiguration>();
        config->computeUnits = coreml::MLComputeUnits::cpuOnly;
        return config;
    }

    // The models diarize a tone into one speaker.
    static bool diarizes(DiarizerModels models) {
        // The first speaker found is numbered "1" whatever tone it carries; here the tone is the
        // second one.
        DiarizerManager manager;
        manager.initialize(std::move(models));
        const auto result = manager.performCompleteDiarization(toneAudio(3.0, 1));
        return result.segments.size() == 1 && result.segments[0].speakerId == "1";
    }
};

TEST_F(DiarizerModelsTest, PreparedFolderLoadsOfflineAndAbsentModelsComeFromTheHub) {
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (ModelNames::NameSet{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
    publish(true);
    HFClient::setOfflineMode(true);
    {
        LogCapture cap;
        // Any last component: the catalogue works in the diarizer's folder beside it.
        const DiarizerModels loaded = DiarizerModels::download(models() / "elsewhere", cpu());
        EXPECT_EQ(loaded.segmentationModel->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_GE(loaded.compilationDuration, 0.0);
        EXPECT_TRUE(diarizes(loaded));
        EXPECT_TRUE(cap.contains(Level::info, "Checking for diarizer models..."));
        EXPECT_FALSE(fs::exists(models() / "elsewhere"));
    }
    // With the complete local folder and offline mode on, the hub sees no request.
    EXPECT_TRUE(hub.requests().empty());

    HFClient::setOfflineMode(false);
    // The local folder is gone and offline mode is off, so load must fetch from the hub. Its
    // progress is expected to end at exactly 1.0.
    fs::remove_all(repoFolder());
    std::vector<double> progress;
    EXPECT_TRUE(diarizes(DiarizerModels::load(
        repoFolder(), cpu(), [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); })));
    EXPECT_GT(hub.requestCount("/"), 0u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(fs::exists(repoFolder() / "wespeaker_v2.mlmodelc" / "model.mil"));
    hub.clearLog();
    // The folder is now complete, so downloadIfNeeded loads without any request.
    EXPECT_TRUE(diarizes(DiarizerModels::downloadIfNeeded(repoFolder(), cpu())));
    EXPECT_TRUE(hub.requests().empty());

    // Offline with an incomplete cache: an error, and no request.
    fs::remove_all(repoFolder() / "wespeaker_v2.mlmodelc");
    HFClient::setOfflineMode(true);
    // Offline with one model missing fails rather than fetching it.
    EXPECT_ANY_THROW(DiarizerModels::download(repoFolder(), cpu()));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(DiarizerModelsTest, LocalFoldersLoadAndABrokenOneFailsNamingIt) {
    const fs::path repo = writeDiarizerToneModels(models());
    const fs::path segmentation = repo / "pyannote_segmentation.mlmodelc",
                   embedding = repo / "wespeaker_v2.mlmodelc";
    LogCapture cap;
    // Two explicit model folders load directly, without the catalogue, and log that path.
    EXPECT_TRUE(diarizes(DiarizerModels::load(segmentation, embedding, cpu())));
    EXPECT_TRUE(cap.contains(Level::info, "Loading predownloaded models"));

    // Without `model.mil` the embedding folder cannot load. The error message must contain that
    // folder's path.
    fs::remove(embedding / "model.mil");
    try {
        DiarizerModels::load(segmentation, embedding, cpu());
        ADD_FAILURE() << "a broken folder loaded";
    } catch (const coreml::MLModelError& error) {
        EXPECT_NE(std::string(error.what()).find(embedding.string()), std::string::npos) << error.what();
    }
}

TEST_F(DiarizerModelsTest, DefaultsFollowTheEnvironment) {
    {
        // With CI set, even to an empty value, the defaults are cpuAndNeuralEngine with
        // low-precision GPU accumulation allowed.
        Env ci{"CI", ""};
        const auto config = DiarizerModels::defaultConfiguration();
        EXPECT_EQ(config->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(config->allowLowPrecisionAccumulationOnGPU);
    }
    Env ci{"CI", std::nullopt};
    // With CI unset, the default compute units are `all`.
    EXPECT_EQ(DiarizerModels::defaultConfiguration()->computeUnits, coreml::MLComputeUnits::all);
    // The default directory is `Models/<diarizer folder>`.
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory().filename(), folderName(Repo::diarizer));
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory().parent_path().filename(), "Models");
}

} // namespace
} // namespace solvane
