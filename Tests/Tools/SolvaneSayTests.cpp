// solvane-say as a user runs it on the Kokoro tone voice: the model table, usage errors, phoneme printing,
// and `make demo-say`'s script, whose WAV files are read back with libsndfile.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Support/CommandRun.hpp"
#include "Support/ZezedoVezToneVoice.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace {

using ondrel::test::runProgram;

namespace fs = std::filesystem;

// Turns phoneme text into Kokoro tone-alphabet ids with the boundary id 0 at both ends. Each
// grapheme cluster is looked up against every alphabet entry, so a cluster with no entry adds
// nothing, and an empty text gives {0, 0}. For example, "ab" becomes {0, id of a, id of b, 0} when
// both letters are in the alphabet.
std::vector<std::int32_t> idsOf(const std::string& phonemes) {
    std::vector<std::int32_t> ids{0};
    for (const std::string& c : foundation::text::graphemeClusters(phonemes)) {
        for (const auto& p : ondrel::test::kokoroToneAlphabet()) {
            if (p.character == c) ids.push_back(p.id);
        }
    }
    ids.push_back(0);
    return ids;
}

// The tones of a WAV file the demo wrote: 24 kHz mono 16-bit, each phoneme's tone in its span.
void expectSpoken(const fs::path& wav, const std::string& phonemes) {
    // libsndfile fills this struct on open; in read mode its format field must start at zero,
    // hence the value-initialisation.
    SF_INFO info{};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    // ASSERT returns from this void helper, so nothing is read when the demo wrote no file.
    ASSERT_NE(file, nullptr) << wav;
    EXPECT_EQ(info.samplerate, 24000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // A frame holds one sample per channel, and the file is checked to be mono, so the buffer
    // needs one float per frame.
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    // For 16-bit PCM, sf_readf_float scales samples into [-1, 1], which is why the peak can be
    // compared with 1.
    EXPECT_EQ(sf_readf_float(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    float peak = 0;
    for (const float s : samples)
        peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 1.0f, 1e-3f); // normalised
    const std::vector<std::int32_t> ids = idsOf(phonemes);
    // The frame count of each id places that phoneme's span in the audio. The tone heard in each
    // span must match the tone its id expects, so a dropped, added or reordered phoneme fails
    // here.
    EXPECT_EQ(ondrel::test::kokoroTonesHeard(samples, ondrel::test::kokoroToneFrames(ids), 1.0f),
              ondrel::test::kokoroTonesExpected(ids))
        << wav << ": " << phonemes;
}

// 2>&1 folds the script's standard error into the captured output, where the timing and vocoder
// lines are looked for.
TEST(SolvaneSay, DemoSayWritesAnEnglishAndAMandarinSentence) {
    foundation::ScopedTemporaryDirectory dir("demo-say");
    const auto demo = ondrel::test::runShellCommand(std::string(ONDREL_SOURCE_DIR) + "/scripts/demo-say " +
                                                    ONDREL_BINARY_DIR + " " + dir.path().string() + " 2>&1");
    ASSERT_EQ(demo.status, 0) << demo.output;
    EXPECT_NE(demo.output.find("real-time factor"), std::string::npos) << demo.output;
    EXPECT_NE(demo.output.find("  vocoder "), std::string::npos) << demo.output;

    // Points the phoneme printing at a cache under the temporary directory instead of the user's
    // own.
    const std::string env = "XDG_CACHE_HOME=" + (dir.path() / "cache").string() + " ";
    const auto english = ondrel::test::runShellCommand(env + ONDREL_BIN_DIR +
                                                       "/solvane-say --model kokoro --print-phonemes "
                                                       "\"Hello world, this is a tone voice.\"");
    ASSERT_EQ(english.status, 0);
    const auto mandarin = ondrel::test::runShellCommand(
        env + ONDREL_BIN_DIR +
        "/solvane-say --model kokoro --variant mandarin --print-phonemes 你好，我很好。");
    ASSERT_EQ(mandarin.status, 0);
    // Bopomofo carries its tone as a digit, and the full-width comma comes out as a plain ','.
    EXPECT_TRUE(mandarin.output.starts_with("ㄋㄧ2ㄏㄠ3,")) << mandarin.output;
    // The demo's WAVs must sound the phonemes the tool prints for the same sentences. Trimming
    // drops the newline after the printed line.
    expectSpoken(dir.path() / "english.wav", foundation::text::trimmingWhitespace(english.output));
    expectSpoken(dir.path() / "mandarin.wav", foundation::text::trimmingWhitespace(mandarin.output));
}

TEST(SolvaneSay, TheModelTableAndUsageErrors) {
    const auto list = runProgram("solvane-say --list-models");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.output.find("  kokoro "), std::string::npos);
    const auto help = runProgram("solvane-say --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("  kokoro "), std::string::npos);
    const auto kokoroHelp = runProgram("solvane-say --model kokoro --help");
    EXPECT_EQ(kokoroHelp.status, 0);
    EXPECT_NE(kokoroHelp.output.find("--compute-units P"), std::string::npos);
    // Each of these exits 2: no model, an unknown model, no --out, an unknown variant, speed 0, an
    // unknown compute unit, no text, and an unknown option.
    for (const char* bad :
         {"solvane-say hello", "solvane-say --model nope hello", "solvane-say --model kokoro hello",
          "solvane-say --model kokoro --variant klingon --out x.wav hi",
          "solvane-say --model kokoro --speed 0 --out x.wav hi",
          "solvane-say --model kokoro --compute-units tpu --out x.wav hi",
          "solvane-say --model kokoro --out x.wav", "solvane-say --model kokoro --loud --out x.wav hi"}) {
        EXPECT_EQ(runProgram(std::string(bad) + " 2>&1").status, 2) << bad;
    }
}

TEST(SolvaneSay, SpeaksPhonemesWithAChosenVoiceAndReportsFailures) {
    foundation::ScopedTemporaryDirectory dir("solvane-say");
    const std::string models = (dir.path() / "Models").string();
    ASSERT_EQ(runProgram("make-tone-bundle --family kokoro " + models).status, 0);
    // CI is set to empty for these runs.
    const std::string env = "XDG_CACHE_HOME=" + dir.path().string() + " CI= ";
    const std::string wav = (dir.path() / "ja.wav").string();
    const auto spoken = ondrel::test::runShellCommand(
        env + ONDREL_BIN_DIR + "/solvane-say --model kokoro --variant japanese --phonemes --models-dir " +
        models + " --compute-units cpu-only --speed 2 --out " + wav + " ab 2>&1");
    ASSERT_EQ(spoken.status, 0) << spoken.output;
    // With --phonemes the argument is taken as phoneme text, and it is echoed back.
    EXPECT_NE(spoken.output.find("phonemes: ab\n"), std::string::npos) << spoken.output;
    EXPECT_TRUE(fs::exists(wav));
    // Phoneme text is spoken whole: past 510 characters it is refused input, and the earlier WAV stays.
    const auto before = fs::file_size(wav);
    const auto tooLong = ondrel::test::runShellCommand(
        env + ONDREL_BIN_DIR + "/solvane-say --model kokoro --variant japanese --phonemes --models-dir " + models +
        " --compute-units cpu-only --out " + wav + " " + std::string(511, 'a') + " 2>&1");
    // Refused input exits 4. The unchanged file size shows nothing was written over the earlier
    // WAV.
    EXPECT_EQ(tooLong.status, 4) << tooLong.output;
    EXPECT_NE(tooLong.output.find("511 characters (max 510)"), std::string::npos) << tooLong.output;
    EXPECT_EQ(fs::file_size(wav), before);
    // Japanese text has no front end: a bad invocation (it takes phoneme text); a voice that is nowhere fails
    // to fetch.
    EXPECT_EQ(runProgram("solvane-say --model kokoro --variant japanese --models-dir " + models + " --out " +
                         wav + " konnichiwa 2>&1")
                  .status,
              2);
    // The registry is pointed at a local address, so the missing voice cannot be fetched and the
    // run must fail with status 3.
    const auto offline =
        ondrel::test::runShellCommand(env + "REGISTRY_URL=http://127.0.0.1:9 " + ONDREL_BIN_DIR +
                                      "/solvane-say --model kokoro --phonemes --models-dir " + models +
                                      " --voice nobody --out " + wav + " ab 2>&1");
    EXPECT_EQ(offline.status, 3) << offline.output; // the named folder lacks the voice and is read only
    EXPECT_NE(offline.output.find("nobody.bin: missing"), std::string::npos) << offline.output;
    EXPECT_EQ(offline.output.find("--download"), std::string::npos) << offline.output; // no such option here
}

} // namespace
