// The decoder's building blocks: the encoder frame view and its copies, the decoder projection layout, the
// joint decision checks, duration bins and the decoder state.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"
#include "Solvane/Shared/ANEMemoryUtils.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ondrel::test {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using solvane::ASRError;
using solvane::EncoderFrameView;
using solvane::TdtModelInference;

using Shape = std::vector<std::int64_t>;

// A Float32 array whose element at logical index i holds i.
std::shared_ptr<MLMultiArray> ramp(Shape shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    // Values are set by logical index, so a strided or padded array still reads i at logical
    // position i whatever its element type.
    auto array = MLMultiArray::make(std::move(shape), type);
    for (std::int64_t i = 0; i < array->count(); ++i)
        array->setValue(i, static_cast<double>(i));
    return array;
}

// Returns the message of an ASRError after checking it is a processing failure. Returns "<no
// error>" if the action completes. Any other exception propagates out of the test.
std::string processingMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        return error.message();
    }
    return "<no error>";
}

TEST(EncoderFrameView, ChoosesItsAxesAndCountsUsableFrames) {
    struct Row {
        Shape shape;
        int validLength, hidden, hiddenAxis, count;
    };
    // First row: both sides 1024, axis 1 wins. Second: 188 time frames capped at the valid 100.
    // Third: only 30 frames exist, so the valid length of 40 is cut to 30.
    const Row rows[] = {
        {{1, 1024, 1024}, 2000, 1024, 1, 1024}, // both axes match: axis 1 is hidden
        {{1, 188, 1024}, 100, 1024, 2, 100},    // time first, capped by the valid length
        {{1, 512, 30}, 40, 512, 1, 30},
    };
    for (const Row& row : rows) {
        const EncoderFrameView view(ramp(row.shape), row.validLength, row.hidden);
        EXPECT_EQ(view.hiddenAxis, row.hiddenAxis);
        // The time axis is whichever of axes 1 and 2 is not hidden, hence 3 minus the hidden axis.
        EXPECT_EQ(view.timeAxis, 3 - row.hiddenAxis);
        EXPECT_EQ(view.count, row.count);
        EXPECT_EQ(view.hiddenSize, row.hidden);
    }
}

TEST(EncoderFrameView, RejectsMalformedOutputsWithTheirMessages) {
    // Kept alive for the zero-stride array below, which borrows this array's data pointer.
    const auto storage = ramp({1, 4, 3});
    const std::pair<std::function<void()>, std::string> rows[] = {
        {[] {
             EncoderFrameView(ramp({1, 1024}), 5, 1024);
         },
         "Invalid encoder output shape: [1, 1024]"},
        {[] {
             EncoderFrameView(ramp({2, 4, 3}), 5, 4);
         },
         "Unsupported batch dimension: 2"},
        {[] {
             EncoderFrameView(ramp({1, 5, 3}), 5, 4);
         },
         "Encoder hidden size mismatch: [1, 5, 3], expected 4"},
        {[] {
             EncoderFrameView(ramp({1, 4, 3}), 0, 4);
         },
         "Encoder output has no frames"},
        {[] {
             EncoderFrameView(ramp({1, 4, 3}, MLMultiArrayDataType::float16), 3, 4);
         },
         "Unsupported encoder output type: Float16"},
        {[] {
             EncoderFrameView(ramp({1, 4, 3}), 3, 4).copyFrame(3, nullptr, 1);
         },
         "Encoder frame index out of range: 3"},
        {[] {
             EncoderFrameView(ramp({1, 4, 3}), 3, 4).copyFrame(-1, nullptr, 1);
         },
         "Encoder frame index out of range: -1"},
        {[] {
             float d[4];
             // A destination stride of 2^32 is refused before anything is written, so the
             // four-element buffer is never overrun.
             EncoderFrameView(ramp({1, 4, 3}), 3, 4).copyFrame(0, d, std::int64_t{1} << 32);
         },
         "Destination stride exceeds supported range"},
    };
    for (const auto& [action, message] : rows)
        EXPECT_EQ(processingMessage(action), message);

    // Same memory and shape, but with hidden stride 0. Construction passes and only the copy
    // reports the bad stride.
    const auto zeroHidden =
        MLMultiArray::make(storage->dataPointer(), {1, 4, 3}, MLMultiArrayDataType::float32, {12, 0, 1});
    EXPECT_EQ(processingMessage([&] {
                  float d[4];
                  EncoderFrameView(zeroHidden, 3, 4).copyFrame(0, d, 1);
              }),
              "Invalid hidden stride: 0");
}

TEST(EncoderFrameView, CopiesFramesLikeAPlainLoopForEveryLayout) {
    constexpr int hidden = 23, frames = 7; // an odd hidden size leaves a tail after the four-wide steps
    const auto channelMajor = ramp({1, hidden, frames});
    const auto timeMajor = ramp({1, frames, hidden});
    // Padded time axis: the aligned layout the runtime's own arrays use.
    const auto aligned =
        solvane::ANEMemoryUtils::createAlignedArray({1, hidden, frames}, MLMultiArrayDataType::float32, true);
    coreml::writeFloats(*aligned, coreml::readFloats(*channelMajor));
    for (const auto& array : {channelMajor, timeMajor, aligned}) {
        const EncoderFrameView view(array, frames, hidden);
        const bool hiddenFirst = view.hiddenAxis == 1;
        // Destinations are pre-filled with -1 and only every stride-th slot is checked, so a
        // stride of 3 proves the gaps are skipped.
        for (const std::int64_t destinationStride : {1, 3}) {
            for (int t = 0; t < frames; ++t) {
                std::vector<float> destination(hidden * destinationStride, -1.0f);
                view.copyFrame(t, destination.data(), destinationStride);
                for (int k = 0; k < hidden; ++k) {
                    // The expected value is read by logical index: k*frames+t when hidden comes
                    // first, t*hidden+k when time comes first.
                    const float expected =
                        hiddenFirst ? array->floatValue(k * frames + t) : array->floatValue(t * hidden + k);
                    ASSERT_EQ(destination[k * destinationStride], expected) << t << " " << k;
                }
            }
        }
    }
}

TEST(TdtModelInference, NormalizesProjectionsAndRejectsOtherShapes) {
    // The aligned decoder step has stride 16 on its hidden axis; the source is time-major and packed.
    auto destination =
        solvane::ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
    // Precondition of the case: the destination's hidden stride is padded, so a raw memcpy from
    // the packed source would scatter values wrongly.
    ASSERT_EQ(destination->strides()[1], 16);
    const auto source = ramp({1, 1, 640});
    // A supplied destination is filled and returned as the same pointer; its logical values then
    // equal the source's.
    EXPECT_EQ(TdtModelInference{}.normalizeDecoderProjection(*source, destination), destination);
    EXPECT_EQ(coreml::readFloats(*destination), coreml::readFloats(*source));

    const TdtModelInference inference;
    const std::pair<std::function<void()>, std::string> rows[] = {
        {[&] { inference.normalizeDecoderProjection(*ramp({640})); },
         "Invalid decoder projection rank: [640]"},
        {[&] {
             inference.normalizeDecoderProjection(*ramp({2, 640, 1}));
         },
         "Unsupported decoder batch dimension: 2"},
        {[&] {
             inference.normalizeDecoderProjection(*ramp({1, 640, 1}, MLMultiArrayDataType::int32));
         },
         "Unsupported decoder projection type: Int32"},
        {[&] {
             inference.normalizeDecoderProjection(*ramp({1, 639, 1}));
         },
         "Decoder projection hidden size mismatch: [1, 639, 1]"},
        {[&] {
             inference.normalizeDecoderProjection(*ramp({1, 2, 640}));
         },
         "Decoder projection time axis must be 1: [1, 2, 640]"},
        // Both axes 640: axis 2 is the hidden one, so axis 1 is taken for time.
        {[&] {
             inference.normalizeDecoderProjection(*ramp({1, 640, 640}));
         },
         "Decoder projection time axis must be 1: [1, 640, 640]"},
        {[&] {
             // The source is valid here; the refusal comes from the prepared destination, whose
             // hidden size sits on the wrong axis.
             inference.normalizeDecoderProjection(*ramp({1, 640, 1}), ramp({1, 1, 640}));
         },
         "Prepared decoder step shape mismatch: 1x1x640"},
    };
    for (const auto& [action, message] : rows)
        EXPECT_EQ(processingMessage(action), message);
}

TEST(TdtModelInference, ReadsJointDecisionsAndChecksTheirOutputs) {
    const auto i32 = [](std::vector<float> v, Shape shape = {1, 1, 1}) {
        return coreml::makeArray(std::move(shape), MLMultiArrayDataType::int32, v);
    };
    const auto f32 = [](std::vector<float> v, Shape shape = {1, 1, 1}) {
        return coreml::makeArray(std::move(shape), MLMultiArrayDataType::float32, v);
    };
    using Features = std::map<std::string, MLFeatureValue>;
    const Features base{{"token_id", i32({35})}, {"token_prob", f32({1.25f})}, {"duration", i32({3})}};
    // Copies base, removes the dropped names, then adds or overwrites the extras; each case
    // changes only what it names.
    const auto with = [&](Features extra, std::vector<std::string> drop = {}) {
        Features f = base;
        for (const auto& name : drop)
            f.erase(name);
        for (auto& [k, v] : extra)
            f[k] = v;
        return MLDictionaryFeatureProvider(f);
    };

    // The second argument says whether top-K is wanted. Even when it is, absent top-K outputs are
    // accepted and left empty.
    const auto plain = TdtModelInference::readJointDecision(with({}), true);
    EXPECT_EQ(plain.tokenId, 35);
    EXPECT_EQ(plain.probability, 1.25f); // unclamped
    EXPECT_EQ(plain.durationBin, 3);
    EXPECT_FALSE(plain.topKIds || plain.topKLogits);
    const auto topK = TdtModelInference::readJointDecision(
        with({{"top_k_ids", i32({4, 5}, {1, 2})}, {"top_k_logits", f32({0.5f, -1.0f}, {1, 2})}}), true);
    EXPECT_EQ(topK.topKIds, (std::vector<int>{4, 5}));
    EXPECT_EQ(topK.topKLogits, (std::vector<float>{0.5f, -1.0f}));
    // Only ids: fine when top-K is not wanted.
    EXPECT_FALSE(TdtModelInference::readJointDecision(with({{"top_k_ids", i32({4})}}), false).topKIds);

    // The first case drops both token_id and duration, and the message names token_id, so token_id
    // is checked before duration.
    const std::pair<MLDictionaryFeatureProvider, std::string> rows[] = {
        {with({}, {"token_id", "duration"}), "Joint decision output missing token_id"},
        {with({}, {"token_prob"}), "Joint decision output missing token_prob"},
        {with({}, {"duration"}), "Joint decision output missing duration"},
        {with({{"duration", i32({1, 2}, {1, 2})}}), "Joint decision returned unexpected tensor shapes"},
        {with({{"top_k_ids", i32({4})}}),
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {with({{"top_k_ids", i32({4, 5}, {2})}, {"top_k_logits", f32({1})}}),
         "Joint decision top-K length mismatch: 2 vs 1"},
        {with({{"top_k_ids", f32({4})}, {"top_k_logits", f32({1})}}),
         "Expected Int32 for top_k_ids, got 65568"},
        {with({{"top_k_ids", i32({4})}, {"top_k_logits", i32({1})}}),
         "Expected Float32 for top_k_logits, got 131104"},
    };
    for (const auto& [output, message] : rows)
        EXPECT_EQ(processingMessage([&] { TdtModelInference::readJointDecision(output, true); }), message);
}

TEST(TdtDurationMapping, MapsBinsAndRejectsOthers) {
    const std::vector<int> bins = solvane::TdtConfig::defaultConfig().durationBins;
    // The bin index selects an entry of the bins list: index 1 of {0, 2, 5} gives 2. Index 4 is
    // valid and index 5 is refused, so the default config has five bins.
    EXPECT_EQ(solvane::TdtDurationMapping::mapDurationBin(4, bins), 4);
    EXPECT_EQ(solvane::TdtDurationMapping::mapDurationBin(1, {0, 2, 5}), 2);
    for (const int bin : {5, -1})
        EXPECT_EQ(processingMessage([&] { solvane::TdtDurationMapping::mapDurationBin(bin, bins); }),
                  "Duration bin index out of range: " + std::to_string(bin));
}

TEST(TdtDecoderState, StartsZeroedAndResetsInPlace) {
    // Two layers give hidden and cell arrays of shape {2, 1, 640}, 1280 elements each.
    solvane::TdtDecoderState state(2);
    EXPECT_EQ(state.hiddenState->shape(), (Shape{2, 1, 640}));
    EXPECT_EQ(state.cellState->shape(), (Shape{2, 1, 640}));
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    const auto hidden = state.hiddenState;
    const auto cell = state.cellState;
    // Dirties every seventh element, so a reset that only cleared a prefix would be caught.
    for (std::int64_t i = 0; i < hidden->count(); i += 7) {
        hidden->setValue(i, 1.5);
        cell->setValue(i, -2.0);
    }
    state.lastToken = 7;
    state.predictorOutput = ramp({1, 640, 1});
    state.timeJump = 3;
    // reset zeroes in place: the same array pointers stay and the optional fields are cleared.
    state.reset();
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.cellState, cell);
    EXPECT_EQ(coreml::readFloats(*hidden), std::vector<float>(1280, 0.0f));
    EXPECT_EQ(coreml::readFloats(*cell), std::vector<float>(1280, 0.0f));
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    EXPECT_EQ(solvane::TdtDecoderState::make(1).hiddenState->shape(), (Shape{1, 1, 640}));

    // update(from:) takes what the decoder gave and keeps the rest.
    const auto newHidden = ramp({2, 1, 640});
    // Only h_out is supplied; the cell state keeps its previous array because no cell output is
    // given.
    state.update(MLDictionaryFeatureProvider({{"h_out", newHidden}}));
    EXPECT_EQ(state.hiddenState, newHidden);
    EXPECT_EQ(state.cellState, cell);
}

TEST(TdtDecoderV2, ForcesTheBlankAndKeepsConcurrencyPositive) {
    solvane::ASRConfig config;
    config.parallelChunkConcurrency = 0;
    const solvane::TdtDecoderV2 v2(config);
    // The blank id is forced to 1024 and a concurrency of 0 is raised to 1.
    EXPECT_EQ(v2.config.tdtConfig.blankId, 1024);
    EXPECT_EQ(v2.config.parallelChunkConcurrency, 1);
    config.tdtConfig.blankId = 1024;
    EXPECT_EQ(solvane::TdtDecoderV2(config).config, config); // already 1024: stored as given
}

} // namespace
} // namespace ondrel::test
