// The TDT v3 bundle of the published size (one of its 24 layers here, so that it runs in seconds): its front end
// gives normalised mel bands of the real shape, its encoder the real frame count, and the batch recognizer takes
// it through the chunked path with two workers sharing it. Its int8 decoder and joint (at small widths) decode
// windows in step, with batched decoder runs and joint evaluations, to the tokens each gives alone.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Support/TdtSizeBundle.hpp"
#include "Support/ToneSpeechWav.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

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

// The decoder and the joint of int8 weights run batches together: each row of a batch must have the bits it has
// alone, so the windows decoded in step give each window's own hypothesis and state (the projection carried on
// included), whichever windows are still decoding and waiting for which model.
TEST(TdtSizeBundle, WindowsDecodedInStepGiveTheirOwnTokens) {
    const foundation::ScopedTemporaryDirectory dir("tdt-size-steps");
    const TdtStepWidths widths{.hidden = 640, .tokens = 300, .encoder = 48};
    writeTdtDecoder(dir.path() / "Decoder.mlmodelc", widths, SizeBundleWeights::int8);
    writeTdtJoint(dir.path() / "Joint.mlmodelc", widths, SizeBundleWeights::int8);
    const auto decoder = coreml::MLModel::load(dir.path() / "Decoder.mlmodelc");
    const auto joint = coreml::MLModel::load(dir.path() / "Joint.mlmodelc");
    ASSERT_TRUE(joint->predictsBatchesTogether());
    ASSERT_TRUE(decoder->predictsBatchesTogether());

    solvane::ASRConfig config;
    config.tdtConfig.blankId = static_cast<int>(widths.tokens);
    config.encoderHiddenSize = static_cast<int>(widths.encoder);
    // Windows of different lengths and loudness (louder frames leave the blank more often), one ending the input.
    struct Window {
        int frames;
        float scale;
        solvane::TdtDecodeOptions options;
    };
    const std::vector<Window> windows{{40, 6.0f, {}},
                                      {7, 4.0f, {}},
                                      {60, 8.0f, {.isLastChunk = true}},
                                      {1, 5.0f, {}},
                                      {25, 0.5f, {.contextFrameAdjustment = 3, .globalFrameOffset = 100}}};
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    std::vector<std::shared_ptr<coreml::MLMultiArray>> outputs;
    for (const Window& w : windows) {
        auto array = coreml::MLMultiArray::make({1, widths.encoder, w.frames}, coreml::MLMultiArrayDataType::float32);
        auto* values = static_cast<float*>(array->dataPointer());
        for (std::int64_t i = 0; i < array->count(); ++i)
            values[i] = w.scale * normal(random);
        outputs.push_back(std::move(array));
    }
    const auto run = [&](bool together, std::vector<solvane::TdtDecoderState>& states) {
        solvane::TdtDecoderV3 tdt(config);
        for (std::size_t i = 0; i < windows.size(); ++i)
            states.emplace_back(2);
        if (!together) {
            std::vector<solvane::TdtHypothesis> hypotheses;
            for (std::size_t i = 0; i < windows.size(); ++i)
                hypotheses.push_back(tdt.decodeWithTimings(outputs[i], windows[i].frames, windows[i].frames,
                                                           *decoder, *joint, states[i], windows[i].options));
            return hypotheses;
        }
        std::vector<solvane::TdtWindow> steps;
        for (std::size_t i = 0; i < windows.size(); ++i)
            steps.push_back({.encoderOutput = outputs[i],
                             .encoderSequenceLength = windows[i].frames,
                             .actualAudioFrames = windows[i].frames,
                             .state = &states[i],
                             .options = windows[i].options});
        return tdt.decodeTogether(steps, *decoder, *joint);
    };
    std::vector<solvane::TdtDecoderState> aloneStates, togetherStates;
    aloneStates.reserve(windows.size());
    togetherStates.reserve(windows.size());
    const auto alone = run(false, aloneStates);
    const auto together = run(true, togetherStates);
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE(i);
        tokens += alone[i].ySequence.size();
        EXPECT_EQ(together[i].ySequence, alone[i].ySequence);
        EXPECT_EQ(together[i].timestamps, alone[i].timestamps);
        EXPECT_EQ(together[i].tokenDurations, alone[i].tokenDurations);
        EXPECT_EQ(together[i].tokenConfidences, alone[i].tokenConfidences);
        EXPECT_EQ(together[i].lastToken, alone[i].lastToken);
        EXPECT_EQ(togetherStates[i].lastToken, aloneStates[i].lastToken);
        EXPECT_EQ(togetherStates[i].timeJump, aloneStates[i].timeJump);
        EXPECT_EQ(coreml::readFloats(*togetherStates[i].hiddenState), coreml::readFloats(*aloneStates[i].hiddenState));
        EXPECT_EQ(coreml::readFloats(*togetherStates[i].cellState), coreml::readFloats(*aloneStates[i].cellState));
        ASSERT_EQ(togetherStates[i].predictorOutput != nullptr, aloneStates[i].predictorOutput != nullptr);
        if (aloneStates[i].predictorOutput) {
            EXPECT_EQ(coreml::readFloats(*togetherStates[i].predictorOutput),
                      coreml::readFloats(*aloneStates[i].predictorOutput));
        }
    }
    // Enough tokens that the windows' decoders ran between joint batches of changing width.
    EXPECT_GE(tokens, 20u);
}

} // namespace
} // namespace ondrel::test
