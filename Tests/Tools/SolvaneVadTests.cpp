// solvane-vad as a user runs it on the tone voice model and its tone bursts.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/VadToneModel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace {

using ondrel::test::runProgram;

using Outcome = ondrel::test::CommandResult;

// The bundle prints its segments. File mode prints "start end" pairs, and --stream prints separate
// start and end events. --digits 1 rounds each time, so 0.924 becomes 0.9 and 3.484 becomes 3.5.
TEST(SolvaneVad, FindsTheSegmentsTheToneModelsWavPromises) {
    foundation::ScopedTemporaryDirectory dir("solvane-vad");
    const std::string models = (dir.path() / "Models").string(), wav = (dir.path() / "bursts.wav").string();
    const Outcome made = runProgram("make-tone-bundle --family vad " + models + " --wav " + wav);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string promised = "0.924 2.148\n3.484 4.196\n";
    EXPECT_NE(made.output.find("its speech segments (start end, seconds):\n" + promised), std::string::npos)
        << made.output;

    Outcome r = runProgram("solvane-vad --model-dir " + models + " " + wav + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, promised);
    r = runProgram("solvane-vad --model-dir " + models + " --stream " + wav + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "start 0.924\nend 2.148\nstart 3.484\nend 4.196\n");
    r = runProgram("solvane-vad --model-dir " + models + " --stream --digits 1 " + wav + " 2>/dev/null");
    EXPECT_EQ(r.output, "start 0.9\nend 2.1\nstart 3.5\nend 4.2\n");
}

// Speech that runs to the last sample: the stream closes it there, where the file mode ends the segment.
TEST(SolvaneVad, TheStreamClosesSpeechThatRunsToTheEnd) {
    foundation::ScopedTemporaryDirectory dir("solvane-vad");
    const std::string models = (dir.path() / "Models").string(),
                      wav = (dir.path() / "to-the-end.wav").string();
    ASSERT_EQ(runProgram("make-tone-bundle --family vad " + models).status, 0);
    // 1 s of silence, then tone to the end at 3.05 s (not a whole chunk).
    ondrel::test::writeFixtureWav(wav, ondrel::test::synthesizeVadToneSpeech({1.0, 2.05}).samples);

    // 1.0 s of silence plus 2.05 s of tone makes the file 3.05 s long. Both modes must report that
    // length as the last end.
    const Outcome file = runProgram("solvane-vad --model-dir " + models + " " + wav + " 2>/dev/null");
    ASSERT_EQ(file.status, 0) << file.output;
    EXPECT_EQ(file.output, "0.924 3.050\n");
    const Outcome stream =
        runProgram("solvane-vad --model-dir " + models + " --stream " + wav + " 2>/dev/null");
    ASSERT_EQ(stream.status, 0) << stream.output;
    EXPECT_EQ(stream.output, "start 0.924\nend 3.050\n");
}

TEST(SolvaneVad, RejectsBadArgumentsAndUnreadableFiles) {
    foundation::ScopedTemporaryDirectory dir("solvane-vad");
    const std::string models = (dir.path() / "Models").string();
    ASSERT_EQ(runProgram("make-tone-bundle --family vad " + models).status, 0);
    EXPECT_EQ(runProgram("solvane-vad --help").status, 0);
    EXPECT_EQ(runProgram("solvane-vad 2>&1").status, 2);
    // No --model-dir is given. Status 2 is still expected, along with the stated range of the
    // threshold.
    const Outcome threshold = runProgram("solvane-vad --threshold 1.5 x.wav 2>&1");
    EXPECT_EQ(threshold.status, 2);
    EXPECT_NE(threshold.output.find("--threshold takes a probability from 0 to 1"), std::string::npos);
    EXPECT_EQ(runProgram("solvane-vad --digits x x.wav 2>&1").status, 2);
    // The models are valid, so only the missing WAV can fail here. The message must start with the
    // tool's name.
    const Outcome missing =
        runProgram("solvane-vad --model-dir " + models + " " + (dir.path() / "none.wav").string() + " 2>&1");
    EXPECT_EQ(missing.status, 4); // input unreadable
    EXPECT_NE(missing.output.find("solvane-vad: "), std::string::npos) << missing.output;
}

} // namespace
