// solvane-say --model pocket-tts as a user runs it on the toy packs of make-tone-bundle: each placement, the
// stream, a cloned voice and a session.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Solvane/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <sys/stat.h>

namespace {

using ondrel::test::contents;
using ondrel::test::runProgram;

using Outcome = ondrel::test::CommandResult;

namespace fs = std::filesystem;

// Samples in a 16-bit WAV file written by AudioWAV or the streaming writer (a 44-byte header).
std::size_t samplesAfterHeader(const fs::path& path) {
    const auto bytes = contents(path);
    return bytes.size() < 44 ? 0 : (bytes.size() - 44) / 2;
}

constexpr std::size_t kFrame = 1920;

} // namespace

TEST(SolvaneSayPocketTts, EachPlacementSpeaksTheToyPack) {
    foundation::ScopedTemporaryDirectory dir("solvane-say");
    for (const std::string placement : {"gpu", "ane", "ane-state"}) {
        SCOPED_TRACE(placement);
        const auto models = dir.path() / placement;
        // End of speech at the first step: a short sentence is five frames.
        const auto made = runProgram("make-tone-bundle --family pocket-tts " + models.string() +
                                     " --eos-offset -1000000 --placement " + placement);
        ASSERT_EQ(made.status, 0) << made.output;
        const auto out = dir.path() / (placement + ".wav");
        const auto said =
            runProgram("solvane-say --model pocket-tts --models-dir " + models.string() + " --placement " +
                       placement + " --text 'hello world.' --seed 4 --out " + out.string() + " 2>&1");
        ASSERT_EQ(said.status, 0) << said.output;
        EXPECT_EQ(samplesAfterHeader(out), 5 * kFrame);

        // The same samples as the library gives for the same seed.
        const std::map<std::string, solvane::PocketTtsModelPlacement> placements{
            {"gpu", solvane::PocketTtsModelPlacement::gpu},
            {"ane", solvane::PocketTtsModelPlacement::ane},
            {"ane-state", solvane::PocketTtsModelPlacement::aneState}};
        solvane::PocketTtsManager manager("alba", solvane::PocketTtsLanguage::english, models,
                                          solvane::PocketTtsPrecision::fp16, placements.at(placement));
        manager.initialize();
        const auto expected = manager.synthesize("hello world.", std::nullopt, 0.7f, true, 50, 4);
        EXPECT_EQ(contents(out), std::string(expected.begin(), expected.end()));

        const auto streamed = dir.path() / (placement + "-stream.wav");
        const auto stream =
            runProgram("solvane-say --model pocket-tts --models-dir " + models.string() + " --placement " +
                       placement + " --text 'hello world.' --stream --out " + streamed.string() + " 2>&1");
        ASSERT_EQ(stream.status, 0) << stream.output;
        EXPECT_EQ(samplesAfterHeader(streamed), 5 * kFrame);
        EXPECT_NE(stream.output.find("first frame after"), std::string::npos) << stream.output;
        // Progress is for a terminal only: no line per frame here.
        EXPECT_EQ(stream.output.find("frame 4"), std::string::npos) << stream.output;
        EXPECT_NE(stream.output.find(": 5 frames"), std::string::npos) << stream.output;
    }
}

TEST(SolvaneSayPocketTts, ClonesAVoiceAndSpeaksASession) {
    foundation::ScopedTemporaryDirectory dir("solvane-say");
    const auto models = dir.path().string();
    ASSERT_EQ(runProgram("make-tone-bundle --family pocket-tts " + models + " --eos-offset -1000000").status,
              0);

    // 1.5 s of reference audio: 19 frames of 1,024 floats.
    const auto reference = dir.path() / "reference.wav";
    const auto wav = solvane::AudioWAV::data(std::vector<float>(36000, 0.25f), 24000.0, false);
    std::ofstream(reference, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                     static_cast<std::streamsize>(wav.size()));
    const auto voice = dir.path() / "voice.bin";
    const auto cloned = runProgram("solvane-say --model pocket-tts --models-dir " + models + " --clone " +
                                   reference.string() + " --out " + voice.string() + " 2>&1");
    ASSERT_EQ(cloned.status, 0) << cloned.output;
    EXPECT_EQ(fs::file_size(voice), 19u * 4096u);
    const auto spoken = dir.path() / "cloned.wav";
    const auto said =
        runProgram("solvane-say --model pocket-tts --models-dir " + models + " --voice-file " +
                   voice.string() + " --text 'hello world.' --out " + spoken.string() + " 2>&1");
    ASSERT_EQ(said.status, 0) << said.output;
    EXPECT_EQ(samplesAfterHeader(spoken), 5 * kFrame);

    // Three lines, three utterances of five frames each, in one WAV.
    const auto session = dir.path() / "session.wav";
    const auto spokenSession =
        runProgram("solvane-say --model pocket-tts --models-dir " + models + " --session --out " +
                   session.string() + " 2>&1 <<'EOF'\nhello\nthe world\nhello world\nEOF");
    ASSERT_EQ(spokenSession.status, 0) << spokenSession.output;
    EXPECT_EQ(samplesAfterHeader(session), 15 * kFrame);
    EXPECT_NE(spokenSession.output.find("3 lines, 15 frames"), std::string::npos) << spokenSession.output;
    // A line without end, or one byte over the bound after good lines, is refused input; nothing is written.
    const std::string overLong = (dir.path() / "over-long.txt").string();
    std::ofstream(overLong) << "hello\nthe world\n" << std::string((1 << 20) + 1, 'a') << "\n";
    for (const auto& [input, line] : {std::pair{std::string("/dev/zero"), 1}, std::pair{overLong, 3}}) {
        const auto refused = runProgram("solvane-say --model pocket-tts --models-dir " + models + " --session --out " +
                                        (dir.path() / "refused.wav").string() + " 2>&1 < " + input);
        EXPECT_EQ(refused.status, 4) << refused.output;
        EXPECT_NE(refused.output.find("solvane-say: standard input: line " + std::to_string(line) +
                                      " is longer than 1.0 MB\n"),
                  std::string::npos)
            << refused.output;
        EXPECT_FALSE(fs::exists(dir.path() / "refused.wav"));
    }

    const auto bad = runProgram("solvane-say --model pocket-tts --models-dir " + models +
                                " --placement cpu --text hi "
                                "--out x.wav 2>&1");
    EXPECT_EQ(bad.status, 2) << bad.output;
}

// A voice that cannot be had is named: one missing from the folder given (read only, so not fetched), or a
// --voice-file that is unreadable or no cloned voice (refused input).
TEST(SolvaneSayPocketTts, VoicesThatCannotBeHadAreNamed) {
    foundation::ScopedTemporaryDirectory dir("solvane-say");
    const auto models = dir.path() / "models";
    ASSERT_EQ(runProgram("make-tone-bundle --family pocket-tts " + models.string()).status, 0);
    const auto alba = models / "Models/pocket-tts/v2/english/constants_bin/alba.safetensors";
    fs::remove(alba);
    const auto shortVoice = dir.path() / "short.bin";
    std::ofstream(shortVoice) << "12345";
    const auto absent = dir.path() / "absent.bin";
    const struct {
        std::string options;
        int status;
        std::string message;
    } cases[] = {
        {"", 3, alba.string()},
        {"--voice nosuchvoice", 3, "nosuchvoice"},
        {"--voice-file " + absent.string(), 4, absent.string() + ": No such file or directory\n"},
        {"--voice-file " + dir.path().string(), 4, dir.path().string() + ": Is a directory\n"},
        {"--voice-file " + shortVoice.string(), 4, shortVoice.string() + ": Processing failed: Invalid voice file size: 5 bytes"},
    };
    const auto out = dir.path() / "out.wav";
    for (const auto& c : cases) {
        const auto said = runProgram("solvane-say --model pocket-tts --models-dir " + models.string() + " " + c.options +
                                     " --text hello --out " + out.string() + " 2>&1");
        EXPECT_EQ(said.status, c.status) << said.output;
        EXPECT_NE(said.output.find(c.message), std::string::npos) << said.output;
        EXPECT_EQ(said.output.find("--download"), std::string::npos) << said.output; // solvane-say has none
        EXPECT_FALSE(fs::exists(out));
    }
}

// A voice or decoder state of a named folder that is there but no usable file (a device, a pipe, a folder, a
// sparse file of 100 GB) is a damaged pack: status 3 naming it, never status 1, and never read through.
TEST(SolvaneSayPocketTts, PackFilesThatAreNoRegularFilesAreDamagedModels) {
    foundation::ScopedTemporaryDirectory dir("solvane-say-pack-files");
    const auto pristine = dir.path() / "pristine";
    ASSERT_EQ(runProgram("make-tone-bundle --family pocket-tts " + pristine.string()).status, 0);
    const std::string root = "Models/pocket-tts/v2/english/constants_bin/";
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } kinds[] = {
        {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"sparse 100 GB", [](const fs::path& p) {
             std::ofstream(p) << "";
             fs::resize_file(p, 100ull << 30);
         }},
    };
    const auto out = dir.path() / "out.wav";
    int n = 0;
    for (const std::string file : {"alba.safetensors", "mimi_init_state/conv0_prev.bin"}) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(file + " as " + kind.name);
            const auto models = dir.path() / std::to_string(n++);
            fs::copy(pristine, models, fs::copy_options::recursive);
            const auto damaged = models / (root + file);
            fs::remove(damaged);
            kind.make(damaged);
            const auto said = ondrel::test::runShellCommand(
                "timeout 60 " + ondrel::test::bin("solvane-say --model pocket-tts --models-dir " + models.string() +
                                                  " --text hello --out " + out.string()) + " 2>&1");
            EXPECT_EQ(said.status, 3) << said.output;
            EXPECT_NE(said.output.find(damaged.string()), std::string::npos) << said.output;
            EXPECT_FALSE(fs::exists(out));
        }
    }
}
