// solvane-diarize as a user runs it on the tone diarizer models and the tone conversation, scored by
// solvane-der.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using ondrel::test::runProgram;

using Outcome = ondrel::test::CommandResult;

// Finds the first "DER: " followed by digits and dots and parses that number. If the report has no
// such line it returns 1.0, a 100% error rate, so a missing score fails the below-5% check instead
// of passing it.
double reportedDer(const std::string& report) {
    std::smatch match;
    if (!std::regex_search(report, match, std::regex("DER: ([0-9.]+)"))) return 1.0;
    return std::stod(match[1]);
}

// Each test gets its own temporary directory. SetUp builds the tone diarizer models into Models
// and a 25-second tone conversation into the directory root. The tests then read the
// conversation.wav and conversation.rttm paths held below, so both builds must succeed before any
// test body runs.
class SolvaneDiarize : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(runProgram("make-tone-bundle --family diarizer " + models).status, 0);
        ASSERT_EQ(
            runProgram("make-tone-bundle --family conversation " + dir.path().string() + " --seconds 25")
                .status,
            0);
    }
    // The options go before the wav path. They may carry shell redirections such as "2>/dev/null"
    // or "--rttm > file", which the shell accepts anywhere on the command line.
    std::string diarize(const std::string& options) {
        return "solvane-diarize --method streaming --model-dir " + models + " " + options + " " + wav;
    }

    // Members are initialised in declaration order. dir must come first because models, wav and
    // reference are built from dir.path().
    foundation::ScopedTemporaryDirectory dir{"solvane-diarize"};
    const std::string models = (dir.path() / "Models").string();
    const std::string wav = (dir.path() / "conversation.wav").string();
    const std::string reference = (dir.path() / "conversation.rttm").string();
};

TEST_F(SolvaneDiarize, PrintsSegmentsAndRttmThatScoreBelowFivePercent) {
    const Outcome plain = runProgram(diarize("2>/dev/null"));
    ASSERT_EQ(plain.status, 0) << plain.output;
    std::istringstream lines(plain.output);
    std::string line;
    std::set<std::string> speakers;
    int count = 0;
    // A line holds a start and an end time with three decimals, a speaker from 1 to 3, and a
    // fourth number of the form d.ddd. Any other line fails the ASSERT below and stops the test.
    const std::regex form(R"(([0-9]+\.[0-9]{3}) ([0-9]+\.[0-9]{3}) ([123]) ([0-9]\.[0-9]{3}))");
    while (std::getline(lines, line)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        EXPECT_LT(std::stod(match[1]), std::stod(match[2])) << line;
        speakers.insert(match[3]);
        ++count;
    }
    // The regex already limits speakers to 1, 2 and 3, so this equality also requires that all
    // three of them appear.
    EXPECT_EQ(speakers, (std::set<std::string>{"1", "2", "3"}));

    const std::string hypothesis = (dir.path() / "hypothesis.rttm").string();
    // The same run with --rttm, sent into a file so that solvane-der can read it as the
    // hypothesis.
    ASSERT_EQ(runProgram(diarize("--rttm > " + hypothesis + " 2>/dev/null")).status, 0);
    std::ifstream in(hypothesis);
    int rttmLines = 0;
    while (std::getline(in, line)) {
        EXPECT_TRUE(line.starts_with("SPEAKER conversation 1 ")) << line;
        ++rttmLines;
    }
    // RTTM lines must begin with the file id "conversation" and channel 1. Their count must equal
    // the plain segment count, so both formats list the same number of segments.
    EXPECT_EQ(rttmLines, count);
    const Outcome der = runProgram("solvane-der " + reference + " " + hypothesis);
    ASSERT_EQ(der.status, 0) << der.output;
    EXPECT_LT(reportedDer(der.output), 0.05) << der.output;
}

TEST_F(SolvaneDiarize, SavedSpeakersAreEnrolledOnTheNextRun) {
    const std::string saved = (dir.path() / "speakers.json").string();
    const Outcome first = runProgram(diarize("--save-speakers " + saved + " 2>/dev/null"));
    ASSERT_EQ(first.status, 0) << first.output;
    // Renamed ids show that the known records are matched rather than new speakers created.
    nlohmann::json records = nlohmann::json::parse(std::ifstream(saved));
    // One saved record per speaker the first run found, which is three for this conversation.
    ASSERT_EQ(records.size(), 3u);
    for (auto& record : records)
        record["id"] = "known" + record["id"].get<std::string>();
    // The temporary ofstream is closed at the end of this statement, so the renamed records are on
    // disk before the second run reads them.
    std::ofstream(saved) << records.dump();
    const Outcome second = runProgram(diarize("--speakers " + saved + " 2>/dev/null"));
    ASSERT_EQ(second.status, 0) << second.output;
    // Without this check, empty output would pass the per-line loop below with no lines to test.
    EXPECT_FALSE(second.output.empty());
    std::istringstream lines(second.output);
    std::string line;
    // Every segment line must name one of the renamed ids, with a space on each side so that only
    // a whole field matches.
    while (std::getline(lines, line))
        EXPECT_TRUE(std::regex_search(line, std::regex(" known[123] "))) << line;
}

// The exit statuses checked here are 0 for help, 2 for bad usage (no arguments, an unknown method,
// a zero threshold) and 4 for input that cannot be read.
TEST_F(SolvaneDiarize, RejectsBadArgumentsAndUnreadableFiles) {
    EXPECT_EQ(runProgram("solvane-diarize --help").status, 0);
    EXPECT_NE(runProgram("solvane-diarize --help").output.find("streaming"), std::string::npos);
    EXPECT_EQ(runProgram("solvane-diarize 2>&1").status, 2);
    const Outcome method = runProgram("solvane-diarize --method nonesuch x.wav 2>&1");
    EXPECT_EQ(method.status, 2);
    EXPECT_NE(method.output.find("unknown method \"nonesuch\""), std::string::npos) << method.output;
    EXPECT_EQ(runProgram("solvane-diarize --threshold 0 x.wav 2>&1").status, 2);
    const Outcome missing = runProgram("solvane-diarize --model-dir " + models + " " + wav + "-none 2>&1");
    EXPECT_EQ(missing.status, 4) << missing.output; // input unreadable
    // The wav file exists but is no speakers file, so it is refused with status 4 and a message
    // prefixed with the tool's name.
    const Outcome badSpeakers = runProgram(diarize("--speakers " + wav + " 2>&1"));
    EXPECT_EQ(badSpeakers.status, 4) << badSpeakers.output;
    EXPECT_NE(badSpeakers.output.find("solvane-diarize: "), std::string::npos) << badSpeakers.output;
}

} // namespace
