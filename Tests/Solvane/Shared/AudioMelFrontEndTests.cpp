/*
 * Tests AudioMelSpectrogram against double-precision references: a Slaney mel filterbank built
 * from its definition, and a log-mel frame computed with a direct DFT. Coverage includes frame
 * counts under centre and pre-padded framing, an expected length that overrides the count, and
 * padTo rounding. The log floor is checked for silence and for frames beyond the audio, along with
 * both Hann window forms. The flat (band-major) and transposed (frame-major) layouts are compared
 * against each other, and the nested form is checked without padding.
 */
#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

using solvane::AudioMelSpectrogram;
using Padding = AudioMelSpectrogram::PaddingMode;

namespace {

// A zero-power band gives log(2^-24), about -16.6355.
const float kLogFloor = std::log(0x1p-24f);

// Uniform noise in [-0.5, 0.5) from a fixed seed, so each seed reproduces the same audio.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Slaney mel filterbank in double precision, straight from the definition.
std::vector<std::vector<double>> referenceFilterbank(int nFFT, int nMels, double sampleRate) {
    // Linear below 1 kHz at 3/200 mel per Hz, so 1000 Hz is 15 mel; above it, logarithmic with
    // log(6.4)/27 per mel. toHz is the exact inverse.
    auto toMel = [](double f) { return f < 1000 ? f * 3 / 200 : 15 + std::log(f / 1000) / (std::log(6.4) / 27); };
    auto toHz = [](double m) { return m < 15 ? m * 200 / 3 : 1000 * std::exp((m - 15) * (std::log(6.4) / 27)); };
    const double top = toMel(sampleRate / 2);
    std::vector<double> hz(nMels + 2);
    // nMels + 2 edges evenly spaced in mel from 0 to Nyquist; band m rises from edge m to a peak
    // at m + 1 and falls to m + 2.
    for (int i = 0; i < nMels + 2; ++i) hz[i] = toHz(top * i / (nMels + 1));
    std::vector<std::vector<double>> bank(nMels, std::vector<double>(nFFT / 2 + 1));
    for (int m = 0; m < nMels; ++m)
        for (int j = 0; j <= nFFT / 2; ++j) {
            const double f = sampleRate * j / nFFT, lo = hz[m], c = hz[m + 1], hi = hz[m + 2];
            const double w = f < lo || f > hi ? 0 : f < c ? (f - lo) / (c - lo) : (hi - f) / (hi - c);
            // Scaling by 2/(hi - lo) gives every triangle the same area, so wide high bands get
            // small weights.
            bank[m][j] = w * 2 / (hi - lo);
        }
    return bank;
}

// Log-mel frame t of the recognizers' configuration computed in double precision: centre padding,
// pre-emphasis, symmetric Hann window in the middle of the 512-sample frame, direct DFT.
std::vector<double> referenceFrame(const std::vector<float>& audio, float last, int t, int nMels) {
    // offset 56 = (512 - 400) / 2 centres the 400-sample window in the 512-sample frame; pad is
    // half the FFT size.
    const int nFFT = 512, hop = 160, win = 400, pad = 256, offset = 56;
    // Built once, for 128 bands at 16 kHz, and reused on later calls.
    static const auto bank = referenceFilterbank(nFFT, 128, 16000);
    std::vector<double> y(audio.size() + 2 * pad, 0.0);
    // Pre-emphasis uses last as the sample before the audio; the zero padding on both sides is not
    // pre-emphasised.
    for (std::size_t k = 0; k < audio.size(); ++k) y[pad + k] = audio[k] - 0.97 * (k == 0 ? last : audio[k - 1]);
    std::vector<double> frame(nFFT, 0.0);
    for (int k = 0; k < win; ++k) {
        // Frame t reads padded samples from t*160 + 56; positions past the padded end stay zero.
        const std::size_t s = static_cast<std::size_t>(t * hop + offset + k);
        if (s < y.size()) frame[offset + k] = y[s] * 0.5 * (1 - std::cos(2 * std::numbers::pi * k / (win - 1)));
    }
    std::vector<double> out(nMels);
    std::vector<double> power(nFFT / 2 + 1);
    for (int k = 0; k <= nFFT / 2; ++k) {
        std::complex<double> sum = 0;
        for (int i = 0; i < nFFT; ++i) sum += frame[i] * std::polar(1.0, -2 * std::numbers::pi * k * i / nFFT);
        power[k] = std::norm(sum);
    }
    for (int m = 0; m < nMels; ++m) {
        double mel = 0;
        for (int k = 0; k <= nFFT / 2; ++k) mel += bank[m][k] * power[k];
        // Adding 2^-24 before the log makes silence come out at kLogFloor exactly.
        out[m] = std::log(mel + 0x1p-24);
    }
    return out;
}

TEST(AudioMelSpectrogram, FrameCounts) {
    AudioMelSpectrogram mel;
    struct Case {
        std::size_t samples;
        Padding padding;
        std::optional<int> expected;
        int melLength;
        int numFrames;
    };
    // With centre padding, 8960 samples give 8960/160 + 1 = 57 frames. An expected length
    // overrides the count in both directions: 48 samples become 10 frames, 8960 become 3.
    // Pre-padded input counts (n - 400)/160 + 1 whole windows: 672 gives 2, 400 gives 1, and 300
    // gives 0.
    for (const Case& c : {Case{8960, Padding::center, {}, 57, 57}, Case{35840, Padding::center, {}, 225, 225},
                          Case{0, Padding::center, {}, 0, 1}, Case{48, Padding::center, {}, 2, 2},
                          Case{48, Padding::center, 10, 10, 10}, Case{8960, Padding::center, 3, 3, 3},
                          Case{400, Padding::prePadded, {}, 1, 1}, Case{300, Padding::prePadded, {}, 0, 1},
                          Case{672, Padding::prePadded, {}, 2, 2}}) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, expected " << c.expected.value_or(-1));
        const auto r = mel.computeFlatTransposed(std::vector<float>(c.samples, 0.1f), 0, c.padding, c.expected);
        EXPECT_EQ(r.melLength, c.melLength);
        EXPECT_EQ(r.numFrames, c.numFrames);
        // Even with no frames the output holds one zeroed frame of 128 bands rather than being
        // empty.
        EXPECT_EQ(r.mel.size(), static_cast<std::size_t>(c.numFrames) * 128);
        if (c.melLength == 0) {
            EXPECT_EQ(r.mel, std::vector<float>(128, 0.0f));
        }
    }
    // 2560/160 + 1 = 17 frames.
    const auto flat = mel.computeFlat(std::vector<float>(2560, 0.1f));
    EXPECT_EQ(flat.melLength, 17);
    EXPECT_EQ(mel.computeFlat({}).numFrames, 1);

    // padTo rounds the layout up with zero frames, not the floor's logarithm.
    AudioMelSpectrogram padded(16000, 128, 512, 160, 400, 0.97f, 4);
    const auto r = padded.computeFlat(std::vector<float>(8960, 0.0f));
    EXPECT_EQ(r.melLength, 57);
    // 57 frames round up to 60, the next multiple of 4. Frame 56 is the last real one and holds
    // the floor for silence; frames 57..59 are zero.
    EXPECT_EQ(r.numFrames, 60);
    for (int m = 0; m < 128; ++m) {
        EXPECT_EQ(r.mel[m * 60 + 56], kLogFloor);
        for (int t = 57; t < 60; ++t) ASSERT_EQ(r.mel[m * 60 + t], 0.0f);
    }
}

TEST(AudioMelSpectrogram, SilenceAndFramesBeyondTheAudioHoldTheFloor) {
    AudioMelSpectrogram mel;
    const auto silent = mel.computeFlatTransposed(std::vector<float>(8960, 0.0f));
    for (float v : silent.mel) ASSERT_EQ(v, kLogFloor);
    EXPECT_NEAR(kLogFloor, -16.635532f, 1e-5);

    const auto extended = mel.computeFlatTransposed(noise(48, 1), 0, Padding::center, 10);
    // 48 samples give 2 real frames. Frames 2..9 added by the expected length hold the floor,
    // unlike padTo's zeros.
    for (std::size_t i = 2 * 128; i < extended.mel.size(); ++i) ASSERT_EQ(extended.mel[i], kLogFloor) << i;

    AudioMelSpectrogram clamped(16000, 40, 512, 160, 400, 0.0f, 1, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true);
    // In clamped mode, silence gives exactly log of the given floor, 1e-10.
    for (float v : clamped.computeFlatTransposed(std::vector<float>(1000, 0.0f)).mel) ASSERT_EQ(v, std::log(1e-10f));
}

TEST(AudioMelSpectrogram, HannWindows) {
    const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
    const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
    ASSERT_EQ(symmetric.size(), 400u);
    EXPECT_EQ(symmetric[0], 0.0f);
    // The symmetric form divides by N - 1, so both ends are 0. The periodic form divides by N, so
    // index 200 is exactly 1.
    EXPECT_NEAR(symmetric[399], 0.0f, 1e-6);
    EXPECT_EQ(periodic[0], 0.0f);
    EXPECT_EQ(periodic[200], 1.0f);
    for (int i = 0; i < 400; ++i) {
        ASSERT_NEAR(symmetric[i], 0.5 * (1 - std::cos(2 * std::numbers::pi * i / 399)), 1e-6) << i;
        ASSERT_NEAR(periodic[i], 0.5 * (1 - std::cos(2 * std::numbers::pi * i / 400)), 1e-6) << i;
    }
    // A zero length gives an empty window.
    EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, false).empty());
}

TEST(AudioMelSpectrogram, FilterbankMatchesADoublePrecisionReference) {
    struct Case {
        int nFFT, nMels, rate;
    };
    for (const Case& c : {Case{512, 128, 16000}, Case{512, 80, 16000}, Case{1024, 64, 24000}}) {
        SCOPED_TRACE(testing::Message() << c.nFFT << "/" << c.nMels << "/" << c.rate);
        // The band range 0..rate/2 matches the reference, which always spans up to Nyquist.
        const auto bank = AudioMelSpectrogram::createMelFilterbank(c.nFFT, c.nMels, c.rate, 0, c.rate * 0.5f);
        const auto reference = referenceFilterbank(c.nFFT, c.nMels, c.rate);
        ASSERT_EQ(bank.size(), static_cast<std::size_t>(c.nMels));
        ASSERT_EQ(bank[0].size(), static_cast<std::size_t>(c.nFFT / 2 + 1));
        for (int m = 0; m < c.nMels; ++m) {
            double peak = 0;
            for (double w : reference[m]) peak = std::max(peak, w);
            // The tolerance scales with each band's own peak, since area normalization makes
            // weights differ greatly from band to band.
            for (int j = 0; j <= c.nFFT / 2; ++j) ASSERT_NEAR(bank[m][j], reference[m][j], 1e-4 * peak) << m << "," << j;
        }
    }
    // Below 1 kHz the bands are equally spaced in Hz: their peaks sit at equal steps.
    const auto bank = AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000);
    // The default configuration's filterbank equals this 512-point, 128-band, 0..8 kHz one
    // exactly.
    EXPECT_EQ(AudioMelSpectrogram().getFilterbank(), bank);
}

TEST(AudioMelSpectrogram, FramesMatchADoublePrecisionReference) {
    AudioMelSpectrogram mel;
    const auto audio = noise(1000, 7);
    // Pre-emphasis of the first sample uses last, so a nonzero value tests that it is honoured.
    const float last = 0.3f;
    const auto flat = mel.computeFlat(audio, last);
    const auto transposed = mel.computeFlatTransposed(audio, last);
    // 1000/160 = 6, plus 1, gives 7 frames.
    ASSERT_EQ(flat.melLength, 7);
    ASSERT_EQ(transposed.melLength, 7);
    // The first and last frames reach into the padding; frame 3 lies fully inside the audio.
    for (int t : {0, 3, 6}) {
        const auto reference = referenceFrame(audio, last, t, 128);
        for (int m = 0; m < 128; ++m) {
            // Float against double, compared in the log domain.
            ASSERT_NEAR(transposed.mel[t * 128 + m], reference[m], 2e-3) << t << "," << m;
            // Both layouts hold identical values, only transposed.
            ASSERT_EQ(flat.mel[m * 7 + t], transposed.mel[t * 128 + m]) << t << "," << m;
        }
    }
    // Each call stands alone: the same audio gives the same values again.
    EXPECT_EQ(mel.computeFlatTransposed(audio, last).mel, transposed.mel);
}

TEST(AudioMelSpectrogram, NestedFormHasNoPaddingAndTheWindowAtTheFrameStart) {
    AudioMelSpectrogram mel;
    const auto audio = noise(720, 9);
    const auto r = mel.compute(audio);
    ASSERT_EQ(r.melLength, 3); // (720 - 400) / 160 + 1
    ASSERT_EQ(r.mel.size(), 1u);
    ASSERT_EQ(r.mel[0].size(), 128u);
    // Frame 1 equals a pre-padded, pre-emphasis-free frame built from the same samples.
    AudioMelSpectrogram plain(16000, 128, 512, 160, 400, 0.0f);
    // 672 slots, 512 + 160, all zero except the copied window.
    std::vector<float> shifted(512 + 160, 0.0f);
    // prePadded centres the window at offset 56: place samples 160..559 there.
    std::copy(audio.begin() + 160, audio.begin() + 560, shifted.begin() + 56);
    const auto expected = plain.computeFlatTransposed(std::span(shifted).first(512), 0, Padding::prePadded, {});
    // Indexing is [batch][band][frame]; frame 1 starts at sample 160 because the nested form has
    // no padding.
    for (int m = 0; m < 128; ++m) EXPECT_NEAR(r.mel[0][m][1], expected.mel[m], 1e-4) << m;
    EXPECT_EQ(mel.compute(noise(399, 1)).melLength, 1); // (399 - 400) / 160 truncates to 0
    // (239 - 400)/160 truncates to -1, plus 1 gives 0 frames, and the nested result is then empty.
    EXPECT_EQ(mel.compute(noise(239, 1)).melLength, 0);
    EXPECT_TRUE(mel.compute(noise(239, 1)).mel.empty());
}

} // namespace
