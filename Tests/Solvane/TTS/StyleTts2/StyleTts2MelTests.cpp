// The reference mel: frame counts, silence, short inputs, the window, the filter bank and one frame's spectrum
// against a direct double-precision transform.
#include "Solvane/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace solvane {
namespace {

const StyleTTS2MelExtractor& extractor() {
    static const StyleTTS2MelExtractor instance;
    return instance;
}

TEST(StyleTts2Mel, FrameCountsAndSilence) {
    const float silence = (std::log(0.00001f) + 4.0f) / 4.0f;
    const auto empty = extractor().compute({});
    ASSERT_EQ(empty.frames, 1);
    ASSERT_EQ(empty.mel.size(), 80u);
    for (float v : empty.mel)
        EXPECT_NEAR(v, -1.8782f, 1e-4);
    EXPECT_FLOAT_EQ(empty.mel[0], silence);

    struct Row {
        std::size_t samples;
        int frames;
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (const Row row : {Row{24000, 81}, Row{1, 1}, Row{299, 1}, Row{300, 2}, Row{1023, 4}, Row{1500, 6}}) {
        std::vector<float> audio(row.samples);
        for (float& s : audio)
            s = dist(rng);
        const auto out = extractor().compute(audio);
        EXPECT_EQ(out.frames, row.frames) << row.samples;
        EXPECT_EQ(out.mel.size(), 80u * static_cast<std::size_t>(row.frames)) << row.samples;
        for (float v : out.mel)
            ASSERT_TRUE(std::isfinite(v)) << row.samples;
    }

    // One sample pads to 2,049 copies of itself: a constant frame puts its energy in the lowest bands only.
    const float one = 0.25f;
    const auto single = extractor().compute(std::span(&one, 1));
    EXPECT_GT(single.mel[0], silence + 1.0f);
    EXPECT_NEAR(single.mel[79], silence, 1e-3);
}

TEST(StyleTts2Mel, WindowAndFilterBank) {
    const auto& window = extractor().window();
    ASSERT_EQ(window.size(), 2048u);
    EXPECT_EQ(window[423], 0.0f);
    EXPECT_EQ(window[424], 0.0f);
    EXPECT_NEAR(window[1024], 1.0f, 1e-6);
    EXPECT_EQ(window[1623], 0.5f * (1.0f - std::cos(6.283185f * 1199.0f / 1200.0f)));
    EXPECT_GT(window[1623], 0.0f);
    EXPECT_EQ(window[1624], 0.0f);

    // Band m's triangle spans the mel points m and m + 2 of 82 between 0 and 8,000 Hz; bin k lies at 7.8125 k Hz.
    const auto& bank = extractor().melFilterbankFlat();
    ASSERT_EQ(bank.size(), 80u * 1025u);
    const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    for (int m = 0; m < 80; ++m) {
        const double left = hz(m / 81.0 * mel(8000.0));
        const double right = hz((m + 2) / 81.0 * mel(8000.0));
        bool any = false;
        for (int k = 0; k < 1025; ++k) {
            const float w = bank[m * 1025 + k];
            ASSERT_GE(w, 0.0f);
            ASSERT_LE(w, 1.0f);
            if (w > 0) {
                any = true;
                EXPECT_GE(k * 7.8125, left - 1e-2) << m << " " << k;
                EXPECT_LE(k * 7.8125, right + 1e-2) << m << " " << k;
            }
        }
        EXPECT_TRUE(any) << m;
    }
    // Band 79 falls to zero at its right edge, the last bin (8,000 Hz); the bin before still carries weight.
    EXPECT_GT(bank[79 * 1025 + 1023], 0.0f);
    EXPECT_NEAR(bank[79 * 1025 + 1024], 0.0f, 1e-3);
}

TEST(StyleTts2Mel, SpectrumMatchesDirectTransform) {
    // Frame 3 of a two-tone signal, recomputed with a naive double DFT and the extractor's own bank.
    std::vector<float> audio(4000);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.3f * std::sin(0.05f * i) + 0.1f * std::sin(0.9f * i + 0.2f);
    const auto out = extractor().compute(audio);
    const int frames = out.frames;
    ASSERT_EQ(frames, 4000 / 300 + 1);

    const int j = 3;
    std::vector<double> padded(2048);
    for (int i = 0; i < 2048; ++i) {
        long idx = j * 300 + i - 1024; // index into the audio before padding
        if (idx < 0)
            idx = -idx;
        padded[i] = audio[static_cast<std::size_t>(idx)] * extractor().window()[i];
    }
    std::vector<double> power(1025);
    for (int k = 0; k < 1025; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < 2048; ++n) {
            const double angle = -2.0 * std::numbers::pi * k * n / 2048.0;
            re += padded[n] * std::cos(angle);
            im += padded[n] * std::sin(angle);
        }
        power[k] = re * re + im * im;
    }
    const auto& bank = extractor().melFilterbankFlat();
    for (int m = 0; m < 80; ++m) {
        double energy = 0;
        for (int k = 0; k < 1025; ++k)
            energy += bank[m * 1025 + k] * power[k];
        const double got = std::exp(out.mel[static_cast<std::size_t>(m) * frames + j] * 4.0 - 4.0) - 0.00001;
        EXPECT_NEAR(got, energy, 1e-4 * energy + 1e-6) << m;
    }
}

TEST(StyleTts2Mel, RejectsSizesWithoutATransform) {
    const int bad[][3] = {{2047, 1200, 300}, {0, 0, 300}, {2048, 2049, 300}, {2048, 1200, 0}};
    for (const auto& row : bad)
        EXPECT_THROW(StyleTTS2MelExtractor(row[0], row[1], row[2], 80, 16000, -4, 4, 1e-5f), StyleTTS2Error)
            << row[0] << " " << row[1] << " " << row[2];
}

} // namespace
} // namespace solvane
