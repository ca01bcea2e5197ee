// The Cohere log-mel front end against a plain double-precision reference, and its framing edges.
#include "Solvane/ASR/Cohere/CohereMelFrontEnd.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>

namespace {

using solvane::CohereMelSpectrogram;
using Config = CohereMelSpectrogram::Config;

// Windows of 400 samples every 160 samples at 16 kHz, with 128 mel bins up to 8000 Hz. The guard
// is added before the logarithm, so silence still gives a finite value.
Config modelConfig() {
    return Config{.sampleRate = 16000,
                  .winLength = 400,
                  .hopLength = 160,
                  .nMels = 128,
                  .fMin = 0.0f,
                  .fMax = 8000.0f,
                  .preemph = 0.97f,
                  .magPower = 2.0f,
                  .logZeroGuard = 0x1p-24f,
                  .cmvnEpsilon = 1e-5f};
}

// The whole front end written out in doubles: pre-emphasis, centring, a direct DFT under a centred symmetric
// Hann window, |X|^p, the instance's filter bank, the logarithm and the n - 1 normalisation.
std::vector<std::vector<double>> reference(const CohereMelSpectrogram& front,
                                           const std::vector<float>& audio) {
    const Config& c = front.config();
    const int nFFT = front.nFFT(), half = nFFT / 2, n = static_cast<int>(audio.size());
    // nFFT / 2 zeros on each side centre frame t's window on sample t × hop.
    std::vector<double> padded(static_cast<std::size_t>(n + nFFT), 0.0);
    for (int i = 0; i < n; ++i) {
        // Pre-emphasis y[i] = x[i] - preemph × x[i-1], with the first sample kept as is.
        const double previous = i > 0 && c.preemph != 0.0f ? audio[static_cast<std::size_t>(i - 1)] : 0.0;
        padded[static_cast<std::size_t>(half + i)] =
            audio[static_cast<std::size_t>(i)] - double{c.preemph} * previous;
    }
    std::vector<double> window(static_cast<std::size_t>(nFFT), 0.0);
    // The winLength-point Hann is placed in the middle of an nFFT buffer and is zero elsewhere.
    // 400 points in 512 start at index 56.
    for (int i = 0; i < c.winLength; ++i) {
        window[static_cast<std::size_t>((nFFT - c.winLength) / 2 + i)] =
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / (c.winLength - 1)));
    }
    // n / hop + 1 frames are computed but only n / hop count as valid, e.g. 1600 samples give 11
    // frames, 10 of them valid.
    const int frames = n / c.hopLength + 1, valid = n / c.hopLength;
    std::vector<std::vector<double>> mel(static_cast<std::size_t>(c.nMels), std::vector<double>(frames, 0.0));
    for (int t = 0; t < frames; ++t) {
        std::vector<double> spectrum(static_cast<std::size_t>(half + 1));
        for (int k = 0; k <= half; ++k) {
            std::complex<double> sum;
            for (int i = 0; i < nFFT; ++i) {
                sum += padded[static_cast<std::size_t>(t * c.hopLength + i)] *
                       window[static_cast<std::size_t>(i)] *
                       std::polar(1.0, -2.0 * std::numbers::pi * k * i / nFFT);
            }
            // magPower 2 gives the power spectrum and 1 the magnitude.
            spectrum[static_cast<std::size_t>(k)] = std::pow(std::abs(sum), double{c.magPower});
        }
        for (int m = 0; m < c.nMels; ++m) {
            double value = 0.0;
            for (int k = 0; k <= half; ++k)
                value += front.melFilter()[static_cast<std::size_t>(m)][static_cast<std::size_t>(k)] *
                         spectrum[static_cast<std::size_t>(k)];
            mel[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = std::log(value + c.logZeroGuard);
        }
    }
    for (auto& row : mel) {
        // Each mel bin is normalised over its valid frames with the n - 1 standard deviation plus
        // epsilon. With one valid frame or none, the rows stay raw log-mel, and every frame past
        // the valid ones is zeroed.
        if (valid > 1) {
            double mean = 0.0, squares = 0.0;
            for (int t = 0; t < valid; ++t)
                mean += row[static_cast<std::size_t>(t)] / valid;
            for (int t = 0; t < valid; ++t)
                squares += std::pow(row[static_cast<std::size_t>(t)] - mean, 2);
            const double divisor = c.cmvnEpsilon + std::sqrt(squares / (valid - 1));
            for (int t = 0; t < valid; ++t)
                row[static_cast<std::size_t>(t)] = (row[static_cast<std::size_t>(t)] - mean) / divisor;
        }
        for (int t = valid; t < frames; ++t)
            row[static_cast<std::size_t>(t)] = 0.0;
    }
    return mel;
}

TEST(CohereMelSpectrogram, MatchesADirectDftReference) {
    struct Case {
        const char* name;
        std::size_t samples;
        float preemph, magPower;
        int winLength;
    };
    // The one-hop case has a single valid frame, so it checks the raw log-mel. The last case uses
    // the magnitude, no pre-emphasis and a window as wide as its FFT.
    const Case cases[] = {
        {"model settings, 0.1 s", 1600, 0.97f, 2.0f, 400},
        {"one hop: raw log-mel, no normalisation", 160, 0.97f, 2.0f, 400},
        {"no pre-emphasis, magnitude, full window", 1600, 0.0f, 1.0f, 512},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = modelConfig();
        config.preemph = c.preemph;
        config.magPower = c.magPower;
        config.winLength = c.winLength;
        const CohereMelSpectrogram front(config);
        std::vector<float> audio(c.samples);
        for (float& v : audio)
            v = uniform(random);

        const CohereMelSpectrogram::Output out = front.compute(audio);
        const auto expected = reference(front, audio);
        // 1600 / 160 = 10 and 160 / 160 = 1 valid frames.
        EXPECT_EQ(out.validFrames, static_cast<int>(c.samples / 160));
        ASSERT_EQ(out.mel.size(), expected.size());
        double worst = 0.0;
        for (std::size_t m = 0; m < expected.size(); ++m) {
            ASSERT_EQ(out.mel[m].size(), expected[m].size());
            for (std::size_t t = 0; t < expected[m].size(); ++t) {
                // The error is relative for large values but absolute below 1 in magnitude, so
                // near-zero normalised entries do not inflate it.
                worst = std::max(worst, std::abs(out.mel[m][t] - expected[m][t]) /
                                            std::max(1.0, std::abs(expected[m][t])));
            }
        }
        EXPECT_LT(worst, 1e-4);
    }
}

TEST(CohereMelSpectrogram, SlaneyRowsMatchHandComputedWeights) {
    // 16 points at 16 kHz put a bin every 1000 Hz; four mel bins have their edges at 0, 603.3, 1237.4,
    // 2305.2, 4294.3 and 8000 Hz, and each triangle is scaled by 2 / (right - left).
    const std::vector<std::vector<double>> expected{
        {0, 0.000605095784, 0, 0, 0, 0, 0, 0, 0},
        {0, 0.00073521351, 0.000335861523, 0, 0, 0, 0, 0, 0},
        {0, 0, 0.000467264013, 0.000425715207, 9.68100026e-05, 0, 0, 0, 0},
        {0, 0, 0, 0.000122674975, 0.000299228827, 0.00028431836, 0.000189545574, 9.47727868e-05, 0},
    };
    // A 16-point FFT yields 16 / 2 + 1 = 9 columns per mel row.
    const auto rows = CohereMelSpectrogram::slaneyMelFilter(16000, 16, 4, 0.0f, 8000.0f);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t m = 0; m < rows.size(); ++m) {
        ASSERT_EQ(rows[m].size(), 9u);
        for (std::size_t k = 0; k < 9; ++k)
            EXPECT_NEAR(rows[m][k], expected[m][k], 1e-8) << m << ", " << k;
    }
}

TEST(CohereMelSpectrogram, FramesValidFramesAndZeroedTail) {
    const CohereMelSpectrogram front(modelConfig());
    struct Case {
        std::size_t samples;
        std::size_t frames;
        int valid;
    };
    // samples / 160 + 1 frames, of which samples / 160 are valid. Both 0 and 159 samples give one
    // frame and no valid frame, and 560000 samples give 3501 and 3500.
    for (const Case c : {Case{0, 1, 0}, Case{159, 1, 0}, Case{160, 2, 1}, Case{560000, 3501, 3500}}) {
        SCOPED_TRACE(c.samples);
        std::vector<float> audio(c.samples);
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        const auto out = front.compute(audio);
        ASSERT_EQ(out.mel.size(), 128u);
        EXPECT_EQ(out.mel[0].size(), c.frames);
        EXPECT_EQ(out.validFrames, c.valid);
        // With no valid frame there is no head to check, so headNonZero starts true.
        bool tailZero = true, headNonZero = c.valid == 0;
        for (const auto& row : out.mel) {
            for (std::size_t t = static_cast<std::size_t>(c.valid); t < row.size(); ++t)
                tailZero &= row[t] == 0.0f;
            if (c.valid > 0) headNonZero |= row[0] != 0.0f;
        }
        EXPECT_TRUE(tailZero);
        EXPECT_TRUE(headNonZero);
    }
    // A negative sample count gives zero valid frames, and 320 samples give 2.
    EXPECT_EQ(front.validFrameCount(-5), 0);
    EXPECT_EQ(front.validFrameCount(320), 2);
}

TEST(CohereMelSpectrogram, ConstantBinsNormaliseToZero) {
    // Silence gives every bin the same value in every frame: the divisor is the epsilon alone, not 0 / 0.
    const CohereMelSpectrogram front(modelConfig());
    // Every log value equals the log of the guard, so the deviation is 0 and (v - mean) / epsilon
    // is 0.
    const auto out = front.compute(std::vector<float>(1600, 0.0f));
    for (const auto& row : out.mel)
        for (const float v : row)
            ASSERT_EQ(v, 0.0f);
}

TEST(CohereMelSpectrogram, WindowSitsInTheMiddleOfTheFft) {
    const CohereMelSpectrogram front(modelConfig());
    // In these cases nFFT is the smallest power of two not below winLength: 400 and 257 give 512,
    // and 513 gives 1024.
    EXPECT_EQ(front.nFFT(), 512);
    const auto& w = front.paddedWindow();
    ASSERT_EQ(w.size(), 512u);
    // (512 - 400) / 2 = 56 zeros lie on each side of the window.
    for (std::size_t i = 0; i < 56; ++i) {
        EXPECT_EQ(w[i], 0.0f) << i;
        EXPECT_EQ(w[511 - i], 0.0f) << 511 - i;
    }
    // Symmetric Hann of 400 points from index 56: zero at both ends, 0.5 a quarter of the way in.
    EXPECT_EQ(w[56], 0.0f);
    EXPECT_NEAR(w[56 + 399], 0.0f, 1e-7);
    EXPECT_NEAR(w[56 + 199], 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * 199 / 399)), 1e-7);
    EXPECT_NEAR(w[56 + 133], 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * 133 / 399)), 1e-7);

    for (const auto& [winLength, nFFT] : {std::pair{512, 512}, {513, 1024}, {2, 2}, {257, 512}}) {
        Config config = modelConfig();
        config.winLength = winLength;
        EXPECT_EQ(CohereMelSpectrogram(config).nFFT(), nFFT) << winLength;
    }
}

TEST(CohereMelSpectrogram, PadOrTruncateFitsTheEncoderFrames) {
    // 3000 frames are padded with zeros to 3500, and a feature length within the frames passes
    // through unchanged.
    auto padded = CohereMelSpectrogram::padOrTruncate(
        std::vector<std::vector<float>>(128, std::vector<float>(3000, 1.0f)), 2990, 3500);
    EXPECT_EQ(padded.featureLength, 2990);
    ASSERT_EQ(padded.mel.size(), 128u);
    for (const auto& row : padded.mel) {
        ASSERT_EQ(row.size(), 3500u);
        EXPECT_EQ(row[2999], 1.0f);
        EXPECT_EQ(row[3000], 0.0f);
        EXPECT_EQ(row[3499], 0.0f);
    }
    auto cut = CohereMelSpectrogram::padOrTruncate(
        std::vector<std::vector<float>>(2, std::vector<float>(3501, 1.0f)), 3500, 3500);
    EXPECT_EQ(cut.featureLength, 3500);
    EXPECT_EQ(cut.mel[1].size(), 3500u);
    // Empty input gives no rows and a feature length of 0, whatever length is requested.
    auto empty = CohereMelSpectrogram::padOrTruncate({}, 10, 3500);
    EXPECT_TRUE(empty.mel.empty());
    EXPECT_EQ(empty.featureLength, 0);

    const CohereMelSpectrogram front(modelConfig());
    // compute on empty audio gives one frame per row and no valid frame, so the feature length
    // stays 0.
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate(front.compute({}).mel, 0, 3500).featureLength, 0);
}

TEST(CohereMelSpectrogram, RefusesLimitsItCannotFrame) {
    // A hop of 0, a one-point window or zero mel bins make the constructor throw. In the
    // reference's Hann formula, a one-point window would divide by winLength - 1 = 0.
    for (const auto& [hop, window, mels] : {std::tuple{0, 400, 128}, {160, 1, 128}, {160, 400, 0}}) {
        Config config = modelConfig();
        config.hopLength = hop;
        config.winLength = window;
        config.nMels = mels;
        EXPECT_THROW(CohereMelSpectrogram{config}, std::invalid_argument)
            << hop << " " << window << " " << mels;
    }
}

} // namespace
