// Every command that reads audio refuses the same bad files the same way, through the commands' one reader:
// exit status 4, a message naming the file and the time of the first bad sample, nothing on standard output.
// Each command runs on its tone bundle, so a refusal is the reader's and not a model failing.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/CommandRun.hpp"
#include "Support/FixtureFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

namespace {

namespace fs = std::filesystem;
using ondrel::test::runShellCommand;

using ondrel::test::bin;

void writeFloatWav(const fs::path& path, const std::vector<float>& samples, int rate = 16000) {
    ondrel::test::writeAudioFile(path, samples, 1, rate, ondrel::test::AudioFileKind::wavFloat);
}

class CommandsAudioInput : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<foundation::ScopedTemporaryDirectory>("commands-audio-input");
        const fs::path d = dir_->path();
        for (const std::string& made : {
                 "make-tone-bundle --family tdt " + (d / "tdt/parakeet-tdt-0.6b-v3").string(),
                 "make-tone-bundle --family cohere " + (d / "cohere").string(),
                 "make-tone-bundle --family sensevoice " + (d / "sensevoice").string(),
                 "make-tone-bundle --family paraformer " + (d / "paraformer").string(),
                 "make-tone-bundle --family ctc " + (d / "ctc").string(),
                 "make-tone-bundle --family vad " + (d / "vad").string(),
                 "make-tone-bundle --family diarizer " + (d / "diarizer").string(),
                 "make-tone-bundle --family eou " + (d / "eou").string(),
                 "make-tone-bundle --family pocket-tts " + (d / "pocket").string(),
                 "make-tone-bundle --family styletts2 " + (d / "cache/solvane/Models").string(),
             }) {
            const auto r = runShellCommand(bin(made) + " 2>&1");
            ASSERT_EQ(r.status, 0) << made << "\n" << r.output;
        }
        // 20 s of tone with 100 NaN samples at 5 s, and a file of no samples.
        std::vector<float> tone = ondrel::test::sine(440.0, 16000.0, 320000, 0.3);
        std::fill(tone.begin() + 80000, tone.begin() + 80100, std::numeric_limits<float>::quiet_NaN());
        writeFloatWav(d / "nan-at-5s.wav", tone);
        writeFloatWav(d / "empty.wav", {});
        writeFloatWav(d / "ten-samples.wav", std::vector<float>(10, 0.1f));
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static fs::path path(const std::string& name) { return dir_->path() / name; }
    static std::unique_ptr<foundation::ScopedTemporaryDirectory> dir_;
};

std::unique_ptr<foundation::ScopedTemporaryDirectory> CommandsAudioInput::dir_;

// Runs `command` with the audio file last (or where "{}" stands); standard output and error apart.
struct SplitOutcome {
    int status;
    std::string out, err;
};
SplitOutcome runWith(std::string command, const fs::path& audio) {
    const auto at = command.find("{}");
    if (at == std::string::npos)
        command += " " + audio.string();
    else
        command.replace(at, 2, audio.string());
    // Leading NAME=value words are the command's environment.
    std::string environment = "CI=true ";
    for (std::size_t space; (space = command.find(' ')) != std::string::npos &&
                            command.substr(0, space).find('=') != std::string::npos;) {
        environment += command.substr(0, space + 1);
        command.erase(0, space + 1);
    }
    const fs::path err = audio.parent_path() / "stderr.txt";
    const auto r = runShellCommand(environment + bin(command) + " 2>" + err.string());
    return {r.status, r.output, ondrel::test::contents(err)};
}

TEST_F(CommandsAudioInput, EveryCommandRefusesNonFiniteAndEmptyAudioTheSameWay) {
    const std::string d = dir_->path().string();
    const std::string commands[] = {
        "solvane-transcribe --model-dir " + d + "/tdt",
        "solvane-transcribe --family cohere --model-dir " + d + "/cohere",
        "solvane-transcribe --family sensevoice --model-dir " + d + "/sensevoice",
        "solvane-transcribe --family paraformer --model-dir " + d + "/paraformer",
        "solvane-ctc " + d + "/ctc",
        "solvane-vad --model-dir " + d + "/vad",
        "solvane-vad --stream --model-dir " + d + "/vad",
        "solvane-diarize --method streaming --model-dir " + d + "/diarizer",
        "solvane-diarize --method streaming --model-dir " + d + "/diarizer --rttm",
        "solvane-stream --variant parakeet-eou-160ms --model-dir " + d + "/eou",
        "solvane-stream --sliding-window --model-dir " + d + "/tdt",
        "solvane-say --model pocket-tts --models-dir " + d + "/pocket --out " + d + "/voice.bin --clone {}",
        "XDG_CACHE_HOME=" + d + "/cache solvane-say --model styletts2 --models-dir " + d +
            "/cache/solvane/Models --cpu-only --text hello --out " + d + "/say.wav --ref {}",
        "engine-session",
    };
    struct File {
        std::string name;
        std::string reason;
    };
    const File files[] = {{"nan-at-5s.wav", "a sample that is not a finite number at 5.000 s"},
                          {"empty.wav", "the file holds no audio samples"}};
    for (const std::string& command : commands) {
        for (const File& file : files) {
            SCOPED_TRACE(command + " " + file.name);
            const SplitOutcome r = runWith(command, path(file.name));
            EXPECT_EQ(r.status, 4) << r.err;
            EXPECT_NE(r.err.find(path(file.name).string() + ": " + file.reason), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_FALSE(fs::exists(path("voice.bin")));
    EXPECT_FALSE(fs::exists(path("say.wav")));
}

// A clip shorter than the model takes is refused input too, not a failed run.
TEST_F(CommandsAudioInput, AClipTooShortToTranscribeIsRefusedInput) {
    const SplitOutcome r = runWith("solvane-transcribe --model-dir " + dir_->path().string() + "/tdt", path("ten-samples.wav"));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find(path("ten-samples.wav").string() + ": Invalid audio data provided"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(CommandsAudioInput, TheReaderNamesTheFirstBadSampleOfEachKind) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Row {
        std::string name;
        std::vector<float> samples;
        int rate;
        std::string reason;
    };
    std::vector<float> onePercentNan = ondrel::test::sine(300.0, 16000.0, 16000, 0.3);
    for (std::size_t i = 50; i < onePercentNan.size(); i += 100) onePercentNan[i] = nan;
    std::vector<float> loudAt2s(48000, 0.1f);
    loudAt2s[32000] = 1000.5f;
    std::vector<float> stereoLate(2 * 8000, 0.1f); // 1 s at 8 kHz, the right channel bad from 0.5 s
    stereoLate[2 * 4000 + 1] = -inf;
    const Row rows[] = {
        {"nan-only.wav", std::vector<float>(16000, nan), 16000, "a sample that is not a finite number at 0.000 s"},
        {"plus-inf.wav", std::vector<float>(16000, inf), 16000, "a sample that is not a finite number at 0.000 s"},
        {"minus-inf.wav", std::vector<float>(16000, -inf), 16000, "a sample that is not a finite number at 0.000 s"},
        {"huge.wav", std::vector<float>(16000, 3e38f), 16000, "a sample of magnitude 3e+38 (above 1000) at 0.000 s"},
        {"minus-huge.wav", std::vector<float>(16000, -3e38f), 16000,
         "a sample of magnitude -3e+38 (above 1000) at 0.000 s"},
        {"one-percent-nan.wav", onePercentNan, 16000, "a sample that is not a finite number at 0.003 s"},
        {"loud-at-2s.wav", loudAt2s, 24000, "a sample of magnitude 1000.5 (above 1000) at 1.333 s"},
        {"stereo.wav", stereoLate, 8000, "a sample that is not a finite number at 0.500 s"},
        // A rate that would turn a few samples into hours at the commands' rates.
        {"one-hertz.wav", std::vector<float>(16, 0.1f), 1, "a sample rate of 1 Hz (below 1000 Hz)"},
    };
    const std::string vad = "solvane-vad --model-dir " + dir_->path().string() + "/vad";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = path(row.name);
        ondrel::test::writeAudioFile(file, row.samples, row.name == "stereo.wav" ? 2 : 1, row.rate,
                                     ondrel::test::AudioFileKind::wavFloat);
        const SplitOutcome r = runWith(vad, file);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(r.err, "solvane-vad: " + file.string() + ": " + row.reason + "\n");
        EXPECT_EQ(r.out, "");
    }
    // A rate no audio is recorded at, which would size the reader's blocks (a 32 KB file declaring 2^31 - 1
    // Hz once took 8 GB), and paths that cannot be followed: refused input, said in words.
    const auto withRate = [&](const std::string& name, std::uint32_t rate, std::size_t samples = 8000) {
        const fs::path file = path(name);
        writeFloatWav(file, ondrel::test::sine(300.0, 16000.0, samples, 0.3));
        std::fstream header(file, std::ios::in | std::ios::out | std::ios::binary);
        header.seekp(24); // the fmt chunk's sample rate, little-endian, then the byte rate
        for (const std::uint32_t value : {rate, rate * 4u})
            for (int b = 0; b < 4; ++b)
                header.put(static_cast<char>((value >> (8 * b)) & 0xff));
        return file;
    };
    fs::create_symlink("loop-b.wav", path("loop-a.wav"));
    fs::create_symlink("loop-a.wav", path("loop-b.wav"));
    const std::string tooLong = dir_->path().string() + "/" + std::string(PATH_MAX, 'x') + ".wav";
    const std::pair<fs::path, std::string> refused[] = {
        {withRate("2147483647-hertz.wav", 2147483647u), "a sample rate of 2147483647 Hz (above 768000 Hz)"},
        {withRate("200-megahertz.wav", 200000000u), "a sample rate of 200000000 Hz (above 768000 Hz)"},
        {path("loop-a.wav"), "cannot be read: Too many levels of symbolic links"},
        {tooLong, "cannot be read: File name too long"},
    };
    for (const auto& [file, reason] : refused) {
        const SplitOutcome r = runWith(vad, file);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(r.err, "solvane-vad: " + file.string() + ": " + reason + "\n");
    }
    EXPECT_EQ(runWith(vad, withRate("768-kilohertz.wav", 768000u, 768000)).status, 0);

    // A file that is no audio, and a folder, are refused with the same status.
    std::ofstream(path("text.wav")) << "not audio";
    for (const fs::path& file : {path("text.wav"), dir_->path()}) {
        const SplitOutcome r = runWith(vad, file);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find(file.string() + ": "), std::string::npos) << r.err;
    }
    // Audio at full scale and quiet is accepted.
    std::vector<float> fine = ondrel::test::sine(300.0, 16000.0, 16000, 1.0);
    fine[100] = -1000.0f;
    writeFloatWav(path("fine.wav"), fine);
    EXPECT_EQ(runWith(vad, path("fine.wav")).status, 0);
}

// A compressed file whose decoder ends before the length the file declares is refused, not read in part, with
// one line of the program's own (an MP3's header found past tags, padding or junk as well).
TEST_F(CommandsAudioInput, ACompressedFileThatDecodesShortIsRefused) {
    using ondrel::test::AudioDamage;
    using ondrel::test::AudioFileKind;
    struct Row {
        std::string name;
        AudioFileKind kind;
        AudioDamage damage;
        std::string before; // bytes put before the damaged file
    };
    const std::string padding = ondrel::test::id3Tag(200) + std::string(512, '\0');
    const Row rows[] = {{"garbled.ogg", AudioFileKind::oggVorbis, AudioDamage::garbled, ""},
                        {"cut.mp3", AudioFileKind::mp3, AudioDamage::cut, ""},
                        {"padded-cut.mp3", AudioFileKind::mp3, AudioDamage::cut, padding},
                        {"junk-cut.mp3", AudioFileKind::mp3, AudioDamage::cut, std::string(300, 'x')}};
    const std::string vad = "solvane-vad --model-dir " + dir_->path().string() + "/vad";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = path(row.name);
        ondrel::test::writeAudioFile(file, ondrel::test::toneOverNoise(16000, 64000), 1, 16000, row.kind);
        ondrel::test::damageAudioFile(file, row.damage);
        ondrel::test::writeFixtureFile(file, row.before + ondrel::test::fileBytes(file));
        const SplitOutcome r = runWith(vad, file);
        EXPECT_EQ(r.status, 4) << r.err;
        const std::string refusal = "solvane-vad: " + file.string() + ": cannot read audio: Cannot read audio file " +
                                    file.string() + ": decoded ";
        EXPECT_EQ(r.err.find(refusal), 0u) << r.err;
        EXPECT_NE(r.err.find(" of the 4.00 s it declares\n"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// MP3 files joined end to end are read whole, without a word from the decoder.
TEST_F(CommandsAudioInput, JoinedMp3sAreReadWhole) {
    const fs::path part = path("part.mp3");
    ondrel::test::writeAudioFile(part, ondrel::test::toneOverNoise(16000, 32000), 1, 16000,
                                 ondrel::test::AudioFileKind::mp3);
    const std::string bytes = ondrel::test::fileBytes(part);
    ondrel::test::writeFixtureFile(path("three.mp3"), bytes + bytes + bytes);
    const SplitOutcome r = runWith("solvane-transcribe --json --model-dir " + dir_->path().string() + "/tdt",
                                   path("three.mp3"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto at = r.out.find("\"duration\":");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Three parts of 2 s, the second and third each with a header frame and the encoder's delay and padding
    // (under 3,456 samples).
    const double duration = std::stod(r.out.substr(at + 11));
    EXPECT_GE(duration, 6.0) << r.out;
    EXPECT_LE(duration, 6.0 + 2 * 3456 / 16000.0) << r.out;
}

} // namespace
