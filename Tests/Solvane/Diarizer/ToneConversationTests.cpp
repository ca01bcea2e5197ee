// The tone conversation that diarization tests run on: its audio must say exactly what its reference says.
#include "Support/CommandRun.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/ToneConversation.hpp"
#include "Support/ToneSpeakers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

namespace ts = ondrel::test::tonespeakers;

namespace {

// Amplitude of the tone at `hz` in samples [from, from + n) (Goertzel).
double toneAmplitude(const std::vector<float>& samples, std::size_t from, std::size_t n, double hz) {
    const double w = 2.0 * std::numbers::pi * hz / ts::kSampleRate;
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = samples[from + i] + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2.0 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2)) /
           static_cast<double>(n);
}

} // namespace

TEST(ToneConversation, AudioMatchesItsReference) {
    const auto c = ondrel::test::makeToneConversation(60.0, 3);
    ASSERT_EQ(c.samples.size(), 60u * 16000u);
    ASSERT_FALSE(c.segments.empty());

    // Every 80 ms frame clear of a boundary (a whole number of periods of all three tones): a speaker's tone
    // is present exactly when the reference says so.
    constexpr double kFrame = 0.08;
    constexpr std::size_t kFrameSamples = 1280;
    int overlapFrames = 0;
    for (std::size_t f = 0; f < 750; ++f) {
        const double t0 = static_cast<double>(f) * kFrame, t1 = t0 + kFrame;
        bool nearBoundary = false;
        std::array<bool, 3> active{};
        for (const auto& s : c.segments) {
            for (const double b : {s.start, s.end})
                if (b > t0 - 0.01 && b < t1 + 0.01) nearBoundary = true;
            const auto k = std::find(ts::kNames.begin(), ts::kNames.end(), s.speaker) - ts::kNames.begin();
            ASSERT_LT(k, 3) << s.speaker;
            if (s.start <= t0 && t1 <= s.end) active[static_cast<std::size_t>(k)] = true;
        }
        if (nearBoundary) continue;
        overlapFrames += std::count(active.begin(), active.end(), true) == 2;
        ASSERT_LE(std::count(active.begin(), active.end(), true), 2) << "at " << t0;
        for (std::size_t k = 0; k < 3; ++k) {
            const double a =
                toneAmplitude(c.samples, f * kFrameSamples, kFrameSamples, ts::kFrequenciesHz[k]);
            EXPECT_NEAR(a, active[k] ? ts::kAmplitude : 0.0, 0.005) << ts::kNames[k] << " at " << t0;
        }
    }
    EXPECT_GE(overlapFrames, 10); // a few overlaps of 0.5 to 1.5 s

    // Turns of 2 to 8 s (the last may be cut short), and exactly one stretch of 4 s without speech.
    int longSilences = 0;
    double speechUntil = c.segments.front().end;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
        const auto& s = c.segments[i];
        EXPECT_LE(s.end - s.start, 8.0 + 1e-9);
        if (i + 1 < c.segments.size()) {
            EXPECT_GE(s.end - s.start, 2.0 - 1e-9);
        }
        if (i > 0 && s.start - speechUntil >= 3.99) ++longSilences;
        speechUntil = std::max(speechUntil, s.end);
    }
    EXPECT_EQ(longSilences, 1);

    const auto again = ondrel::test::makeToneConversation(60.0, 3);
    EXPECT_EQ(again.segments, c.segments);
    EXPECT_NE(ondrel::test::makeToneConversation(60.0, 4).segments, c.segments);
    EXPECT_THROW(ondrel::test::makeToneConversation(1.0), std::invalid_argument);
}

// make-tone-bundle writes the recording a minute at a time (a day of it would not fit in memory): the files
// are byte for byte those of the recording made whole, across the block bounds and a turn that spans one.
TEST(ToneConversation, WrittenInBlocksIsTheWholeRecording) {
    foundation::ScopedTemporaryDirectory dir("tone-conversation");
    ondrel::test::writeToneConversation(dir.path() / "whole", ondrel::test::makeToneConversation(130.0, 5));
    ondrel::test::writeToneConversation(dir.path() / "blocks", 130.0, 5);
    const auto read = [](const std::filesystem::path& file) {
        return ondrel::test::contents(file);
    };
    for (const char* name : {"conversation.wav", "conversation.rttm"}) {
        SCOPED_TRACE(name);
        const std::string whole = read(dir.path() / "whole" / name);
        EXPECT_GT(whole.size(), 100u);
        EXPECT_TRUE(whole == read(dir.path() / "blocks" / name));
    }
}
