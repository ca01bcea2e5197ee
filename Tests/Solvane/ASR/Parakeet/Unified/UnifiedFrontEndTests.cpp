// The unified family's configuration, encoder precision, input providers and front end.
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace solvane {
namespace {

using coreml::MLMultiArray;

// In every row, windowSamples equals (70 + chunk + right) × 1280, e.g. (70+13+13)×1280 = 122,880.
// chunkSamples equals chunk × 1280 and rightSamples equals right × 1280. latencyMs equals (chunk +
// right) × 80, so 7/1 gives 640, not 1120. totalMelFrames equals windowSamples / 160 + 1, e.g.
// 122,880/160 + 1 = 769.
TEST(UnifiedConfig, DerivedValuesOfTheShippedConfigurations) {
    struct Case {
        std::int64_t chunk, right;
        std::string suffix;
        std::int64_t windowSamples, latencyMs, chunkSamples, rightSamples, totalMelFrames;
    };
    const Case cases[] = {
        {13, 13, "70_13_13", 122'880, 2080, 16'640, 16'640, 769},
        {7, 7, "70_7_7", 107'520, 1120, 8'960, 8'960, 673},
        {2, 2, "70_2_2", 94'720, 320, 2'560, 2'560, 593},
        {7, 1, "70_7_1", 99'840, 640, 8'960, 1'280, 625},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        const UnifiedConfig config = UnifiedConfig::shipped(c.chunk, c.right);
        EXPECT_EQ(config.contextSuffix(), c.suffix);
        EXPECT_EQ(config.windowSamples(), c.windowSamples);
        EXPECT_EQ(config.latencyMs(), c.latencyMs);
        EXPECT_EQ(config.chunkSamples(), c.chunkSamples);
        EXPECT_EQ(config.rightSamples(), c.rightSamples);
        EXPECT_EQ(UnifiedMelExtractor::make(128, config.windowSamples()).totalFrames, c.totalMelFrames);
    }
    // The offline front end covers 15 s.
    EXPECT_EQ(UnifiedMelExtractor::make(128, 240'000).totalFrames, 1501);
}

// Only the exact lower-case spellings parse; any other case or an unknown precision gives nullopt.
TEST(UnifiedEncoderPrecision, ParsesExactRawValuesOnly) {
    EXPECT_EQ(UnifiedEncoderPrecisionFromRawValue("int8"), UnifiedEncoderPrecision::int8);
    EXPECT_EQ(UnifiedEncoderPrecisionFromRawValue("fp16"), UnifiedEncoderPrecision::fp16);
    for (const char* raw : {"INT8", "Int8", "FP16", "fp32", ""})
        EXPECT_EQ(UnifiedEncoderPrecisionFromRawValue(raw), std::nullopt) << raw;
    EXPECT_EQ(allUnifiedEncoderPrecisions.front(), UnifiedEncoderPrecision::int8);
}

// Each provider answers only its own exact names; prefixes, extensions and near-misses such as
// "targetz" give no value.
TEST(UnifiedFeatureProviders, AnswerTheirOwnNamesExactly) {
    const auto value = [](float v) {
        return coreml::MLFeatureValue(
            coreml::makeArray({1}, coreml::MLMultiArrayDataType::float32, std::vector<float>{v}));
    };
    const auto read = [](const coreml::MLFeatureProvider& p,
                         const std::string& name) -> std::optional<float> {
        const auto v = p.featureValue(name);
        if (!v) return std::nullopt;
        return v->multiArrayValue()->floatValue(0);
    };
    const UnifiedEncoderFeatureProvider encoder(value(1), value(2));
    const UnifiedDecoderFeatureProvider decoder(value(3), value(4), value(5), value(6));
    const UnifiedJointDecisionFeatureProvider joint(value(7), value(8));
    struct Case {
        const coreml::MLFeatureProvider* provider;
        std::string name;
        std::optional<float> expected;
    };
    const Case cases[] = {
        {&encoder, "mel", 1},
        {&encoder, "mel_length", 2},
        {&encoder, "len", std::nullopt},
        {&encoder, "melody", std::nullopt},
        {&decoder, "h_in", 3},
        {&decoder, "c_in", 4},
        {&decoder, "targets", 5},
        {&decoder, "target_length", 6},
        {&decoder, "hxxx", std::nullopt},
        {&decoder, "x_in", std::nullopt},
        {&decoder, "targetz", std::nullopt},
        {&decoder, "target_lengths", std::nullopt},
        {&joint, "encoder_step", 7},
        {&joint, "decoder_step", 8},
        {&joint, "e", std::nullopt},
        {&joint, "step", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(*c.provider, c.name), c.expected) << c.name;
    // The decoder reports exactly its four input names, regardless of construction order.
    EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"targets", "target_length", "h_in", "c_in"}));
}

// The per-bin normalisation in double precision, from the same spectrogram values.
std::vector<double> referenceFeatures(const std::vector<float>& frameMajor, std::int64_t bins,
                                      std::int64_t frames, std::int64_t valid) {
    // The output is mel-major (bin m of frame t at m × frames + t); frames at or past `valid` stay
    // zero, as the extractor is expected to leave them.
    std::vector<double> out(static_cast<std::size_t>(bins * frames), 0.0);
    // Each bin is normalised on its own, using only the first `valid` frames.
    for (std::int64_t m = 0; m < bins; ++m) {
        double sum = 0;
        for (std::int64_t t = 0; t < valid; ++t)
            sum += frameMajor[static_cast<std::size_t>(t * bins + m)];
        const double mean = sum / static_cast<double>(valid);
        double spread = 0;
        for (std::int64_t t = 0; t < valid; ++t) {
            // The input is frame-major: bin m of frame t is at t × bins + m.
            const double d = frameMajor[static_cast<std::size_t>(t * bins + m)] - mean;
            spread += d * d;
        }
        // Uses the sample deviation (valid − 1), but divides by 1 when valid is 1 to avoid
        // dividing by zero; the 1e-5 added after the square root keeps the divisor positive, so
        // one frame gives 0 / 1e-5 = 0.
        const double std = std::sqrt(spread / static_cast<double>(valid == 1 ? 1 : valid - 1)) + 1e-5;
        for (std::int64_t t = 0; t < valid; ++t)
            out[static_cast<std::size_t>(m * frames + t)] =
                (frameMajor[static_cast<std::size_t>(t * bins + m)] - mean) / std;
    }
    return out;
}

TEST(UnifiedMelExtractor, NormalisesTheValidFramesOfAWindow) {
    const UnifiedMelExtractor extractor =
        UnifiedMelExtractor::make(128, UnifiedConfig::shipped(13, 13).windowSamples());
    const std::int64_t frames = extractor.totalFrames;
    // The fixed seed makes every run fill the windows with the same values.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    struct Case {
        std::int64_t validCount;
        std::int64_t melLength;
    };
    // In these cases melLength is floor(validCount / 160), capped at totalFrames: 1,599 gives 9
    // and 122,880 gives 768, but 1,000,000 gives all 769.
    const Case cases[] = {
        {0, 0},              // nothing valid: all zero
        {160, 1},            // one frame: (x - x) / 0.00001 = 0
        {1'599, 9},          // rounds down
        {33'280, 208},       // a first window
        {122'880, 768},      // the whole window (the last frame straddles the end)
        {1'000'000, frames}, // more than the window: every frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.validCount);
        std::vector<float> window(static_cast<std::size_t>(extractor.windowSamples), 0.0f);
        // Clamped so the 1,000,000 case fills the whole window without writing past it.
        const auto filled = std::min<std::size_t>(window.size(), static_cast<std::size_t>(c.validCount));
        for (std::size_t i = 0; i < filled; ++i)
            window[i] = uniform(random);
        const auto [mel, length] = extractor.features(window, c.validCount);
        ASSERT_EQ(mel->shape(), (std::vector<std::int64_t>{1, 128, frames}));
        ASSERT_EQ(mel->dataType(), coreml::MLMultiArrayDataType::float32);
        EXPECT_EQ(length->dataType(), coreml::MLMultiArrayDataType::int32);
        EXPECT_EQ(length->int32Value(0), c.melLength);

        AudioMelSpectrogram spectrogram;
        // Recomputes the raw spectrogram from the same window, with center padding and the same
        // frame count, so only the normalisation is compared.
        const auto raw = spectrogram.computeFlatTransposed(
            window, 0.0f, AudioMelSpectrogram::PaddingMode::center, static_cast<int>(frames));
        const std::vector<float> got = coreml::readFloats(*mel);
        // A melLength of zero expects all zeros, since referenceFeatures would divide by zero
        // valid frames.
        const std::vector<double> want = c.melLength == 0
                                             ? std::vector<double>(got.size(), 0.0)
                                             : referenceFeatures(raw.mel, 128, frames, c.melLength);
        double worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LT(worst, 1e-4); // the reference is laid out mel-major: bin m of frame t at m x frames + t
    }
}

// The window is one sample short of the 2/2 length, so features throws instead of padding.
TEST(UnifiedMelExtractor, RefusesAWindowOfAnotherLength) {
    const UnifiedMelExtractor extractor = UnifiedMelExtractor::make(128, 94'720);
    const std::vector<float> shorter(94'719, 0.0f);
    EXPECT_THROW(extractor.features(shorter, 100), ASRError);
}

} // namespace
} // namespace solvane
