// solvane-stream as a user runs it on the end-of-utterance tone bundles and their tone speech.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Outcome {
    int status;
    std::string out;
};

Outcome run(const std::string& command) {
    const auto ran = ondrel::test::runShellCommand(std::string(ONDREL_BIN_DIR) + "/" + command);
    return {ran.status, ran.output};
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// The partial texts, the end-of-utterance lines and the final line of an output.
struct Printed {
    std::vector<std::string> partials, eous, commits;
    std::string final;
};

Printed parse(const std::string& out) {
    Printed printed;
    for (const std::string& line : lines(out)) {
        if (line.rfind("partial ", 0) == 0) {
            const auto space = line.find(' ', 8);
            printed.partials.push_back(line.substr(space + 1));
        } else if (line.rfind("eou ", 0) == 0) {
            printed.eous.push_back(line);
        } else if (line.rfind("commit ", 0) == 0) {
            printed.commits.push_back(line);
        } else if (line.rfind("final ", 0) == 0) {
            printed.final = line.substr(6);
        }
    }
    return printed;
}

TEST(SolvaneStream, PrintsPartialsOneEndOfUtteranceAndTheFinalText) {
    foundation::ScopedTemporaryDirectory dir("solvane-stream");
    const std::string models = (dir.path() / "eou").string(), wav = (dir.path() / "speech.wav").string();
    const Outcome made = run("make-tone-bundle " + models + " --family eou --wav " + wav);
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string text = "do re mi fa sol la ti. do";
    ASSERT_NE(made.out.find("transcribes to \"" + text + "\""), std::string::npos) << made.out;

    const std::vector<std::string> perBurst{"do",
                                            "do re",
                                            "do re mi",
                                            "do re mi fa",
                                            "do re mi fa sol",
                                            "do re mi fa sol la",
                                            "do re mi fa sol la ti",
                                            "do re mi fa sol la ti.",
                                            text};
    struct Case {
        const char* chunk;
        std::vector<std::string> partials;
        const char* eou;
    };
    const Case cases[] = {
        {"160", perBurst, "eou 7.20 "},
        {"320", perBurst, "eou 7.68 "},
        // 1,280 ms windows hold two bursts each.
        {"1280", {"do re", "do re mi fa", "do re mi fa sol la", "do re mi fa sol la ti.", text}, "eou 8.96 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        const Outcome r = run(std::string("solvane-stream --chunk ") + c.chunk + " --model-dir " + models +
                              " " + wav + " 2>/dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        const Printed printed = parse(r.out);
        EXPECT_EQ(printed.partials, c.partials) << r.out;
        EXPECT_EQ(printed.eous, std::vector<std::string>{c.eou + text}) << r.out;
        EXPECT_EQ(printed.final, text);
        EXPECT_NE(r.out.find("\nreal-time factor "), std::string::npos);
    }

    const Outcome committed =
        run("solvane-stream --commit --model-dir " + models + " " + wav + " 2>/dev/null");
    ASSERT_EQ(committed.status, 0) << committed.out;
    const Printed printed = parse(committed.out);
    ASSERT_EQ(printed.commits.size(), perBurst.size() + 1);
    EXPECT_EQ(printed.commits[0], "commit  | do");
    EXPECT_EQ(printed.commits[6], "commit  | do re mi fa sol la ti");
    EXPECT_EQ(printed.commits[7], "commit do re mi fa sol la ti.  | "); // committed up to the mark
    EXPECT_EQ(printed.commits[8], "commit do re mi fa sol la ti.  | do");
    EXPECT_EQ(printed.commits.back(), "commit do re mi fa sol la ti. do | ");
}

TEST(SolvaneStream, RejectsBadArgumentsAndUnreadableInput) {
    foundation::ScopedTemporaryDirectory dir("solvane-stream");
    EXPECT_EQ(run("solvane-stream --help").status, 0);
    EXPECT_EQ(run("solvane-stream 2>&1").status, 2);
    const Outcome chunk = run("solvane-stream --chunk 640 --download x.wav 2>&1");
    EXPECT_EQ(chunk.status, 2);
    EXPECT_NE(chunk.out.find("--chunk takes 160, 320 or 1280"), std::string::npos);
    EXPECT_EQ(run("solvane-stream x.wav 2>&1").status, 2); // no model source
    const Outcome missing = run("solvane-stream --model-dir " + dir.path().string() + " " +
                                (dir.path() / "none.wav").string() + " 2>&1");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("solvane-stream: "), std::string::npos) << missing.out;
}

} // namespace
