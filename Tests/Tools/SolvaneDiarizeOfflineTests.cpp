// solvane-diarize with its default offline method on the tone offline models and the tone conversation,
// scored by solvane-der.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

// Prefixes the build's binary folder and hands the whole string to the shell, so redirections in
// `command` take effect.
ondrel::test::CommandResult run(const std::string& command) {
    return ondrel::test::runShellCommand(std::string(ONDREL_BIN_DIR) + "/" + command);
}

class SolvaneDiarizeOffline : public ::testing::Test {
  protected:
    // `dir` is a member, so each test gets a fresh folder: the offline models go under Models and
    // the 30 s conversation's wav and rttm go beside them.
    void SetUp() override {
        ASSERT_EQ(run("make-tone-bundle --family offline-diarizer " + models).status, 0);
        ASSERT_EQ(
            run("make-tone-bundle --family conversation " + dir.path().string() + " --seconds 30").status, 0);
    }
    // Returns the command text without running it, so callers can add redirections. The shell
    // applies those wherever they stand, even before the wav path.
    std::string diarize(const std::string& options) {
        return "solvane-diarize --model-dir " + models + " " + options + " " + wav;
    }
    // Every output line must be "start end S<n> score", with three decimals and a score from 0.xxx
    // to 1.xxx, and must start before it ends. The set of labels is returned.
    std::set<std::string> speakersOf(const std::string& out) {
        std::set<std::string> speakers;
        std::istringstream lines(out);
        std::string line;
        const std::regex form(R"(([0-9]+\.[0-9]{3}) ([0-9]+\.[0-9]{3}) (S[0-9]+) ([01]\.[0-9]{3}))");
        while (std::getline(lines, line)) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(line, match, form)) << line;
            EXPECT_LT(std::stod(match[1]), std::stod(match[2])) << line;
            speakers.insert(match[3]);
        }
        return speakers;
    }

    foundation::ScopedTemporaryDirectory dir{"solvane-diarize-offline"};
    const std::string models = (dir.path() / "Models").string();
    const std::string wav = (dir.path() / "conversation.wav").string();
    const std::string reference = (dir.path() / "conversation.rttm").string();
};

TEST_F(SolvaneDiarizeOffline, PrintsThreeSpeakersWithProgressTimingsAndAScorableRttm) {
    const std::string err = (dir.path() / "err.txt").string();
    // Standard error goes to a file so that it can be read after the run; the segments alone are
    // on standard output.
    const auto plain = run(diarize("2>" + err));
    ASSERT_EQ(plain.status, 0) << plain.output;
    EXPECT_EQ(speakersOf(plain.output), (std::set<std::string>{"S1", "S2", "S3"}));
    std::stringstream errors;
    errors << std::ifstream(err).rdbuf();
    // Standard error is a file, not a terminal: no progress lines, only the timings.
    EXPECT_EQ(errors.str().find("segmented"), std::string::npos) << errors.str();
    EXPECT_TRUE(std::regex_search(errors.str(), std::regex("timings \\(s\\): .*; bottleneck: [A-Z]")))
        << errors.str();

    const std::string hypothesis = (dir.path() / "hypothesis.rttm").string();
    ASSERT_EQ(run(diarize("--rttm > " + hypothesis + " 2>/dev/null")).status, 0);
    const auto der = run("solvane-der " + reference + " " + hypothesis);
    ASSERT_EQ(der.status, 0) << der.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(der.output, match, std::regex("DER: ([0-9.]+)"))) << der.output;
    // Overlapped speech is given to one speaker only, so up to the conversation's overlap share is missed.
    EXPECT_LT(std::stod(match[1]), 0.10) << der.output;
}

TEST_F(SolvaneDiarizeOffline, SpeakerCountsExportAndUsage) {
    // A forced count of 2 yields exactly the labels S1 and S2.
    const auto two = run(diarize("--num-speakers 2 2>/dev/null"));
    ASSERT_EQ(two.status, 0) << two.output;
    EXPECT_EQ(speakersOf(two.output), (std::set<std::string>{"S1", "S2"}));

    const std::string exported = (dir.path() / "embeddings.json").string();
    // "2>&1 >/dev/null" sends standard error to the captured pipe and drops standard output, so
    // `output` holds only the per-chunk lines.
    const auto withExport =
        run(diarize("--export-embeddings " + exported + " --chunk-embeddings 2>&1 >/dev/null"));
    ASSERT_EQ(withExport.status, 0) << withExport.output;
    const auto json = nlohmann::json::parse(std::ifstream(exported));
    ASSERT_TRUE(json.is_array());
    EXPECT_FALSE(json.empty());
    EXPECT_TRUE(std::regex_search(withExport.output, std::regex("chunk 0 slot [0-2] "))) << withExport.output;

    EXPECT_NE(run("solvane-diarize --help").output.find("offline"), std::string::npos);
    // Conflicting speaker counts and a minimum of 0 are usage errors with exit 2. An export into a
    // folder that does not exist fails with 1.
    EXPECT_EQ(run(diarize("--num-speakers 2 --max-speakers 3 2>/dev/null")).status, 2);
    EXPECT_EQ(run(diarize("--min-speakers 0 2>/dev/null")).status, 2);
    const auto badExport = run(diarize("--export-embeddings " + dir.path().string() + "/none/e.json 2>&1"));
    EXPECT_EQ(badExport.status, 1) << badExport.output;
}

} // namespace
