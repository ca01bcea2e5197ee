// solvane-transcribe --family cohere as a user runs it on the Cohere tone bundle and its WAV.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>

namespace {

using ondrel::test::runProgram;

using Outcome = ondrel::test::CommandResult;

// The tone bundle's output promises the text "do re mi". Each option set below must still print
// exactly that line and exit 0. Stderr is discarded so that only the transcript is compared.
TEST(SolvaneTranscribeCohere, PrintsTheTextTheToneBundlePromises) {
    foundation::ScopedTemporaryDirectory dir("solvane-transcribe-cohere");
    const std::string models = (dir.path() / "cohere").string(), wav = (dir.path() / "slots.wav").string();
    const Outcome made = runProgram("make-tone-bundle --family cohere " + models + " --wav " + wav);
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_NE(made.output.find("its text: do re mi\n"), std::string::npos) << made.output;

    // The loop variable is a std::string taken by value, because the braced list holds string
    // literals. The empty first entry runs the tool with its defaults.
    for (const std::string options : {"", " --language ko --decoder v1", " --win-length 400 --mag-power 2"}) {
        const Outcome r = runProgram("solvane-transcribe --family cohere --model-dir " + models + options +
                                     " " + wav + " 2>/dev/null");
        EXPECT_EQ(r.status, 0) << options << ": " << r.output;
        EXPECT_EQ(r.output, "do re mi\n") << options;
    }
}

// The expected statuses are 0 for --help, 2 for each rejected argument and for a missing
// --model-dir, 4 for an unreadable WAV, and 3 when the model folder holds no decoder.
TEST(SolvaneTranscribeCohere, RejectsBadArgumentsAndReportsFailures) {
    foundation::ScopedTemporaryDirectory dir("solvane-transcribe-cohere");
    const std::string models = (dir.path() / "cohere").string(), wav = (dir.path() / "slots.wav").string();
    ASSERT_EQ(runProgram("make-tone-bundle --family cohere " + models + " --wav " + wav).status, 0);
    const std::string base = "solvane-transcribe --family cohere --model-dir " + models + " ";
    EXPECT_EQ(runProgram("solvane-transcribe --help").status, 0);
    for (const std::string bad : {"--language xx", "--decoder v3", "--mag-power 0", "--win-length 600",
                                  "--max-new-tokens -11", "--cmvn-epsilon x", "--shiny 1"}) {
        // "2>&1" merges stderr into r.output, so a failing check shows the tool's complaint.
        const Outcome r = runProgram(base + bad + " " + wav + " 2>&1");
        EXPECT_EQ(r.status, 2) << bad << ": " << r.output;
    }
    EXPECT_EQ(runProgram("solvane-transcribe --family cohere " + wav + " 2>&1").status, 2);
    const Outcome missing = runProgram(base + (dir.path() / "none.wav").string() + " 2>&1");
    EXPECT_EQ(missing.status, 4); // input unreadable
    EXPECT_NE(missing.output.find("solvane-transcribe: "), std::string::npos) << missing.output;
    // --model-dir names the temporary directory itself, while the bundle lies one level down in
    // "cohere". No decoder is found there, so the run ends with status 3.
    const Outcome noDecoder = runProgram("solvane-transcribe --family cohere --model-dir " +
                                         dir.path().string() + " " + wav + " 2>&1");
    EXPECT_EQ(noDecoder.status, 3);
    EXPECT_NE(noDecoder.output.find("Model not found: Decoder not found at"), std::string::npos)
        << noDecoder.output;
}

} // namespace
