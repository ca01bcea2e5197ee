// The unified greedy transducer decoder on scripted decoder and joint models run by the real runtime.
#include "UnifiedScriptedModels.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

using Emission = UnifiedRnntDecoder::Emission;
using unifiedtest::WrappedModel;

constexpr int kA = 5, kB = 6, kC = 7; // classes 1, 2, 3

// [1, 4, frames] with channel 0 holding the frame codes (the other channels 0), as fp16 so that reading
// it also exercises the widening.
std::shared_ptr<coreml::MLMultiArray> encoded(const std::vector<int>& codes) {
    const auto frames = static_cast<std::int64_t>(codes.size());
    // In the row-major [1, 4, frames] layout, channel c of frame t sits at c * frames + t, so the
    // first `frames` values are channel 0; codes {2, 0} give {2, 0, 0, 0, 0, 0, 0, 0}.
    std::vector<float> values(static_cast<std::size_t>(4 * frames), 0.0f);
    for (std::size_t t = 0; t < codes.size(); ++t)
        values[t] = static_cast<float>(codes[t]);
    return coreml::makeArray({1, 4, frames}, coreml::MLMultiArrayDataType::float16, values);
}

class UnifiedRnntDecoderTest : public ::testing::Test {
  protected:
    UnifiedRnntDecoderTest() {
        auto options = unifiedtest::unifiedScriptedOptions();
        // The expected emissions show that each row below is keyed by a frame code and the class
        // of the previous token, with 0 for the blank. After A (class 1) comes B, and after B
        // (class 2) comes A again. Code 2 has no row for C's class 3, so it falls back to the
        // blank 1024.
        options.tokenClass = {{kA, 1}, {kB, 2}, {kC, 3}};
        // Code 1 never gives the blank: A, B, A, B, ...
        options.rows[{1, 0}] = {kA, 0.5f};
        options.rows[{1, 1}] = {kB, 0.25f};
        options.rows[{1, 2}] = {kA, 0.5f};
        // Code 2 gives C once.
        options.rows[{2, 0}] = {kC, 0.75f};
        options.rows[{2, 1}] = {kC, 0.75f};
        options.rows[{2, 2}] = {kC, 0.75f};
        // The models are written as compiled folders and loaded through wrap. The decoder under
        // test therefore runs the real runtime while every call and input is counted.
        ondrel::test::writeScriptedDecoder(tmp.path() / "decoder->mlmodelc", options);
        ondrel::test::writeScriptedJoint(tmp.path() / "joint.mlmodelc", options);
        decoderModel = unifiedtest::wrap(tmp.path() / "decoder->mlmodelc");
        jointModel = unifiedtest::wrap(tmp.path() / "joint.mlmodelc");
        decoder =
            std::make_unique<UnifiedRnntDecoder>(decoderModel, jointModel, UnifiedConfig::shipped(13, 13));
    }

    // The scripted decoder's h_out is h_in + 1: the stored state counts the network runs it has seen.
    static float stateCount(const UnifiedRnntDecoder& d) { return d.hState()->floatValue(0); }

    // Declared first so the folder exists before the constructor writes into it, and outlives the
    // models loaded from it, which are destroyed before it.
    foundation::ScopedTemporaryDirectory tmp{"unified-rnnt"};
    std::shared_ptr<WrappedModel> decoderModel, jointModel;
    std::unique_ptr<UnifiedRnntDecoder> decoder;
};

TEST_F(UnifiedRnntDecoderTest, DecodesFramesGreedily) {
    struct Case {
        std::string name;
        std::vector<int> codes;
        std::int64_t lower, upper, offset;
        std::vector<Emission> emissions;
        int decoderRuns, jointRuns;
        std::int32_t lastToken;
        float stateCount;
    };
    // Expected for the never-blank case: A and B alternating at local frame 0, ten of them, after
    // which the decoder moves on to the next frame.
    std::vector<Emission> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back({i % 2 == 0 ? kA : kB, 0, i % 2 == 0 ? 0.5f : 0.25f});
    // The counts follow one decoder run up front on the carried token, plus one per emitted
    // symbol, and one joint run per symbol plus one per frame ending on the blank. The never-blank
    // case gives 1 + 10 decoder runs and 10 + 1 joint runs, because the tenth symbol ends frame 0
    // without a joint run. The state count rises only with emitted symbols.
    const Case cases[] = {
        {"empty range: one network run, state unchanged", {1, 1}, 1, 1, 0, {}, 1, 0, 1024, 0},
        {"blank first on every frame: state unchanged", {0, 0, 0}, 0, 3, 0, {}, 1, 3, 1024, 0},
        {"never blank: ten symbols, then the next frame from the tenth",
         {1, 0},
         0,
         2,
         0,
         ten,
         11,
         11,
         kB,
         10},
        {"offset added to the local frame", {0, 0, 0, 0, 0, 2}, 5, 6, 100, {{kC, 105, 0.75f}}, 2, 2, kC, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        decoder->reset();
        // The cases share the fixture's decoder and counters, so each case starts from the blank
        // and zero state with fresh counts.
        decoderModel->calls = jointModel->calls = 0;
        EXPECT_EQ(decoder->decode(*encoded(c.codes), c.lower, c.upper, c.offset), c.emissions);
        EXPECT_EQ(decoderModel->calls, c.decoderRuns);
        EXPECT_EQ(jointModel->calls, c.jointRuns);
        EXPECT_EQ(decoder->lastToken(), c.lastToken);
        EXPECT_EQ(stateCount(*decoder), c.stateCount);
        EXPECT_EQ(decoder->cState()->floatValue(0), 0.0f);
    }
}

TEST_F(UnifiedRnntDecoderTest, CarriesStateAcrossCallsAndResetStartsFromTheBlank) {
    // Frame 0 (code 2) emits C and commits one decoder run, so the carried state holds 1.
    EXPECT_EQ(decoder->decode(*encoded({2, 0}), 0, 2, 0), (std::vector<Emission>{{kC, 0, 0.75f}}));
    // The next call starts by running the network on the carried token and state.
    decoderModel->inputs.clear();
    EXPECT_EQ(decoder->decode(*encoded({0}), 0, 1, 0), (std::vector<Emission>{}));
    ASSERT_FALSE(decoderModel->inputs.empty());
    EXPECT_EQ(decoderModel->inputs.front().at("targets"), (std::vector<float>{kC}));
    EXPECT_EQ(decoderModel->inputs.front().at("h_in").front(), 1.0f);

    decoder->reset();
    decoderModel->inputs.clear();
    decoder->decode(*encoded({0}), 0, 1, 0);
    const auto& first = decoderModel->inputs.front();
    // After reset the first run is back on the blank 1024, with a one-token length and an all-zero
    // state of 2 × 640 values.
    EXPECT_EQ(first.at("targets"), (std::vector<float>{1024}));
    EXPECT_EQ(first.at("target_length"), (std::vector<float>{1}));
    for (const char* state : {"h_in", "c_in"}) {
        ASSERT_EQ(first.at(state).size(), 2u * 640u);
        EXPECT_TRUE(
            std::all_of(first.at(state).begin(), first.at(state).end(), [](float v) { return v == 0; }));
    }
}

TEST_F(UnifiedRnntDecoderTest, AFailedCallLeavesTheStateAsItWas) {
    // Frame 0 emits C (two joint calls), frames 1 and 2 one call each; the fifth call, on frame 3, fails.
    jointModel->failAt = 5;
    // The joint's own error escapes as std::runtime_error, not as ASRError.
    EXPECT_THROW(decoder->decode(*encoded({2, 0, 0, 0}), 0, 4, 0), std::runtime_error);
    // Nothing is committed until the call finishes, so the blank and the zero state from
    // construction remain.
    EXPECT_EQ(decoder->lastToken(), 1024);
    EXPECT_EQ(stateCount(*decoder), 0.0f);
    // calls has moved past failAt, so the repeat runs through and gives C again from the untouched
    // state.
    EXPECT_EQ(decoder->decode(*encoded({2, 0, 0, 0}), 0, 4, 0), (std::vector<Emission>{{kC, 0, 0.75f}}));
}

TEST_F(UnifiedRnntDecoderTest, MissingOutputs) {
    // No "token_prob": the emission's probability is 0.
    jointModel->change = [](int, std::shared_ptr<coreml::MLFeatureProvider> out) {
        return unifiedtest::without(*out, {"token_prob"});
    };
    EXPECT_EQ(decoder->decode(*encoded({2}), 0, 1, 0), (std::vector<Emission>{{kC, 0, 0.0f}}));

    struct Case {
        std::shared_ptr<WrappedModel> model;
        std::string output;
        std::string message;
    };
    const Case cases[] = {
        {decoderModel, "decoder", "ASR processing failed: Unified decoder failed"},
        {decoderModel, "c_out", "ASR processing failed: Unified decoder failed"},
        {jointModel, "token_id", "ASR processing failed: Unified joint decision missing token_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // Both hooks are cleared so that each case removes just one output from one model.
        decoderModel->change = jointModel->change = nullptr;
        const std::string name = c.output;
        // The name is captured by copy because the hook is stored in the model and outlives this
        // iteration.
        c.model->change = [name](int, std::shared_ptr<coreml::MLFeatureProvider> out) {
            return unifiedtest::without(*out, {name});
        };
        try {
            decoder->decode(*encoded({0}), 0, 1, 0);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_STREQ(error.what(), c.message.c_str());
        }
    }
}

TEST_F(UnifiedRnntDecoderTest, RefusesARangeOutsideTheOutput) {
    // An upper bound past the two frames is refused, and so is a lower bound above the upper one.
    // Lower equal to upper is an empty range that still decodes.
    EXPECT_THROW(decoder->decode(*encoded({0, 0}), 1, 3, 0), ASRError);
    EXPECT_THROW(decoder->decode(*encoded({0, 0}), 2, 1, 0), ASRError);
}

} // namespace
} // namespace solvane
