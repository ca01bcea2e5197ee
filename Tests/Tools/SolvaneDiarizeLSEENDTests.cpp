// solvane-diarize --method lseend on the tone LS-EEND model and the two-voice tone recording.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ModelNames.hpp"
#include "Support/CommandRun.hpp"
#include "Support/LSEENDToneModel.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ondrel::test::runShellCommand;

using ondrel::test::bin;

class SolvaneDiarizeLSEEND : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(runShellCommand(bin("make-tone-bundle --family lseend " + dir.path().string())).status, 0);
    }
    ondrel::test::CommandResult diarize(const std::string& options) {
        return runShellCommand(bin("solvane-diarize --method lseend " + options + " " + wav + " 2>/dev/null"));
    }

    foundation::ScopedTemporaryDirectory dir{"solvane-diarize-lseend"};
    const std::string wav = (dir.path() / "two-voices.wav").string();
    const std::string model = ondrel::test::lseendToneModelPath(dir.path()).string();
};

} // namespace

TEST_F(SolvaneDiarizeLSEEND, StreamedAndWholeRunsPrintTheToneSegments) {
    // The tone model has no delay of its own, so its segments come the two warm-up frames (0.2 s) early;
    // the tones end with the running mean still above silence, so a frame of tail follows.
    const auto pieces = diarize("--model " + model + " --piece-ms 35");
    ASSERT_EQ(pieces.status, 0);
    EXPECT_EQ(pieces.output, "0.300 2.300 Speaker 0\n"
                             "2.300 4.400 Speaker 1\n"
                             "4.800 5.900 Speaker 0\n");
    EXPECT_EQ(diarize("--whole --model " + model).output, pieces.output);
}

TEST_F(SolvaneDiarizeLSEEND, UsageErrorsExitWithTwo) {
    for (const char* options : {"--variant nowhere", "--step 150ms", "--whole --piece-ms 20"})
        EXPECT_EQ(diarize(std::string(options) + " --model " + model).status, 2) << options;
}
