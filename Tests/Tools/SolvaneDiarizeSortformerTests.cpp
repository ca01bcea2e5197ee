// solvane-diarize --method sortformer|sortformer-offline on the tone Sortformer models and the two-voice
// tone recording, and the diarize demo as `make demo-diarize` runs it.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Repo.hpp"
#include "Support/CommandRun.hpp"
#include "Support/LocalHub.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

using ondrel::test::runShellCommand;

using ondrel::test::bin;

// The segment lines of an output, without the coverage line.
std::string segmentLines(const std::string& out) {
    // Drops the "not covered" line so that runs whose trailing coverage differs can still be
    // compared segment by segment.
    return std::regex_replace(out, std::regex("not covered: [^\n]*\n"), "");
}

class SolvaneDiarizeSortformer : public ::testing::Test {
  protected:
    // Both bundles go into one folder. A model is told apart by "Offline" in its file name; if
    // several match, the last one visited wins. The asserts stop the test when either model is
    // missing.
    void SetUp() override {
        ASSERT_EQ(runShellCommand(bin("make-tone-bundle --family sortformer " + dir.path().string())).status,
                  0);
        ASSERT_EQ(runShellCommand(bin("make-tone-bundle --family sortformer-offline " + dir.path().string()))
                      .status,
                  0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            if (entry.path().extension() == ".mlmodelc")
                (entry.path().filename().string().find("Offline") != std::string::npos ? offline
                                                                                       : streaming) =
                    entry.path().string();
        ASSERT_FALSE(streaming.empty());
        ASSERT_FALSE(offline.empty());
    }
    // Standard error is discarded, so `output` holds only what the tool prints on standard output.
    ondrel::test::CommandResult diarize(const std::string& options) {
        return runShellCommand(bin("solvane-diarize " + options + " " + wav + " 2>/dev/null"));
    }

    foundation::ScopedTemporaryDirectory dir{"solvane-diarize-sortformer"};
    const std::string wav = (dir.path() / "two-voices.wav").string();
    std::string streaming, offline;
};

} // namespace

TEST_F(SolvaneDiarizeSortformer, StreamedWholeAndOfflineRunsPrintTheSameSegments) {
    const auto pieces = diarize("--method sortformer --model " + streaming + " --piece-ms 35");
    ASSERT_EQ(pieces.status, 0);
    // The streamed run in 35 ms pieces sets the expected text, trailing coverage line included;
    // the whole-file run must match it exactly.
    EXPECT_EQ(pieces.output, "0.560 2.480 Speaker 0\n"
                             "2.480 4.480 Speaker 1\n"
                             "5.040 6.000 Speaker 0\n"
                             "not covered: 0.220 s at the end of 7.500 s\n");
    const auto whole = diarize("--method sortformer --whole --model " + streaming);
    EXPECT_EQ(whole.output, pieces.output);
    const auto rttm = diarize("--method sortformer --rttm --model " + streaming);
    // RTTM gives a start and a duration, so the 0.560–2.480 s segment appears as 0.56 and 1.92.
    // The recording name is the wav's stem.
    EXPECT_TRUE(std::regex_search(rttm.output, std::regex("SPEAKER two-voices 1 0\\.56 1\\.92 .*Speaker_0")))
        << rttm.output;
    const auto off = diarize("--method sortformer-offline --model " + offline);
    ASSERT_EQ(off.status, 0);
    // The offline model must give the same segments; only the coverage line may differ.
    EXPECT_EQ(segmentLines(off.output), segmentLines(pieces.output));
}

TEST_F(SolvaneDiarizeSortformer, UsageErrorsExitWithTwo) {
    // Each of these exits with 2: --whole with --piece-ms, a zero piece, an enrolment without
    // "=file", a preset with a named model, and enrolment under the offline method.
    for (const std::string& options : std::vector<std::string>{
             "--method sortformer --whole --piece-ms 20", "--method sortformer --piece-ms 0",
             "--method sortformer --enroll Ada", "--method sortformer --preset fastest --model " + streaming,
             "--method sortformer-offline --enroll Ada=" + wav + " --model " + offline}) {
        EXPECT_EQ(diarize(options).status, 2) << options;
    }
}

// A model of another family is a model that does not fit (3, naming it); a name enrolled twice is refused
// with the reason in the message, not only in a log line.
TEST_F(SolvaneDiarizeSortformer, AForeignModelAndASecondEnrolmentOfOneNameSayWhy) {
    // A VAD tone model serves as a model of another family; its inputs fail the streaming and
    // offline checks with exit 3.
    ASSERT_EQ(runShellCommand(bin("make-tone-bundle --family vad " + (dir.path() / "vad").string())).status, 0);
    std::string vad;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "vad"))
        if (entry.path().extension() == ".mlmodelc") vad = entry.path().string();
    ASSERT_FALSE(vad.empty());
    const std::string clip = (dir.path() / "enrolment.wav").string();
    // `says` must appear after the "solvane-diarize: " prefix. Enrolling the same name twice exits
    // with 1, and the message says why.
    const struct {
        std::string options;
        int status;
        std::string says;
    } cases[] = {
        {"--method sortformer --model " + vad, 3, vad + ": no input \"chunk\", so it is no streaming Sortformer model"},
        {"--method sortformer-offline --model " + vad, 3, vad + ": no input \"mel\", so it is no offline Sortformer model"},
        {"--method sortformer --model " + streaming + " --enroll Ada=" + clip + " --enroll Ada=" + clip, 1,
         "could not enrol Ada from " + clip + ": the voice matched speaker 'Ada' (slot 0), who is already enrolled"},
    };
    for (const auto& c : cases) {
        const auto ran = runShellCommand(bin("solvane-diarize " + c.options + " " + wav + " 2>&1"));
        EXPECT_EQ(ran.status, c.status) << c.options << "\n" << ran.output;
        EXPECT_NE(ran.output.find("solvane-diarize: "), std::string::npos) << ran.output;
        EXPECT_NE(ran.output.find(c.says), std::string::npos) << ran.output;
    }
}

TEST_F(SolvaneDiarizeSortformer, WithoutAModelBothMethodsFetchThroughTheCatalogue) {
    ondrel::test::LocalHub hub;
    // The bundle holds the repository's folder as the package's models folder lays it out.
    const std::filesystem::path repository = dir.path() / "sortformer";
    // Every file of the tone Sortformer folder is served under the Sortformer repository's remote
    // path, with its path relative to that folder kept.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(repository)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        hub.addFile(solvane::remotePath(solvane::Repo::sortformer),
                    std::filesystem::relative(entry.path(), repository).generic_string(), content.str());
    }
    // Registry, token and proxy variables are removed, and REGISTRY_URL is pointed at the local
    // hub. XDG_DATA_HOME is moved into the test folder, so no fetch reaches the network or the
    // user's data.
    const std::string environment = "env -u MODEL_REGISTRY_URL -u HF_TOKEN -u HUGGING_FACE_HUB_TOKEN "
                                    "-u HUGGINGFACEHUB_API_TOKEN -u https_proxy -u http_proxy REGISTRY_URL=" +
                                    hub.baseURL() + " XDG_DATA_HOME=" + (dir.path() / "data").string() + " ";
    // A run on the local model gives the output that both fetched runs are held to.
    const auto local = diarize("--method sortformer --model " + streaming);
    // A models folder the user names is only read: an empty one fails without asking the hub.
    const std::string named = (dir.path() / "Named").string();
    std::filesystem::create_directories(named);
    const auto refused = runShellCommand(environment + bin("solvane-diarize --method sortformer --model-dir " +
                                                           named + " " + wav + " 2>&1"));
    // A named, empty models folder exits with 3, sends no request to the hub and is left empty.
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(std::filesystem::is_empty(named));
    // The package's models folder is filled from the hub.
    const auto fetched = runShellCommand(environment + bin("solvane-diarize --method sortformer " + wav + " 2>/dev/null"));
    EXPECT_EQ(fetched.status, 0);
    // The fetched model must reproduce the local run's output exactly, coverage line included.
    EXPECT_EQ(fetched.output, local.output);
    const auto offlineFetched =
        runShellCommand(environment + bin("solvane-diarize --method sortformer-offline " + wav + " 2>/dev/null"));
    EXPECT_EQ(offlineFetched.status, 0);
    // Offline output is compared by segments only, since its coverage line may differ.
    EXPECT_EQ(segmentLines(offlineFetched.output), segmentLines(local.output));
}

// Runs the demo script with DEMO_DIR in a temporary folder and the build folder as its argument;
// the script's standard error is discarded.
TEST(SolvaneDiarizeDemo, PrintsTheEnrolledNameAndBothRuns) {
    const foundation::ScopedTemporaryDirectory dir{"demo-diarize"};
    const auto ran =
        runShellCommand("DEMO_DIR=" + dir.path().string() + " " + std::string(ONDREL_SOURCE_DIR) +
                        "/scripts/demo-diarize " + ONDREL_BINARY_DIR + " 2>/dev/null");
    ASSERT_EQ(ran.status, 0) << ran.output;
    // Two runs print one after the other. In the first, the enrolled name "Ada" takes the place of
    // Speaker 0; the second prints the plain labels, with 0.060 s left uncovered instead of 0.220
    // s.
    EXPECT_EQ(ran.output, "0.560 2.480 Ada\n"
                          "2.480 4.480 Speaker 1\n"
                          "5.040 6.000 Ada\n"
                          "not covered: 0.220 s at the end of 7.500 s\n"
                          "0.560 2.480 Speaker 0\n"
                          "2.480 4.480 Speaker 1\n"
                          "5.040 6.000 Speaker 0\n"
                          "not covered: 0.060 s at the end of 7.500 s\n");
}
