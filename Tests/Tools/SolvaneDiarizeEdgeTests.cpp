// solvane-diarize where its options and the diarizers meet, on the tone models of every method: clips shorter
// than a model frame and recordings that end mid-speech, a model exported for another preset, options the
// chosen method would ignore or refuse, bad speaker records, and the offline method's zero-vote re-embedding.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/LSEENDToneModel.hpp"
#include "Support/SortformerToneModel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ondrel::test::runShellCommand;

using ondrel::test::bin;

// The one model folder below `folder` whose name holds `part`.
std::string modelIn(const fs::path& folder, const std::string& part) {
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().extension() == ".mlmodelc" &&
            entry.path().filename().string().find(part) != std::string::npos)
            return entry.path().string();
    return {};
}

double derOf(const std::string& report) {
    std::smatch match;
    if (!std::regex_search(report, match, std::regex("DER: ([0-9.]+)"))) return 1.0;
    return std::stod(match[1]);
}

// Every family's tone models and the recordings, made once for the whole suite.
class SolvaneDiarizeEdges : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder = new foundation::ScopedTemporaryDirectory("solvane-diarize-edges");
        const fs::path root = folder->path();
        const auto make = [&](const std::string& arguments) {
            const auto made = runShellCommand(bin("make-tone-bundle " + arguments + " >/dev/null 2>&1"));
            ASSERT_EQ(made.status, 0) << arguments;
        };
        make("--family sortformer " + (root / "sortformer").string());
        make((root / "sortformer-v21").string() + " --family sortformer --preset balancedV2_1");
        make("--family sortformer-offline " + (root / "sortformer-offline").string());
        make("--family lseend " + (root / "lseend").string());
        make("--family offline-diarizer " + (root / "offline").string());
        make("--family diarizer " + (root / "streaming").string());
        make("--family conversation " + (root / "conversation").string() + " --seconds 60");

        // Ten samples of 256 (of 32,768): far less than one 80 ms model frame.
        ondrel::test::writeFixtureWav(root / "ten-samples.wav", std::vector<float>(10, 256.0f / 32768.0f));
        ondrel::test::writeFixtureWav(root / "silence.wav", std::vector<float>(5 * 16000, 0.0f));
        // Speech up to the last sample, which lies inside a model frame: 2.73 s.
        using Part = ondrel::test::SortformerTonePart;
        const std::vector<Part> parts{{-1, 0.5}, {0, 1.0}, {1, 1.23}};
        ondrel::test::writeFixtureWav(root / "sortformer-end.wav", ondrel::test::sortformerToneAudio(parts));
        ondrel::test::writeFixtureWav(root / "lseend-end.wav", ondrel::test::lseendToneAudio(parts));
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    static fs::path path(const std::string& name) { return folder->path() / name; }

    static inline foundation::ScopedTemporaryDirectory* folder = nullptr;
};

// One run of the command: its options, the expected status, and a pattern its standard output and error
// must hold. Segments never end after the recording does.
struct EdgeCase {
    std::string what;
    std::string options; // before the audio file
    std::string audio;   // file name in the suite's folder
    double seconds;      // the audio's length
    int status;
    std::string pattern; // searched in standard output and error together
};

TEST_F(SolvaneDiarizeEdges, ShortClipsOddEndsPresetsAndOptionsThatDoNotFit) {
    const std::string sortformer = "--method sortformer --model " + modelIn(path("sortformer"), "");
    const std::string offlineSortformer =
        "--method sortformer-offline --model " + modelIn(path("sortformer-offline"), "");
    const std::string lseend = "--method lseend --model " + modelIn(path("lseend"), "");
    const std::string offline = "--model-dir " + path("offline").string();
    const std::string streaming = "--method streaming --model-dir " + path("streaming").string();
    const std::string noSegment = "^(not covered: [^\n]*\n)?$";
    const std::vector<EdgeCase> cases{
        // Shorter than a model frame: no segment, and nothing past the end.
        {"offline Sortformer, 10 samples", offlineSortformer, "ten-samples.wav", 10 / 16000.0, 0, noSegment},
        {"streaming Sortformer, 10 samples", sortformer, "ten-samples.wav", 10 / 16000.0, 0, noSegment},
        {"streaming Sortformer whole, 10 samples", sortformer + " --whole", "ten-samples.wav", 10 / 16000.0,
         0, noSegment},
        {"LS-EEND, 10 samples", lseend, "ten-samples.wav", 10 / 16000.0, 0, noSegment},
        {"LS-EEND whole, 10 samples", lseend + " --whole", "ten-samples.wav", 10 / 16000.0, 0, noSegment},
        // Nobody speaks: processed all the same, and the export holds no embedding.
        {"offline, 10 samples", offline, "ten-samples.wav", 10 / 16000.0, 0, "^$"},
        {"offline, silence, exported", offline + " --export-embeddings " + path("silent.json").string(),
         "silence.wav", 5.0, 0, "^$"},
        // Speech to the last sample, inside a frame: the last segment ends by the end of the audio.
        {"offline Sortformer, speech to the end", offlineSortformer, "sortformer-end.wav", 2.73, 0,
         "\n1\\.[0-9]+ 2\\.[0-9]+ Speaker 1\n"},
        {"streaming Sortformer whole, speech to the end", sortformer + " --whole", "sortformer-end.wav", 2.73,
         0, "Speaker 1\n"},
        {"LS-EEND, speech to the end", lseend, "lseend-end.wav", 2.73, 0, "Speaker 1\n"},
        {"LS-EEND whole, speech to the end", lseend + " --whole", "lseend-end.wav", 2.73, 0, "Speaker 1\n"},
        // A model exported for another preset is a model that does not fit.
        {"v2.1 model under the highContextV2_1 preset",
         "--method sortformer --preset highContextV2_1 --model " + modelIn(path("sortformer-v21"), ""),
         "sortformer-end.wav", 2.73, 3,
         "^solvane-diarize: [^\\n]*sortformer-v21[^\\n]*: the model was made for chunkLen=6, [^\\n]*, not "
         "for "
         "--preset highContextV2_1 \\(chunkLen=[^\\n]*\\); give --preset balancedV2 or balancedV2_1\\n$"},
        // Options the method would ignore, and thresholds its configuration would refuse.
        {"speaker count, streaming", streaming + " --num-speakers 2", "conversation/conversation.wav", 60, 2,
         "--num-speakers applies to --method offline only"},
        {"minimum speakers, streaming", streaming + " --min-speakers 2", "conversation/conversation.wav", 60,
         2, "--min-speakers applies to --method offline only"},
        {"re-embedding, LS-EEND", lseend + " --reembed", "lseend-end.wav", 2.73, 2,
         "--reembed applies to --method offline only"},
        {"variant with a named model", lseend + " --variant ami", "lseend-end.wav", 2.73, 2,
         "--variant and --model exclude each other"},
        {"step with a named model", lseend + " --step 200ms", "lseend-end.wav", 2.73, 2,
         "--step and --model exclude each other"},
        {"threshold, Sortformer", sortformer + " --threshold 0.5", "sortformer-end.wav", 2.73, 2,
         "--threshold applies to --method streaming or offline only"},
        {"offline threshold above sqrt 2", offline + " --threshold 1.5", "conversation/conversation.wav", 60,
         2, "--threshold for --method offline takes a distance above 0 and at most 1\\.414"},
        {"streaming threshold above 2", streaming + " --threshold 2.5", "conversation/conversation.wav", 60,
         2, "--threshold for --method streaming takes a distance above 0 and at most 2 \\(see --help\\)\n"},
        // More speakers than embeddings: capped, with a warning.
        {"a billion speakers", offline + " --num-speakers 1000000000", "conversation/conversation.wav", 60, 0,
         "numSpeakers \\(1000000000\\) exceeds the [0-9]+ speaker embeddings; capping it at [0-9]+"},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ran =
            runShellCommand(bin("solvane-diarize " + c.options + " " + path(c.audio).string() + " 2>&1"));
        EXPECT_EQ(ran.status, c.status) << ran.output;
        EXPECT_TRUE(std::regex_search(ran.output, std::regex(c.pattern))) << ran.output;
        std::istringstream lines(ran.output);
        std::string line;
        const std::regex segment(R"(([0-9]+\.[0-9]{3}) ([0-9]+\.[0-9]{3}) .*)");
        while (std::getline(lines, line)) {
            std::smatch match;
            if (!std::regex_match(line, match, segment)) continue;
            EXPECT_LE(std::stod(match[2]), c.seconds + 5e-4) << line;
            EXPECT_LT(std::stod(match[1]), std::stod(match[2])) << line;
        }
    }
    EXPECT_EQ(ondrel::test::contents(path("silent.json")), "[]");
}

// A known-speakers file with a broken record is refused input, named with the record; the offline method's
// stage timings stay off standard error.
TEST_F(SolvaneDiarizeEdges, BadSpeakerRecordsAndQuietTimings) {
    const std::string streaming =
        "solvane-diarize --method streaming --model-dir " + path("streaming").string();
    const std::string wav = path("conversation/conversation.wav").string();
    const foundation::ScopedTemporaryDirectory scratch("solvane-diarize-records");
    const std::string saved = (scratch.path() / "known.json").string();
    ASSERT_EQ(
        runShellCommand(bin(streaming + " --save-speakers " + saved + " " + wav + " 2>/dev/null")).status, 0);
    const nlohmann::json records = nlohmann::json::parse(std::ifstream(saved));
    ASSERT_GE(records.size(), 2u);
    struct Case {
        void (*damage)(nlohmann::json& record);
        const char* reason;
    } cases[] = {
        {[](nlohmann::json& r) { r.erase("rawEmbeddings"); }, "key \"rawEmbeddings\" is missing"},
        // Enrolment skips an embedding of another length: the run would go on without the speaker.
        {[](nlohmann::json& r) { r["currentEmbedding"].erase(3); },
         "\"currentEmbedding\" holds 255 values, not the diarizer's 256"},
        {[](nlohmann::json& r) { r["currentEmbedding"] = nlohmann::json::array(); },
         "\"currentEmbedding\" holds 0 values, not the diarizer's 256"},
    };
    for (const Case& c : cases) {
        nlohmann::json damaged = records;
        c.damage(damaged[1]);
        std::ofstream(saved) << damaged.dump();
        const auto refused = runShellCommand(bin(streaming + " --speakers " + saved + " " + wav + " 2>&1"));
        EXPECT_EQ(refused.status, 4) << refused.output;
        EXPECT_NE(refused.output.find("solvane-diarize: " + saved + ": speaker record 2 of " +
                                      std::to_string(records.size()) + " (id \"" +
                                      records[1]["id"].get<std::string>() + "\"): " + c.reason + "\n"),
                  std::string::npos)
            << refused.output;
    }
    std::ofstream(saved) << "[{\"id\": ";
    const auto broken = runShellCommand(bin(streaming + " --speakers " + saved + " " + wav + " 2>&1"));
    EXPECT_EQ(broken.status, 4) << broken.output;
    EXPECT_NE(broken.output.find(saved + ": not valid JSON"), std::string::npos) << broken.output;

    const auto offline = runShellCommand(
        bin("solvane-diarize --model-dir " + path("offline").string() + " " + wav + " 2>&1 >/dev/null"));
    EXPECT_EQ(offline.status, 0) << offline.output;
    EXPECT_EQ(offline.output.find("[Profiling]"), std::string::npos) << offline.output;
}

// The README's conversation: clustering leaves B's 2.55 s turn at 19.05 s without a vote, and the tie-break
// gives it to A; --reembed embeds the turn afresh and hands it to B. What error remains is the overlapped
// speech (4.7% of the speech), which the exclusive segments give to one speaker only.
TEST_F(SolvaneDiarizeEdges, ReembeddingGivesAShortTurnBackToItsSpeaker) {
    const std::string reference = path("conversation/conversation.rttm").string();
    const auto score = [&](const std::string& options) {
        const std::string hypothesis = path("hypothesis.rttm").string();
        const auto ran = runShellCommand(
            bin("solvane-diarize --model-dir " + path("offline").string() + " " + options + " --rttm " +
                path("conversation/conversation.wav").string() + " > " + hypothesis + " 2>/dev/null"));
        EXPECT_EQ(ran.status, 0) << options;
        return derOf(runShellCommand(bin("solvane-der " + reference + " " + hypothesis)).output);
    };
    const double plain = score("");
    const double reembedded = score("--reembed");
    EXPECT_GT(plain, 0.08);
    EXPECT_LT(reembedded, 0.055);
}

} // namespace
