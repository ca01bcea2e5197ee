// The English recognizer fetching its own bundle: from the loopback hub when the model cache lacks its
// encoder, from the cache alone (no request at all) when it has it.
#include "Solvane/Download/HubFixture.hpp"

#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/DownloadProgress.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"
#include "Support/ToneBundle.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;

class NemotronDownloadTest : public ondrel::test::HubTest {
protected:
    // Publishes a tone bundle with every required file under the repository's sub-folder.
    void publish(Repo repo) {
        const fs::path bundle = tmp.path() / "published";
        ondrel::test::writeToneBundle(bundle, {.fusedDecoderJoint = true, .includePreprocessor = true});
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            if (!entry.is_regular_file()) continue;
            const std::string relative = fs::relative(entry.path(), bundle).generic_string();
            hub.addFile(remotePath(repo), *subPath(repo) + "/" + relative, read(entry.path()));
        }
    }
    fs::path models() const { return tmp.path() / "Models"; }

    static std::string transcribe(StreamingNemotronAsrManager& recognizer, const std::string& text) {
        const auto speech = ondrel::test::synthesizeToneSpeech(text);
        const auto chunk = static_cast<std::size_t>(recognizer.config().chunkSamples());
        std::vector<float> samples = speech.samples;
        samples.resize((samples.size() + chunk - 1) / chunk * chunk, 0.0f);
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            recognizer.processChunk(std::vector<float>(samples.begin() + at, samples.begin() + at + chunk));
        }
        return recognizer.finish();
    }
};

TEST_F(NemotronDownloadTest, FetchesTheRequestedChunkSizeWhenAbsentAndNothingWhenPresent) {
    publish(Repo::nemotronStreaming560);
    std::vector<DownloadProgress> reports;
    StreamingNemotronAsrManager recognizer(nullptr, NemotronChunkSize::ms560);
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    recognizer.loadModels(models(), configuration, [&](const DownloadProgress& p) { reports.push_back(p); });
    EXPECT_EQ(recognizer.mlConfiguration(), configuration);
    EXPECT_TRUE(fs::exists(models() / folderName(Repo::nemotronStreaming560) / "encoder/encoder_int8.mlmodelc"));
    EXPECT_GT(hub.requestCount("/"), 0u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().phase.kind, DownloadPhase::Kind::listing);
    EXPECT_LE(reports.back().fractionCompleted, 0.5);
    EXPECT_EQ(transcribe(recognizer, "do re mi"), "do re mi");

    // Present: loaded from the cache without a single request, even offline.
    hub.clearLog();
    HFClient::setOfflineMode(true);
    reports.clear();
    StreamingNemotronAsrManager again(nullptr, NemotronChunkSize::ms560);
    again.loadModels(models(), nullptr, [&](const DownloadProgress& p) { reports.push_back(p); });
    EXPECT_EQ(hub.requestCount("/"), 0u);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(transcribe(again, "mi fa"), "mi fa");
}

TEST_F(NemotronDownloadTest, DefaultsToTheCacheRootAndThe2240msRepository) {
    Env dataHome{"XDG_DATA_HOME", tmp.path().string()};
    const fs::path cached = tmp.path() / "Solvane" / "Models" / folderName(Repo::nemotronStreaming2240);
    ondrel::test::writeToneBundle(cached);
    HFClient::setOfflineMode(true);
    StreamingNemotronAsrManager recognizer;
    recognizer.loadModels(); // the interface's entry: no folder, no configuration
    EXPECT_EQ(recognizer.displayName(), "Nemotron 0.6B (560ms)"); // the bundle's own geometry
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // A chunk size without a cached bundle needs the network, which is off.
    StreamingNemotronAsrManager other(nullptr, NemotronChunkSize::ms1120);
    try {
        other.loadModels();
        FAIL() << "offline";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "Solvane" / "Models" / folderName(Repo::nemotronStreaming1120) / "encoder"));
}

// The encoder alone decides whether to download; a file that fails the load afterwards is fetched anew by itself.
TEST_F(NemotronDownloadTest, AFileMissingFromACachedBundleIsFetchedAloneAfterTheLoadFails) {
    publish(Repo::nemotronStreaming560);
    const fs::path cached = models() / folderName(Repo::nemotronStreaming560);
    ondrel::test::writeToneBundle(cached);
    fs::remove(cached / "tokenizer.json");
    StreamingNemotronAsrManager recognizer(nullptr, NemotronChunkSize::ms560);
    recognizer.loadModels(models(), nullptr, nullptr);
    EXPECT_TRUE(fs::exists(cached / "tokenizer.json"));
    EXPECT_EQ(hub.requestCount("/" + remotePath(Repo::nemotronStreaming560) + "/resolve/main/" +
                               (subPath(Repo::nemotronStreaming560) ? *subPath(Repo::nemotronStreaming560) + "/" : "") +
                               "tokenizer.json"),
              1u);
}

} // namespace
} // namespace solvane
