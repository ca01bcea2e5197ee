// Loading the voice model through the catalogue: from a prepared folder offline, from the loopback hub when
// absent, repairing a damaged folder once, keeping the cache offline or when cancelled; and a manager over an
// already loaded model that never reads the disk.
#include "Solvane/Download/HubFixture.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/VAD/VadManager.hpp"
#include "Support/LogCapture.hpp"
#include "Support/VadToneModel.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Level = AppLogger::Level;

class VadLoadingTest : public ondrel::test::HubTest {
  protected:
    fs::path base() const { return tmp.path() / "base"; }
    // The repo folder holds the model folder, so removing one or the other tells a missing model
    // apart from a damaged one.
    fs::path repoFolder() const { return base() / "Models" / folderName(Repo::vad); }
    fs::path modelFolder() const { return repoFolder() / std::string(ModelNames::VAD::sileroVadFile); }

    // Serves the tone model from the hub; `local` also installs it below the base folder.
    void publish(bool local) {
        // The tone model is built once; each regular file is served under the repo's remote path,
        // prefixed by the model's folder name.
        const fs::path built = ondrel::test::writeVadToneModel(tmp.path() / "built");
        for (const auto& e : fs::recursive_directory_iterator(built)) {
            if (!e.is_regular_file()) continue;
            hub.addFile(remotePath(Repo::vad),
                        std::string(ModelNames::VAD::sileroVadFile) + "/" +
                            e.path().lexically_relative(built).generic_string(),
                        read(e.path()));
        }
        if (local) {
            fs::create_directories(repoFolder());
            fs::copy(built, modelFolder(),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
    }

    // CPU-only compute units for every load in these tests.
    static VadConfig cpu() {
        VadConfig config;
        config.computeUnits = coreml::MLComputeUnits::cpuOnly;
        return config;
    }

    // A 0.256 s tone chunk must score above 0.99 for the loaded model to count as the tone model.
    static bool scoresTone(VadManager& vad) {
        return vad.processChunk(ondrel::test::synthesizeVadToneSpeech({0.0, 0.256}).samples).probability >
               0.99f;
    }
};

TEST_F(VadLoadingTest, PreparedFolderLoadsOfflineAndAbsentModelComesFromTheHub) {
    publish(true);
    // Offline mode forbids downloads, so this load can only succeed from the installed folder, and
    // the hub must see no request.
    HFClient::setOfflineMode(true);
    {
        ondrel::test::LogCapture cap;
        const auto vad = VadManager::load(cpu(), base());
        EXPECT_TRUE(vad->isAvailable());
        EXPECT_TRUE(scoresTone(*vad));
        EXPECT_TRUE(
            cap.contains(Level::info, "Found " + folderName(Repo::vad) + " locally, no download needed"));
        const auto info = cap.lines(Level::info);
        EXPECT_NE(std::find(info.begin(), info.end(), "VAD model loaded successfully"), info.end());
        EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string& line) {
            return line.starts_with("VAD system initialized in ") && line.ends_with("s") &&
                   line.find('.') != std::string::npos;
        }));
    }
    EXPECT_TRUE(hub.requests().empty());

    // Absent: fetched with progress; present again: not a single request.
    HFClient::setOfflineMode(false);
    // With the repo folder gone and offline mode off, the model is downloaded, and the last
    // progress report is complete.
    fs::remove_all(repoFolder());
    std::vector<DownloadProgress> reports;
    EXPECT_TRUE(scoresTone(
        *VadManager::load(cpu(), base(), [&](const DownloadProgress& p) { reports.push_back(p); })));
    EXPECT_GT(hub.requestCount("/"), 0u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().fractionCompleted, 1.0);
    // After clearing the log, a third load finds the downloaded folder and makes no request.
    hub.clearLog();
    EXPECT_TRUE(scoresTone(*VadManager::load(cpu(), base())));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(VadLoadingTest, ADamagedModelIsFetchedAgainAndNothingElseGoes) {
    publish(true);
    write(repoFolder() / "sentinel.txt", "kept");
    // Without this file the first load fails and is logged as one warning; the model is fetched
    // again. The sentinel beside it survives, so only the model folder is replaced.
    fs::remove(modelFolder() / "coremldata.bin");
    ondrel::test::LogCapture cap;
    EXPECT_TRUE(scoresTone(*VadManager::load(cpu(), base())));
    const auto warnings = cap.lines(Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("First load failed: ")) << warnings[0];
    EXPECT_TRUE(fs::exists(modelFolder() / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(repoFolder() / "sentinel.txt"));
}

TEST_F(VadLoadingTest, OfflineOrCancelledFailuresKeepTheFolder) {
    publish(true);
    fs::remove(modelFolder() / "coremldata.bin");
    {
        // Offline, the damaged model cannot be fetched again. The load throws, the remaining model
        // files stay, and only an info line is logged.
        HFClient::setOfflineMode(true);
        ondrel::test::LogCapture cap;
        EXPECT_ANY_THROW(VadManager::load(cpu(), base()));
        EXPECT_TRUE(fs::exists(modelFolder() / "model.mil"));
        EXPECT_TRUE(cap.lines(Level::warning).empty()); // the caller reports the error
        EXPECT_TRUE(cap.contains(Level::info, "Offline mode: load failed and re-download blocked. "));
        // Offline mode is set through a static call, so it is switched back before the cancelled
        // load below.
        HFClient::setOfflineMode(false);
    }
    // Cancelled while the model is missing: the download stops and nothing is deleted.
    fs::remove_all(modelFolder());
    write(repoFolder() / "sentinel.txt", "kept");
    std::stop_source cancelled;
    // The stop is requested before the load starts, so the download of the missing model stops.
    // The sentinel in the repo folder is not deleted, and no warning is logged.
    cancelled.request_stop();
    ondrel::test::LogCapture cap;
    EXPECT_ANY_THROW(VadManager::load(cpu(), base(), {}, cancelled.get_token()));
    EXPECT_TRUE(fs::exists(repoFolder() / "sentinel.txt"));
    EXPECT_TRUE(cap.lines(Level::warning).empty());
}

TEST_F(VadLoadingTest, AManagerOverALoadedModelNeverReadsTheDisk) {
    publish(true);
    auto model = coreml::MLModel::load(modelFolder());
    ondrel::test::LogCapture cap;
    // The manager is built over the already loaded model; removing the base folder before scoring
    // shows it reads nothing from disk, logs one info line and makes no hub request.
    VadManager vad(cpu(), model);
    fs::remove_all(base());
    EXPECT_TRUE(scoresTone(vad));
    EXPECT_EQ(cap.lines(Level::info), std::vector<std::string>{"VAD initialized with provided model"});
    EXPECT_TRUE(hub.requests().empty());
}

} // namespace
} // namespace solvane
