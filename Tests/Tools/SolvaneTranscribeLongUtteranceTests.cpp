// SenseVoice and Paraformer take at most 108 s / 30.7 s at once; solvane-transcribe gives the text of a whole
// 10-minute recording, in consecutive windows cut at quiet points, joined in order.
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/AudioWAV.hpp"
#include "Support/CommandRun.hpp"
#include "Support/SenseVoiceToneBundle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The words of a SenseVoice text (blank-separated) or the characters of a Paraformer one (three UTF-8 bytes
// each).
std::vector<std::string> words(const std::string& text, bool chinese) {
    std::vector<std::string> out;
    if (chinese) {
        for (std::size_t at = 0; at + 3 <= text.size(); at += 3) out.push_back(text.substr(at, 3));
        return out;
    }
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

TEST(SolvaneTranscribeLongUtterance, TenMinutesAreTranscribedWholeInOrder) {
    foundation::ScopedTemporaryDirectory dir("solvane-transcribe-long");
    // 10 minutes of tone words: 240 ms bursts, 180 ms apart.
    std::vector<int> tones;
    for (int i = 0; i < 1430; ++i) tones.push_back((i * 5 + i / 6) % ondrel::test::utteranceToneCount);
    const std::vector<float> speech = ondrel::test::utteranceToneSpeech({.tones = tones});
    ASSERT_GE(speech.size(), 600u * 16000u);
    const auto wav = solvane::AudioWAV::data(speech, 16000.0, false);
    const fs::path audio = dir.path() / "ten-minutes.wav";
    std::ofstream(audio, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                 static_cast<std::streamsize>(wav.size()));

    for (const std::string family : {"sensevoice", "paraformer"}) {
        SCOPED_TRACE(family);
        const bool chinese = family == "paraformer";
        const std::string models = (dir.path() / family).string();
        const auto made = ondrel::test::runShellCommand(std::string(ONDREL_BIN_DIR) + "/make-tone-bundle --family " +
                                                        family + " " + models + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
        const auto r = ondrel::test::runShellCommand(std::string(ONDREL_BIN_DIR) + "/solvane-transcribe --family " +
                                                     family + " --model-dir " + models + " " + audio.string() +
                                                     " 2>/dev/null");
        ASSERT_EQ(r.status, 0);
        const auto got = words(r.output.substr(0, r.output.find('\n')), chinese);
        const auto expected = words(chinese ? ondrel::test::paraformerToneText(tones)
                                            : ondrel::test::senseVoiceToneText(tones),
                                    chinese);
        EXPECT_LE(std::abs(static_cast<double>(got.size()) - static_cast<double>(expected.size())),
                  0.02 * static_cast<double>(expected.size()))
            << got.size() << " words of " << expected.size();
        // In order: the first and the last words are the recording's.
        ASSERT_GE(got.size(), 100u);
        EXPECT_EQ(std::vector(got.begin(), got.begin() + 50), std::vector(expected.begin(), expected.begin() + 50));
        EXPECT_EQ(std::vector(got.end() - 50, got.end()), std::vector(expected.end() - 50, expected.end()));
    }
}

} // namespace
