/*
 * Checks the Nemotron mel front end at 128 bands: its fixed parameters, output shape, type and
 * layout, the log floor on silence, and that the array output is the band-major transpose of the
 * underlying frame-major features. It also checks that a chunk's result does not depend on the
 * chunk computed before it.
 */
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using solvane::NemotronMelExtractor;

namespace {

// Seeded uniform noise in [−0.5, 0.5), so each run sees the same audio.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

TEST(NemotronMelExtractor, ShapesAndSilence) {
    auto extractor = NemotronMelExtractor::make(128);
    EXPECT_EQ(extractor.hopLength, 160);
    EXPECT_EQ(extractor.mel->nFFT(), 512);
    EXPECT_EQ(extractor.mel->winLength(), 400);
    EXPECT_EQ(extractor.mel->preemph(), 0.97f);
    EXPECT_EQ(extractor.mel->logFloor(), 0x1p-24f);
    EXPECT_FALSE(extractor.mel->windowPeriodic());

    const auto audio = noise(8960, 1);
    const auto small = extractor.melSpectrogram(audio);
    // One frame per 160-sample hop plus one: 8,960 / 160 + 1 = 57 frames; later, 35,840 / 160 + 1
    // = 225.
    EXPECT_EQ(small->shape(), (std::vector<std::int64_t>{1, 128, 57}));
    EXPECT_EQ(small->dataType(), coreml::MLMultiArrayDataType::float32);
    EXPECT_TRUE(small->isContiguous());
    EXPECT_EQ(coreml::readFloats(*small), extractor.computeSpectrogram(audio).values);
    const auto silent = extractor.melSpectrogram(std::vector<float>(35840, 0.0f));
    EXPECT_EQ(silent->shape(), (std::vector<std::int64_t>{1, 128, 225}));
    // Silence maps every value to the log of the floor.
    for (float v : coreml::readFloats(*silent)) ASSERT_EQ(v, std::log(0x1p-24f));
}

TEST(NemotronMelExtractor, BandMajorTransposeOfTheFrontEnd) {
    auto extractor = NemotronMelExtractor::make(128);
    const auto audio = noise(8960, 2);
    const auto frameMajor = extractor.mel->computeFlatTransposed(audio);
    const auto result = extractor.computeSpectrogram(audio);
    const auto array = extractor.melSpectrogram(audio);
    const int frames = 57;
    for (int m : {0, 63, 127})
        for (int t : {0, 28, 56}) {
            // Band-major index m × frames + t must hold the frame-major value at t × 128 + m.
            EXPECT_EQ(result.values[m * frames + t], frameMajor.mel[t * 128 + m]) << m << "," << t;
            EXPECT_EQ(array->floatValue(m * frames + t), frameMajor.mel[t * 128 + m]); // element (0, m, t)
        }
    // No state carries from one chunk to the next.
    const auto other = noise(8960, 3);
    // The comma operator discards the result for other, so this is a second run on audio after a
    // different chunk.
    const auto afterOther = (extractor.computeSpectrogram(other), extractor.computeSpectrogram(audio));
    EXPECT_EQ(afterOther.values, result.values);
}

} // namespace
