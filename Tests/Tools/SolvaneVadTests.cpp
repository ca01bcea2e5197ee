// solvane-vad as a user runs it on the tone voice model and its tone bursts.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/VadToneModel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace {

struct Outcome {
    int status;
    std::string out;
};

Outcome run(const std::string& command) {
    const auto ran = ondrel::test::runShellCommand(std::string(ONDREL_BIN_DIR) + "/" + command);
    return {ran.status, ran.output};
}

TEST(SolvaneVad, FindsTheSegmentsTheToneModelsWavPromises) {
    foundation::ScopedTemporaryDirectory dir("solvane-vad");
    const std::string models = (dir.path() / "Models").string(), wav = (dir.path() / "bursts.wav").string();
    const Outcome made = run("make-tone-bundle --family vad " + models + " --wav " + wav);
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string promised = "0.924 2.148\n3.484 4.196\n";
    EXPECT_NE(made.out.find("its speech segments (start end, seconds):\n" + promised), std::string::npos)
        << made.out;

    Outcome r = run("solvane-vad --model-dir " + models + " " + wav + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, promised);
    r = run("solvane-vad --model-dir " + models + " --stream " + wav + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "start 0.924\nend 2.148\nstart 3.484\nend 4.196\n");
    r = run("solvane-vad --model-dir " + models + " --stream --digits 1 " + wav + " 2>/dev/null");
    EXPECT_EQ(r.out, "start 0.9\nend 2.1\nstart 3.5\nend 4.2\n");
}

// Speech that runs to the last sample: the stream closes it there, where the file mode ends the segment.
TEST(SolvaneVad, TheStreamClosesSpeechThatRunsToTheEnd) {
    foundation::ScopedTemporaryDirectory dir("solvane-vad");
    const std::string models = (dir.path() / "Models").string(),
                      wav = (dir.path() / "to-the-end.wav").string();
    ASSERT_EQ(run("make-tone-bundle --family vad " + models).status, 0);
    // 1 s of silence, then tone to the end at 3.05 s (not a whole chunk).
    ondrel::test::writeFixtureWav(wav, ondrel::test::synthesizeVadToneSpeech({1.0, 2.05}).samples);

    const Outcome file = run("solvane-vad --model-dir " + models + " " + wav + " 2>/dev/null");
    ASSERT_EQ(file.status, 0) << file.out;
    EXPECT_EQ(file.out, "0.924 3.050\n");
    const Outcome stream = run("solvane-vad --model-dir " + models + " --stream " + wav + " 2>/dev/null");
    ASSERT_EQ(stream.status, 0) << stream.out;
    EXPECT_EQ(stream.out, "start 0.924\nend 3.050\n");
}

TEST(SolvaneVad, RejectsBadArgumentsAndUnreadableFiles) {
    foundation::ScopedTemporaryDirectory dir("solvane-vad");
    const std::string models = (dir.path() / "Models").string();
    ASSERT_EQ(run("make-tone-bundle --family vad " + models).status, 0);
    EXPECT_EQ(run("solvane-vad --help").status, 0);
    EXPECT_EQ(run("solvane-vad 2>&1").status, 2);
    const Outcome threshold = run("solvane-vad --threshold 1.5 x.wav 2>&1");
    EXPECT_EQ(threshold.status, 2);
    EXPECT_NE(threshold.out.find("--threshold takes a probability from 0 to 1"), std::string::npos);
    EXPECT_EQ(run("solvane-vad --digits x x.wav 2>&1").status, 2);
    const Outcome missing =
        run("solvane-vad --model-dir " + models + " " + (dir.path() / "none.wav").string() + " 2>&1");
    EXPECT_EQ(missing.status, 4); // input unreadable
    EXPECT_NE(missing.out.find("solvane-vad: "), std::string::npos) << missing.out;
}

} // namespace
