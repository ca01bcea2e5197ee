// The TDT v3 bundle of the published size (one of its 24 layers here, so that it runs in seconds): its front end
// gives normalised mel bands of the real shape, its encoder the real frame count, and the batch recognizer takes
// it through the chunked path with two workers sharing it.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include "Support/TdtSizeBundle.hpp"
#include "Support/ToneSpeechWav.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ondrel::test {
namespace {

using solvane::AsrModelVersion;

TEST(TdtSizeBundle, RunsThroughTheBatchRecognizerAtTheRealShapes) {
    const foundation::ScopedTemporaryDirectory dir("tdt-size-bundle");
    const auto folder = dir.path() / solvane::folderName(solvane::repo(AsrModelVersion::v3));
    writeTdtSizeBundle(folder, {.layers = 1});
    const solvane::AsrModels models = solvane::AsrModels::load(folder, nullptr, AsrModelVersion::v3);
    const std::vector<float> speech = synthesizeToneSpeechWav({.seconds = 20.0}).samples;

    const std::vector<float> window(speech.begin(), speech.begin() + 240000);
    const auto signal = coreml::MLMultiArray::make({1, 240000}, coreml::MLMultiArrayDataType::float32);
    coreml::writeFloats(*signal, window);
    const auto length = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    length->setValue(0, 240000);
    const auto features = models.preprocessor->prediction(
        coreml::MLDictionaryFeatureProvider({{"audio_signal", signal}, {"audio_length", length}}));
    const auto mel = coreml::multiArrayFeature(*features, "mel");
    ASSERT_EQ(mel->shape(), (std::vector<std::int64_t>{1, 128, 1501}));
    EXPECT_EQ(coreml::multiArrayFeature(*features, "mel_length")->int32Value(0), 1501);
    // Each band is normalised over the window.
    const std::vector<float> bands = coreml::readFloats(*mel);
    for (const std::size_t band : {std::size_t{0}, std::size_t{64}, std::size_t{127}}) {
        double sum = 0, squares = 0;
        for (std::size_t t = 0; t < 1501; ++t) {
            const double v = bands[band * 1501 + t];
            sum += v;
            squares += v * v;
        }
        EXPECT_NEAR(sum / 1501, 0.0, 1e-3) << band;
        EXPECT_NEAR(squares / 1501, 1.0, 1e-2) << band;
    }

    const auto encoded = models.encoder->prediction(*features);
    const auto frames = coreml::multiArrayFeature(*encoded, "encoder");
    ASSERT_EQ(frames->shape(), (std::vector<std::int64_t>{1, 1024, 188}));
    EXPECT_EQ(coreml::multiArrayFeature(*encoded, "encoder_length")->int32Value(0), 188);
    for (const float v : coreml::readFloats(*frames))
        ASSERT_TRUE(std::isfinite(v));

    solvane::ASRConfig config;
    config.parallelChunkConcurrency = 2;
    const auto manager = solvane::AsrManager::make(config, models);
    solvane::TdtDecoderState state(2);
    const solvane::ASRResult result = manager->transcribe(speech, state);
    EXPECT_DOUBLE_EQ(result.duration, 20.0);
    EXPECT_GE(result.confidence, 0.1f);
    EXPECT_LE(result.confidence, 1.0f);
}

} // namespace
} // namespace ondrel::test
