// solvane-transcribe --family cohere as a user runs it on the Cohere tone bundle and its WAV.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>

namespace {

struct Outcome {
    int status;
    std::string out;
};

Outcome run(const std::string& command) {
    const auto ran = ondrel::test::runShellCommand(std::string(ONDREL_BIN_DIR) + "/" + command);
    return {ran.status, ran.output};
}

TEST(SolvaneTranscribeCohere, PrintsTheTextTheToneBundlePromises) {
    foundation::ScopedTemporaryDirectory dir("solvane-transcribe-cohere");
    const std::string models = (dir.path() / "cohere").string(), wav = (dir.path() / "slots.wav").string();
    const Outcome made = run("make-tone-bundle --family cohere " + models + " --wav " + wav);
    ASSERT_EQ(made.status, 0) << made.out;
    EXPECT_NE(made.out.find("its text: do re mi\n"), std::string::npos) << made.out;

    for (const std::string options : {"", " --language ko --decoder v1", " --win-length 400 --mag-power 2"}) {
        const Outcome r = run("solvane-transcribe --family cohere --model-dir " + models + options + " " +
                              wav + " 2>/dev/null");
        EXPECT_EQ(r.status, 0) << options << ": " << r.out;
        EXPECT_EQ(r.out, "do re mi\n") << options;
    }
}

TEST(SolvaneTranscribeCohere, RejectsBadArgumentsAndReportsFailures) {
    foundation::ScopedTemporaryDirectory dir("solvane-transcribe-cohere");
    const std::string models = (dir.path() / "cohere").string(), wav = (dir.path() / "slots.wav").string();
    ASSERT_EQ(run("make-tone-bundle --family cohere " + models + " --wav " + wav).status, 0);
    const std::string base = "solvane-transcribe --family cohere --model-dir " + models + " ";
    EXPECT_EQ(run("solvane-transcribe --help").status, 0);
    for (const std::string bad : {"--language xx", "--decoder v3", "--mag-power 0", "--win-length 600",
                                  "--max-new-tokens -11", "--cmvn-epsilon x", "--shiny 1"}) {
        const Outcome r = run(base + bad + " " + wav + " 2>&1");
        EXPECT_EQ(r.status, 2) << bad << ": " << r.out;
    }
    EXPECT_EQ(run("solvane-transcribe --family cohere " + wav + " 2>&1").status, 2);
    const Outcome missing = run(base + (dir.path() / "none.wav").string() + " 2>&1");
    EXPECT_EQ(missing.status, 4); // input unreadable
    EXPECT_NE(missing.out.find("solvane-transcribe: "), std::string::npos) << missing.out;
    const Outcome noDecoder =
        run("solvane-transcribe --family cohere --model-dir " + dir.path().string() + " " + wav + " 2>&1");
    EXPECT_EQ(noDecoder.status, 3);
    EXPECT_NE(noDecoder.out.find("Model not found: Decoder not found at"), std::string::npos)
        << noDecoder.out;
}

} // namespace
