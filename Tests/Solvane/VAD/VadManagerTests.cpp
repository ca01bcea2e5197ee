// Chunk inference through the real runtime with the tone voice model: chunk fitting, context and state
// carried between chunks, the fp16 probability, output lookup by name, and outputs too short to read.
#include "Solvane/VAD/VadManager.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/LogCapture.hpp"
#include "Support/VadToneModel.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace solvane {
namespace {

using ondrel::test::VadToneVariant;
using Level = AppLogger::Level;

class VadManagerTest : public ::testing::Test {
  protected:
    std::unique_ptr<VadManager> manager(VadToneVariant variant = VadToneVariant::tone,
                                        VadConfig config = {}) {
        const auto folder = ondrel::test::writeVadToneModelAt(
            tmp.path() / ("v" + std::to_string(static_cast<int>(variant)) + ".mlmodelc"), variant);
        return std::make_unique<VadManager>(config, coreml::MLModel::load(folder));
    }

    // A quiet, varying signal whose chunks score between 0 and 1, so every sample counts.
    static std::vector<float> ramp(std::size_t count) {
        std::vector<float> samples(count);
        for (std::size_t i = 0; i < count; ++i) {
            samples[i] = static_cast<float>(0.05 * std::sin(0.01 * static_cast<double>(i)) *
                                            (static_cast<double>(i % 977) / 977.0));
        }
        return samples;
    }

    // The model input for a chunk fitted to 4,096 samples after a context.
    static std::vector<float> input(std::span<const float> context, std::vector<float> chunk) {
        std::vector<float> in(context.begin(), context.end());
        in.insert(in.end(), chunk.begin(), chunk.end());
        return in;
    }

    // fp16 keeps 11 significant bits.
    static void expectProbability(const VadResult& result, std::span<const float> in) {
        EXPECT_NEAR(result.probability, ondrel::test::vadToneProbability(in), 1e-3);
        EXPECT_NEAR(result.outputState.cellState[0], ondrel::test::vadToneMeanSquare(in),
                    1e-6 * ondrel::test::vadToneMeanSquare(in) + 1e-12);
    }

    foundation::ScopedTemporaryDirectory tmp;
};

TEST_F(VadManagerTest, ChunksAreFittedAndCarryContextAndState) {
    auto vad = manager();
    EXPECT_TRUE(vad->process(std::vector<float>{}).empty());

    // 10,000 samples: two whole chunks and 1,808 samples extended with 2,288 copies of sample 9,999.
    const std::vector<float> samples = ramp(10000);
    const auto results = vad->process(samples);
    ASSERT_EQ(results.size(), 3u);
    std::vector<float> context(64, 0.0f);
    double cell = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        std::vector<float> chunk(samples.begin() + k * 4096,
                                 samples.begin() + std::min<std::size_t>((k + 1) * 4096, 10000));
        chunk.resize(4096, samples[9999]);
        const std::vector<float> in = input(context, chunk);
        EXPECT_NEAR(results[k].probability, ondrel::test::vadToneProbability(in), 1e-3);
        // The carried state: the hidden state counts chunks, the cell state halves and adds each mean square.
        cell = 0.5 * cell + ondrel::test::vadToneMeanSquare(in);
        EXPECT_EQ(results[k].outputState.hiddenState, std::vector<float>(128, static_cast<float>(k + 1)));
        EXPECT_NEAR(results[k].outputState.cellState[127], cell, 1e-6 * cell);
        EXPECT_EQ(results[k].outputState.context, std::vector<float>(chunk.end() - 64, chunk.end()));
        context = results[k].outputState.context;
    }
    // The probabilities lie on the sigmoid's slope, where a wrong chunk would show.
    EXPECT_GT(results[2].probability, 0.05f);
    EXPECT_LT(results[2].probability, 0.95f);

    // A longer chunk is scored on its first 4,096 samples, the first chunk after 64 zeros of context.
    const std::vector<float> long5000 = ramp(5000);
    const VadResult cut = vad->processChunk(long5000);
    expectProbability(cut, input(std::vector<float>(64, 0.0f), {long5000.begin(), long5000.begin() + 4096}));
    EXPECT_EQ(cut.outputState.context, std::vector<float>(long5000.begin() + 4032, long5000.begin() + 4096));

    // An empty chunk is 4,096 zeros; its context comes from the given state.
    VadState state = VadState::initial();
    state.context.assign(64, 0.5f);
    const VadResult empty = vad->processChunk({}, state);
    expectProbability(empty, input(state.context, std::vector<float>(4096, 0.0f)));
    EXPECT_EQ(empty.outputState.context, std::vector<float>(64, 0.0f));
}

TEST_F(VadManagerTest, HiddenStateAfterNChunksIsNAndToneIsSpeech) {
    auto vad = manager();
    const auto tone = ondrel::test::synthesizeVadToneSpeech({0.0, 0.256});
    std::optional<VadState> state;
    for (int n = 1; n <= 5; ++n) {
        const VadResult result = vad->processChunk(tone.samples, state);
        EXPECT_GT(result.probability, 0.99f);
        EXPECT_TRUE(result.isVoiceActive);
        EXPECT_EQ(result.outputState.hiddenState.front(), static_cast<float>(n));
        state = result.outputState;
    }
    const VadResult silence = vad->processChunk(std::vector<float>(4096, 0.0f));
    EXPECT_LT(silence.probability, 0.01f);
    EXPECT_FALSE(silence.isVoiceActive);

    // State lists of other lengths: at most 128 / 64 values are used, the rest is zero.
    VadState odd{std::vector<float>(300, 2.0f), std::vector<float>(3, 4.0f), std::vector<float>(10, 0.0f)};
    const VadResult r = vad->processChunk(std::vector<float>(4096, 0.0f), odd);
    EXPECT_EQ(r.outputState.hiddenState, std::vector<float>(128, 3.0f));
    EXPECT_NEAR(r.outputState.cellState[2], 2.0f, 1e-6);
    EXPECT_NEAR(r.outputState.cellState[3], 0.0f, 1e-6);
}

TEST_F(VadManagerTest, ProbabilityExactlyAtTheThresholdIsVoice) {
    auto vad = manager(VadToneVariant::echo, VadConfig{0.625f});
    EXPECT_TRUE(vad->processChunk(std::vector<float>(4096, 0.625f)).isVoiceActive);
    EXPECT_FALSE(vad->processChunk(std::vector<float>(4096, std::nextafter(0.625f, 0.0f))).isVoiceActive);
}

TEST_F(VadManagerTest, OutputsAreFoundByCaseInsensitiveSubstring) {
    auto exact = manager();
    auto renamed = manager(VadToneVariant::renamedOutputs);
    const auto samples = ramp(4096 * 2);
    const auto a = exact->process(samples);
    const auto b = renamed->process(samples);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].probability, b[i].probability);
        EXPECT_EQ(a[i].outputState.hiddenState, b[i].outputState.hiddenState);
        EXPECT_EQ(a[i].outputState.cellState, b[i].outputState.cellState);
    }

    // Exact names first, then the first feature (in name order) containing the name.
    coreml::MLDictionaryFeatureProvider provider({
        {"a_vad_output_b", coreml::MLFeatureValue::withMultiArray(
                               coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::float32))},
        {"b_VAD_OUTPUT", coreml::MLFeatureValue::withMultiArray(
                             coreml::MLMultiArray::make({2}, coreml::MLMultiArrayDataType::float32))},
        {"vad_output", coreml::MLFeatureValue::withInt64(1)},
        {"x", coreml::MLFeatureValue::withMultiArray(
                  coreml::MLMultiArray::make({3}, coreml::MLMultiArrayDataType::float32))},
    });
    EXPECT_EQ(VadManager::featureValue(provider, {"VAD_output"})->count(), 1);
    EXPECT_EQ(VadManager::featureValue(provider, {"nothing", "x"})->count(), 3);
    EXPECT_EQ(VadManager::featureValue(provider, {"none"}), nullptr);
}

TEST_F(VadManagerTest, MissingOrShortOutputsFailCleanly) {
    struct Case {
        VadToneVariant variant;
        const char* logged;
        const char* thrown;
    };
    const Case cases[] = {
        {VadToneVariant::missingProbability, "No vad output found",
         "Model processing failed: Model processing failed: No VAD output"},
        {VadToneVariant::shortHiddenState, nullptr,
         "Model processing failed: Model processing failed: Output new_hidden_state holds 64 values, "
         "expected at least 128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thrown);
        auto vad = manager(c.variant);
        ondrel::test::LogCapture cap;
        try {
            vad->processChunk(std::vector<float>(4096, 0.1f));
            ADD_FAILURE() << "no error";
        } catch (const VadError& error) {
            EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
            EXPECT_STREQ(error.what(), c.thrown);
        }
        std::vector<std::string> expected;
        if (c.logged) expected.push_back(c.logged);
        expected.push_back(c.thrown); // the inner description behind the prefix, as thrown
        EXPECT_EQ(cap.lines(Level::error), expected);
    }
}

TEST_F(VadManagerTest, WithoutAModelEveryChunkIsNotInitialized) {
    VadManager vad({}, nullptr);
    EXPECT_FALSE(vad.isAvailable());
    EXPECT_THROW(vad.processChunk(std::vector<float>(4096)), VadError);
    EXPECT_TRUE(vad.process(std::vector<float>{}).empty());
    try {
        vad.process(std::vector<float>(10));
    } catch (const VadError& error) {
        EXPECT_EQ(error.kind(), VadError::Kind::notInitialized);
    }
}

} // namespace
} // namespace solvane
