// solvane-say --model styletts2 as a user runs it on the toy StyleTTS2 bundle and a reference recording.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Support/CommandRun.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using ondrel::test::runProgram;

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the
// size check in the test then rejects.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies four bytes at the given offset in host byte order, with no bounds check. Callers first
// make sure the buffer holds at least 44 bytes.
std::uint32_t word32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The toy audio's length for a phoneme string: (id mod 3) + 1 frames per id, 300 samples a frame, less 50.
std::size_t predictedSamples(const std::string& phonemes) {
    // Example: ids whose (id mod 3) + 1 add up to 10 frames give 10 × 300 − 50 = 2,950 samples.
    std::size_t frames = 0;
    for (std::int32_t id : solvane::StyleTTS2TextCleaner::encode(phonemes, true))
        frames += id % 3 + 1;
    return frames * 300 - 50;
}

TEST(SolvaneSayStyleTts2, SpeaksTextAndPhonemesOnTheToyBundle) {
    foundation::ScopedTemporaryDirectory dir("solvane-say-styletts2");
    // The models folder is also the package's default one, where the G2P model and the lexicon are read.
    const fs::path models = dir.path() / "cache" / "solvane" / "Models";
    const auto made = runProgram("make-tone-bundle --family styletts2 " + models.string());
    ASSERT_EQ(made.status, 0) << made.output;

    // A 0.2-second sine at 24 kHz (4,800 samples, peak 0.3) serves as the reference recording for
    // the style.
    std::vector<float> samples(4800);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.02f * float(i));
    const auto wav = solvane::AudioWAV::data(samples, 24000.0, false);
    const fs::path reference = dir.path() / "reference.wav";
    std::ofstream(reference, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));

    // XDG_CACHE_HOME is pointed at the temporary cache, so the tool's default folder is the bundle
    // built above. The trailing space lets each row's options be appended directly.
    const std::string say = "XDG_CACHE_HOME=" + (dir.path() / "cache").string() + " CI=true " +
                            ONDREL_BIN_DIR + "/solvane-say --model styletts2 --ref " + reference.string() +
                            " --models-dir " + models.string() + " --cpu-only ";
    struct Row {
        std::string input;
        std::string phonemes;
    };
    // The --text row must go through G2P to the phonemes given. The --ipa row is spoken as given.
    // The expected length comes from these phonemes, not from the input text.
    const Row rows[] = {{"--text 'hello, world'", "həloʊ , wɜɹld"}, {"--ipa 'wɜɹld həloʊ'", "wɜɹld həloʊ"}};
    for (const Row& row : rows) {
        const fs::path out = dir.path() / "out.wav";
        const auto said = ondrel::test::runShellCommand(say + row.input + " --out " + out.string() + " 2>&1");
        ASSERT_EQ(said.status, 0) << said.output;
        const std::string bytes = read(out);
        ASSERT_GE(bytes.size(), 44u);
        // Offset 24 of a 44-byte canonical header holds the sample rate. Each data byte pair after
        // the header is one 16-bit sample.
        EXPECT_EQ(word32(bytes, 24), 24000u);
        EXPECT_EQ((bytes.size() - 44) / 2, predictedSamples(row.phonemes)) << row.input;
    }

    EXPECT_NE(runProgram("solvane-say --list-models").output.find("  styletts2 "), std::string::npos);
    // Giving both --text and --ipa is a usage error, so the status is 2 and the message names the
    // two options.
    const auto both = ondrel::test::runShellCommand(say + "--text a --ipa b --out x.wav 2>&1");
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.output.find("give one of --text and --ipa"), std::string::npos) << both.output;
}

} // namespace
