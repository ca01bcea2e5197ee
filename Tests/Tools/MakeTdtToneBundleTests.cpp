// The "tdt" fixture family as a user meets it: make-tone-bundle writes a version's bundle and tone speech
// with its text and token frames, and coreml-run on the bundle's front end shows each burst's tone as the
// loudest channel in the burst's frames.
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Support/CommandRun.hpp"
#include "Support/TdtToneBundle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using solvane::AsrModelVersion;

using Outcome = ondrel::test::CommandResult;
using ondrel::test::contents;

// Runs a tool from the build's binary folder through the shell, with its errors merged into the
// captured output.
Outcome runTool(const std::string& tool, const std::string& arguments) {
    const std::string command = std::string(ONDREL_BIN_DIR) + "/" + tool + " " + arguments + " 2>&1";
    return ondrel::test::runShellCommand(command);
}

TEST(MakeTdtToneBundle, WritesTheVersionAndSpeechThatCoremlRunShowsTone) {
    foundation::ScopedTemporaryDirectory dir("make-tdt-tone-bundle");
    const fs::path bundle = dir.path() / "parakeet-tdt-ctc-110m", wav = dir.path() / "speech.wav";
    // Writes the tdt-ctc-110m bundle with its CTC head and 3 s of tone speech in one invocation.
    const Outcome made = runTool("make-tone-bundle",
                                 bundle.string() + " --family tdt --version tdt-ctc-110m --ctc-head --wav " +
                                     wav.string() + " --seconds 3");
    ASSERT_EQ(made.status, 0) << made.output;
    // The same 3 s of speech synthesized in-process, to check the WAV byte for byte and to know
    // where each of its 4 bursts lies.
    const auto speech = ondrel::test::synthesizeToneSpeechWav({.seconds = 3.0});
    ASSERT_EQ(speech.bursts.size(), 4u);
    EXPECT_NE(made.output.find("which transcribes to \"do re mi fa\""), std::string::npos) << made.output;
    EXPECT_NE(made.output.find("\u2581re\t120\t12\n"), std::string::npos) << made.output;
    // Expected WAV bytes are the in-process samples encoded at 16000 Hz.
    const auto expectedWav = solvane::AudioWAV::data(speech.samples, 16000.0, false);
    EXPECT_EQ(contents(wav), std::string(expectedWav.begin(), expectedWav.end()));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(bundle))
        files.push_back(entry.path().filename().string());
    std::vector<std::string> expected =
        ondrel::test::tdtToneBundleFiles({.version = AsrModelVersion::tdtCtc110m, .ctcHead = true});
    // Directory iteration order is unspecified, so both name lists are sorted before comparing.
    std::sort(files.begin(), files.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);

    // The fused front end of tdtCtc110m run by coreml-run on the WAV, as a user would.
    std::vector<float> samples = solvane::AudioConverter().resampleAudioFile(wav);
    // The real sample count is kept before zero padding to the fixed window and is passed as
    // audio_length.
    const auto length = static_cast<int>(samples.size());
    samples.resize(ondrel::test::tdtToneWindowSamples, 0.0f);
    foundation::Json inputs{
        {"audio_signal", {{"shape", {1, ondrel::test::tdtToneWindowSamples}}, {"values", samples}}},
        {"audio_length", {{"shape", {1}}, {"values", {length}}}}};
    const fs::path inputsFile = dir.path() / "inputs.json";
    // Written to a file and handed over as @path instead of inline JSON.
    std::ofstream(inputsFile) << inputs.dump();
    const Outcome ran = runTool("coreml-run", (bundle / "Preprocessor.mlmodelc").string() + " --inputs @" +
                                                  inputsFile.string());
    ASSERT_EQ(ran.status, 0) << ran.output.substr(0, 2000);
    const auto outputs = foundation::Json::parse(ran.output)["outputs"];
    EXPECT_EQ(outputs["encoder"]["shape"], (std::vector<int>{1, 512, 187}));
    // Integer division: the frame count is the sample count over 1280, truncated.
    EXPECT_EQ(outputs["encoder_length"]["values"][0], length / 1280);
    // encoder is [1, 512, 187] stored channel by channel, so channel c of frame f sits at c * 187
    // + f.
    const auto values = outputs["encoder"]["values"].get<std::vector<float>>();
    for (const auto& burst : speech.bursts) {
        for (std::int64_t frame = burst.startFrame; frame < burst.endFrame; ++frame) {
            int loudest = 0;
            // Only the first 8 channels compete; the strict > keeps the lower channel on ties, and
            // the winner must equal the burst's tone for every frame from startFrame up to
            // endFrame.
            for (int channel = 1; channel < 8; ++channel) {
                if (values[channel * 187 + frame] > values[loudest * 187 + frame]) loudest = channel;
            }
            EXPECT_EQ(loudest, burst.tone) << "frame " << frame;
        }
    }
}

TEST(MakeTdtToneBundle, RefusesOptionsOfOtherVersions) {
    foundation::ScopedTemporaryDirectory dir("make-tdt-tone-bundle");
    for (const char* arguments : {"--version v4", "--version v2 --int4", "--version v3 --ctc-head",
                                  "--encoder-depth 1.5", "--seconds 4", "--version"}) {
        const Outcome refused =
            runTool("make-tone-bundle", (dir.path() / "b").string() + " --family tdt " + arguments);
        // Each option set belonging to another version, out of range or missing its value is a
        // usage error, status 2, and the bundle folder is never created.
        EXPECT_EQ(refused.status, 2) << arguments << "\n" << refused.output;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "b"));
}

} // namespace
