// solvane-say as a user runs it on the toy Supertonic3 repository folder.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using ondrel::test::runProgram;

using Outcome = ondrel::test::CommandResult;

// Zero fields mean that the part was not found, or that the file is no RIFF/WAVE file.
struct Wav {
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::size_t samples = 0;
};

// The format and the length of the data chunk of a 16-bit PCM WAV file.
Wav readWav(const std::string& path) {
    const std::string bytes = ondrel::test::contents(path);
    Wav wav;
    // A file shorter than a canonical header, or without the RIFF and WAVE tags, returns all
    // zeros.
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return wav;
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    // Walks the chunks that follow the 12-byte RIFF header. Each chunk has an 8-byte id-and-size
    // header followed by its size in bytes. The walk stops once fewer than 8 bytes remain.
    for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4)) {
        if (bytes.compare(at, 4, "fmt ") == 0) {
            // In the fmt chunk, the channel count is 10 bytes from the chunk start (the 8-byte
            // header plus a 2-byte format tag), and the sample rate is at 12.
            std::memcpy(&wav.channels, bytes.data() + at + 10, 2);
            wav.sampleRate = u32(at + 12);
        } else if (bytes.compare(at, 4, "data") == 0) {
            // Data bytes divided by 2 gives the number of 16-bit samples. For mono output this
            // equals the frame count.
            wav.samples = u32(at + 4) / 2;
        }
    }
    return wav;
}

TEST(SolvaneSaySupertonic3, Supertonic3WritesTheSpeechOfEachVariant) {
    foundation::ScopedTemporaryDirectory dir("solvane-say");
    const std::string models = (dir.path() / "Models").string();
    const Outcome made =
        runProgram("make-tone-bundle --family supertonic3 " + models + " --duration-scale 0.05");
    ASSERT_EQ(made.status, 0) << made.output;

    // "<en>Hello.</en>" holds 15 scalars: 15 x 0.05 s at the default speed 1.05.
    const float duration = 15.0f * 0.05f / 1.05f;
    // 0.75 / 1.05 ≈ 0.714 s, times 44,100 is about 31,500 samples. The cast truncates, so the
    // expected count follows that float arithmetic exactly.
    const auto samples = static_cast<std::size_t>(duration * 44100.0f);
    // Every variant must produce the same length, at 44.1 kHz and in mono.
    for (const std::string variant : {"ane-int4", "dyn-int8", "fp16"}) {
        const std::string out = (dir.path() / (variant + ".wav")).string();
        const Outcome said =
            runProgram("solvane-say --model supertonic3 --text Hello --lang en --voice m1 --models-dir " +
                       models + " --variant " + variant + " --cpu-only --out " + out + " 2>&1");
        ASSERT_EQ(said.status, 0) << said.output;
        const Wav wav = readWav(out);
        EXPECT_EQ(wav.sampleRate, 44100u) << variant;
        EXPECT_EQ(wav.channels, 1u) << variant;
        EXPECT_EQ(wav.samples, samples) << variant;
    }
}

TEST(SolvaneSaySupertonic3, ListsItsModelsAndRefusesBadInvocations) {
    const Outcome list = runProgram("solvane-say --list-models");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.output.find("supertonic3"), std::string::npos) << list.output;
    const Outcome help = runProgram("solvane-say --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--variant ane-int4|dyn-int8|fp16"), std::string::npos) << help.output;

    foundation::ScopedTemporaryDirectory dir("solvane-say");
    const std::string models = (dir.path() / "Models").string(), out = (dir.path() / "x.wav").string();
    ASSERT_EQ(runProgram("make-tone-bundle --family supertonic3 " + models).status, 0);
    const std::string base = "solvane-say --model supertonic3 --models-dir " + models + " --out " + out;
    // Every command in this table is a usage error. Each must exit with status 2 and print its own
    // message, and none may write the output file.
    const std::vector<std::pair<std::string, std::string>> usage{
        {"solvane-say 2>&1", "usage: solvane-say"},
        {"solvane-say --model klingon 2>&1", "no model \"klingon\""},
        {base + " --lang en 2>&1", "--text is required"},
        {base + " --text Hi --lang en --voice X1 2>&1", "--voice takes F1 to F5 or M1 to M5"},
        {base + " --text Hi --lang en --variant ane-fp8 2>&1", "--variant takes"},
        {base + " --text Hi --lang en --steps -1 2>&1", "--steps takes a whole number from 0 to 100"},
        {base + " --text Hi --lang en --speed fast 2>&1", "--speed takes a number"},
        {base + " --text Hi --lang en --loud yes 2>&1", "unknown option \"--loud\" (see --help)"},
    };
    for (const auto& [command, message] : usage) {
        const Outcome r = runProgram(command);
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
    }
    // zh passes argument checking but fails inside the model, so the status is 1 rather than 2.
    const Outcome language = runProgram(base + " --text Hi --lang zh 2>&1");
    EXPECT_EQ(language.status, 1);
    EXPECT_NE(language.output.find("solvane-say: Supertonic3 unsupported language 'zh'"), std::string::npos)
        << language.output;
    // None of the refused runs above, whether status 2 or status 1, may leave the output file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
