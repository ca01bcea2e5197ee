// Loading the offline model set: compute units per model, the catalogue's offline and hub paths, the PLDA
// parameter search and psi decoding, and a model missing from a successful load.
#include "Solvane/Download/HubFixture.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"
#include "Support/LogCapture.hpp"
#include "Support/OfflineDiarizerToneModels.hpp"

#include <algorithm>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Level = AppLogger::Level;
using coreml::MLComputeUnits;

// The HubTest base supplies the temporary folder, the loopback hub and the read and write helpers
// used here. models() is the base models folder, and repoFolder() is the diarizer repository
// inside it.
class OfflineModelsTest : public ondrel::test::HubTest {
  protected:
    fs::path models() const { return tmp.path() / "Models"; }
    fs::path repoFolder() const { return models() / folderName(Repo::diarizer); }

    // The tone set on the hub; with `local`, also in the models folder.
    void publish(bool local) {
        // The tone set is built apart from the models folder. Every regular file goes to the hub
        // under its path relative to the build, with forward slashes, and `local` copies the whole
        // tree into the repository folder, overwriting what is there.
        const fs::path built = ondrel::test::writeOfflineDiarizerToneModels(tmp.path() / "built");
        for (const auto& e : fs::recursive_directory_iterator(built)) {
            if (e.is_regular_file())
                hub.addFile(remotePath(Repo::diarizer), e.path().lexically_relative(built).generic_string(),
                            read(e.path()));
        }
        if (local) {
            fs::create_directories(models());
            fs::copy(built, repoFolder(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
    }

    // Returns the first info line with the ready prefix, or an empty string, so a failed check
    // prints what was found.
    static std::string readyLine(const ondrel::test::LogCapture& cap) {
        for (const auto& line : cap.lines(Level::info))
            if (line.starts_with("Offline diarization models ready")) return line;
        return {};
    }

    // The psi data sits under tensors.psi.data_base64; the extra top-level key must be ignored.
    static std::string psiFile(const std::string& base64) {
        return R"({"tensors": {"psi": {"data_base64": ")" + base64 + R"("}}, "other": 1})";
    }
};

// In offline mode with the folder prepared, the three main models get the configured units (all by
// default) and the filter bank stays on the CPU; the ready line names both. The hub must see no
// request until offline mode is off and the folder is gone.
TEST_F(OfflineModelsTest, ComputeUnitsPerModelOfflineFromAPreparedFolderAndFromTheHubWhenAbsent) {
    publish(true);
    HFClient::setOfflineMode(true);
    {
        ondrel::test::LogCapture cap;
        const auto set = OfflineDiarizerModels::load(models());
        EXPECT_EQ(set.segmentationModel()->configuration().computeUnits, MLComputeUnits::all);
        EXPECT_EQ(set.embeddingModel()->configuration().computeUnits, MLComputeUnits::all);
        EXPECT_EQ(set.pldaRhoModel()->configuration().computeUnits, MLComputeUnits::all);
        EXPECT_EQ(set.fbankModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
        const auto psi = ondrel::test::offlineTonePsi();
        EXPECT_EQ(set.pldaPsi(), std::vector<double>(psi.begin(), psi.end()));
        EXPECT_GE(set.compilationDuration(), 0.0);
        const std::string ready = readyLine(cap);
        EXPECT_TRUE(ready.starts_with("Offline diarization models ready (compile: ")) << ready;
        EXPECT_TRUE(ready.ends_with("s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)"))
            << ready;
        EXPECT_TRUE(
            cap.contains(Level::info, "Loading offline diarization models from " + models().string()));
    }
    {
        // Units given by the caller reach the three main models only; the filter bank is cpuOnly
        // here too.
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
        ondrel::test::LogCapture cap;
        const auto set = OfflineDiarizerModels::load(models(), configuration);
        EXPECT_EQ(set.segmentationModel()->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(set.fbankModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_TRUE(readyLine(cap).ends_with("plda=.cpuAndNeuralEngine, fbank=.cpuOnly)")) << readyLine(cap);
    }
    EXPECT_TRUE(hub.requests().empty());

    // Absent: the loopback hub serves the offline variant's files, the parameter file included.
    HFClient::setOfflineMode(false);
    // With the folder removed, the load downloads from the hub, the parameter file included, and
    // psi has the tone set's 128 values.
    fs::remove_all(repoFolder());
    const auto set = OfflineDiarizerModels::load(models());
    EXPECT_GT(hub.requestCount("/"), 0u);
    EXPECT_EQ(set.pldaPsi().size(), 128u);
    EXPECT_TRUE(fs::exists(repoFolder() / "plda-parameters.json"));
}

TEST_F(OfflineModelsTest, PldaFileSearchOrderAndPsiDecoding) {
    const fs::path dir = tmp.path() / "plda";
    // Candidates in search order: the folder itself, then the repository folder under its folder
    // name, under its repository name, and under the folder name with "-offline".
    const auto candidates = OfflineDiarizerModels::pldaParameterCandidates(dir);
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates[0], dir / "plda-parameters.json");
    EXPECT_EQ(candidates[1], dir / folderName(Repo::diarizer) / "plda-parameters.json");
    EXPECT_EQ(candidates[2], dir / name(Repo::diarizer) / "plda-parameters.json");
    EXPECT_EQ(candidates[3], dir / (folderName(Repo::diarizer) + "-offline") / "plda-parameters.json");

    // Each location is found alone, and an earlier one wins over every later one.
    for (std::size_t i = candidates.size(); i-- > 0;) {
        // Files are written from the last location to the first, so each new file lies in front of
        // every file written before and must be the one read. The four bytes differ per location
        // only in the third byte, so each location decodes to its own expected value.
        write(candidates[i], psiFile(foundation::base64::encode(std::vector<std::uint8_t>{
                                 0, 0, static_cast<std::uint8_t>(0x80 + i), 0x3F})));
        const double expected = std::vector<double>{1.0, 1.0078125, 1.015625, 1.0234375}[i];
        EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir), std::vector<double>{expected}) << i;
    }

    // Writes into the first location, which shadows all the others, and returns the message of the
    // processingFailed error, or "no error" if the call succeeds.
    const auto failure = [&](const std::string& content) -> std::string {
        write(candidates[0], content);
        try {
            OfflineDiarizerModels::loadPLDAPsi(dir);
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
            return e.message();
        }
        return "no error";
    };
    const auto b64 = [](std::vector<std::uint8_t> bytes) { return foundation::base64::encode(bytes); };
    write(candidates[0], psiFile(b64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir).size(), 2u); // the trailing 2 bytes are ignored
    // The `\\n` is a JSON escape, so the decoded text has a real newline between base64
    // characters, followed by trailing spaces.
    write(candidates[0], psiFile("AAC\\nAPw==  "));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir), std::vector<double>{1.0}); // decoration skipped
    // Three bytes do not fill one value, so they count as empty, as does an empty string.
    EXPECT_EQ(failure(psiFile(b64({1, 2, 3}))), "PLDA psi tensor is empty");
    EXPECT_EQ(failure(psiFile("")), "PLDA psi tensor is empty");
    // A missing data_base64 key, a non-string value, tensors as an array, a top-level array, a
    // length that is not a base64 length and padding before the end all end in the same decode
    // message.
    EXPECT_EQ(failure(R"({"tensors": {"psi": {"data": "AACAPw=="}}})"),
              "Failed to decode PLDA psi parameters");
    EXPECT_EQ(failure(R"({"tensors": {"psi": {"data_base64": 12}}})"),
              "Failed to decode PLDA psi parameters");
    EXPECT_EQ(failure(R"({"tensors": []})"), "Failed to decode PLDA psi parameters");
    EXPECT_EQ(failure(R"([1, 2])"), "Failed to decode PLDA psi parameters");
    EXPECT_EQ(failure(psiFile("AACAP")), "Failed to decode PLDA psi parameters");
    EXPECT_EQ(failure(psiFile("AA=CAPw=")), "Failed to decode PLDA psi parameters");
    // Text that is not JSON at all surfaces as the JSON library's parse error, not as an
    // OfflineDiarizationError.
    write(candidates[0], "{not json");
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(dir), foundation::json::ParseError);

    // The folder is never created, so no candidate exists; the message names the folder that was
    // searched.
    const fs::path empty = tmp.path() / "empty";
    try {
        OfflineDiarizerModels::loadPLDAPsi(empty);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.message(), "PLDA parameters file not found in " + empty.string());
    }
}

// The scripted loader records each call and leaves one named model out of its result. A missing
// main model stops the load with modelNotLoaded, naming the model without extension, before the
// filter-bank call. A missing filter bank is found only after its own cpuOnly call, and an empty
// name drops nothing.
TEST_F(OfflineModelsTest, AModelMissingFromASuccessfulLoadStopsBeforeTheFilterBank) {
    publish(true);
    struct Call {
        std::vector<std::string> names;
        MLComputeUnits units;
        std::optional<std::string> variant;
    };
    const auto run = [&](const std::string& dropped) {
        std::vector<Call> calls;
        // Unlike the manager tests' loader, this one loads from the directory it is given, under
        // the repository folder name, so load must pass the base models folder.
        const OfflineDiarizerModels::ModelLoader loader =
            [&](const std::vector<std::string>& names, const fs::path& directory, MLComputeUnits units,
                const std::optional<std::string>& variant, const ProgressHandler&, const std::stop_token&) {
                calls.push_back({names, units, variant});
                ModelHub::LoadedModels loaded;
                for (const auto& n : names)
                    if (n != dropped)
                        loaded[n] = coreml::MLModel::load(directory / folderName(Repo::diarizer) / n);
                return loaded;
            };
        std::string message = "loaded";
        try {
            OfflineDiarizerModels::load(loader, models(), std::nullopt);
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::modelNotLoaded);
            message = e.message();
        }
        return std::pair(message, calls);
    };

    const auto [message, calls] = run("PldaRho.mlmodelc");
    EXPECT_EQ(message, "PldaRho");
    ASSERT_EQ(calls.size(), 1u); // the filter-bank load never ran
    EXPECT_EQ(calls[0].names,
              (std::vector<std::string>{"Segmentation.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}));
    EXPECT_EQ(calls[0].units, MLComputeUnits::all);
    // The three main models are requested together, with default units and the offline variant.
    EXPECT_EQ(calls[0].variant, std::optional<std::string>("offline"));
    EXPECT_EQ(run("Segmentation.mlmodelc").first, "Segmentation");
    const auto [fbankMessage, fbankCalls] = run("FBank.mlmodelc");
    EXPECT_EQ(fbankMessage, "FBank");
    ASSERT_EQ(fbankCalls.size(), 2u);
    EXPECT_EQ(fbankCalls[1].names, std::vector<std::string>{"FBank.mlmodelc"});
    EXPECT_EQ(fbankCalls[1].units, MLComputeUnits::cpuOnly);
    EXPECT_EQ(run("").first, "loaded");
}

} // namespace
} // namespace solvane
