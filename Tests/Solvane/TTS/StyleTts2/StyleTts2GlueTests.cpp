// The seeded noise, the noise schedule, duration rounding and alignment, the small matrix helpers and the
// multi-array builders and readers of the StyleTTS2 chain.
#include "Solvane/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace solvane {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Returns the StyleTTS2Error thrown by f, or records a failure and returns a notInitialized
// placeholder when f does not throw.
template <typename F>
StyleTTS2Error capture(F&& f) {
    try {
        f();
    } catch (const StyleTTS2Error& e) {
        return e;
    }
    ADD_FAILURE() << "no StyleTTS2Error";
    return StyleTTS2Error::notInitialized();
}

TEST(StyleTts2Noise, SeededSequence) {
    StyleTTS2NoiseSource one(1);
    EXPECT_EQ(StyleTTS2NoiseSource(1).nextUInt64(), 0x910A2DEC89025CC1ull);
    // Consecutive Gaussian draws from one seeded source are reproducible to within 1e-6.
    EXPECT_NEAR(one.nextGaussian(), -0.0282497f, 1e-6);
    EXPECT_NEAR(one.nextGaussian(), -0.2279195f, 1e-6);

    StyleTTS2NoiseSource zero(0), replaced(0xDEADBEEFCAFEBABEull);
    // A zero seed gives the same draws as the seed passed to replaced.
    EXPECT_EQ(zero.nextGaussianArray(16), replaced.nextGaussianArray(16));

    StyleTTS2NoiseSource a(42), b(42);
    // Asking for zero values draws nothing: the state still equals the seed, 42.
    EXPECT_TRUE(a.nextGaussianArray(0).empty());
    EXPECT_EQ(a.state, 42u);
    const auto three = a.nextGaussianArray(3);
    // Three Gaussians move the state as far as six raw draws do, so each Gaussian consumes two raw
    // values.
    for (int i = 0; i < 6; ++i)
        b.nextUInt64();
    EXPECT_EQ(three.size(), 3u);
    EXPECT_EQ(a.state, b.state);
}

TEST(StyleTts2Noise, KarrasSchedule) {
    // Five steps give six sigmas: the schedule from 3.0 down to 0.0001, then a final 0 appended
    // for the last step.
    const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(
        StyleTTS2Constants::diffusionSteps, StyleTTS2Constants::sigmaMin, StyleTTS2Constants::sigmaMax,
        StyleTTS2Constants::rhoSchedule);
    const double expected[] = {3.0, 0.557915, 0.0703622, 0.00475782, 0.0001};
    ASSERT_EQ(sigmas.size(), 6u);
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5) << i;
    EXPECT_EQ(sigmas[5], 0.0);
    // A single step is rejected as invalidTensorShape.
    EXPECT_EQ(capture([] { StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.1, 1, 7); }).kind(),
              StyleTTS2Error::Kind::invalidTensorShape);
}

TEST(StyleTts2Glue, RoundDurations) {
    // Each row's logistic sum is 0.2, 0.5, 1.5 and 2.5 (logit 0 gives 0.5, +-100 give 1 and 0 in floats).
    const float big = 100.0f;
    // logistic(log 0.25) = 0.25 / 1.25 = 0.2, the first row's sum.
    const float row02 = std::log(0.25f);
    const std::vector<float> logits = {row02, -big, -big, 0, -big, -big, big, 0, -big, big, big, 0};
    // Four tokens of three logits each. Sums 0.2, 0.5, 1.5 and 2.5 become 1, 1, 2 and 3: halves
    // round up, and a sum that rounds to 0 is raised to 1.
    auto array = coreml::makeArray({1, 4, 3}, MLMultiArrayDataType::float32, logits);
    EXPECT_EQ(StyleTTS2GlueOps::roundDurations(*array), (std::vector<int>{1, 1, 2, 3}));

    // A rank-2 input is rejected; the error names the tensor and gives the expected and actual
    // shapes.
    auto rank2 = coreml::makeArray({1, 40}, MLMultiArrayDataType::float32, std::vector<float>(40));
    const auto shapeError = capture([&] { StyleTTS2GlueOps::roundDurations(*rank2); });
    EXPECT_EQ(shapeError.kind(), StyleTTS2Error::Kind::invalidTensorShape);
    EXPECT_EQ(shapeError.text(), "duration_logits");
    EXPECT_EQ(shapeError.expected(), "[1, T, C]");
    EXPECT_EQ(shapeError.got(), "[1, 40]");

    std::vector<float> withNaN = logits;
    // Index 7 falls in the third token's row; a NaN there fails as inferenceFailed rather than
    // producing a duration.
    withNaN[7] = std::numeric_limits<float>::quiet_NaN();
    auto nanArray = coreml::makeArray({1, 4, 3}, MLMultiArrayDataType::float32, withNaN);
    const auto nanError = capture([&] { StyleTTS2GlueOps::roundDurations(*nanArray); });
    EXPECT_EQ(nanError.kind(), StyleTTS2Error::Kind::inferenceFailed);
    EXPECT_EQ(nanError.text(), "duration_logits");
}

TEST(StyleTts2Glue, AlignmentAndAlignedProduct) {
    const std::vector<int> durations = {2, 1, 3};
    // The matrix is tokens by frames, row-major: each token's row has ones over its own
    // consecutive frames, 2 + 1 + 3 = 6 in all.
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    EXPECT_EQ(alignment.totalFrames, 6);
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 0, //
                                                    0, 0, 1, 0, 0, 0, //
                                                    0, 0, 0, 1, 1, 1}));

    // Two channels over the three tokens: each token's feature repeats over its frames.
    const std::vector<float> features = {1, 2, 3, 10, 20, 30};
    // Channels by tokens times tokens by frames gives channels by frames: 2 x 3 times 3 x 6 makes
    // 2 x 6.
    EXPECT_EQ(StyleTTS2GlueOps::matmulAligned(features, 2, 3, alignment.matrix, 6),
              (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));

    const std::vector<int> negative = {1, -1};
    // A negative duration is refused before any matrix is built.
    EXPECT_EQ(capture([&] { StyleTTS2GlueOps::buildAlignmentMatrix(negative); }).kind(),
              StyleTTS2Error::Kind::invalidTensorShape);
    // Claiming 4 tokens does not match 6 features over 2 channels, nor the 6-frame alignment.
    const auto sizeError = capture([&] { StyleTTS2GlueOps::matmulAligned(features, 2, 4, alignment.matrix, 6); });
    EXPECT_EQ(sizeError.kind(), StyleTTS2Error::Kind::invalidTensorShape);
    EXPECT_EQ(sizeError.text(), "matmulAligned");
}

TEST(StyleTts2Glue, ShiftTransposeAndBlend) {
    const std::vector<float> v = {1, 2, 3, 4, 5, 6};
    // Each row of 3 shifts right by one and repeats its first value: 1 2 3 becomes 1 1 2. The
    // transpose turns 2 x 3 into 3 x 2.
    EXPECT_EQ(StyleTTS2GlueOps::hifiganShift(v, 2, 3), (std::vector<float>{1, 1, 2, 4, 4, 5}));
    EXPECT_EQ(StyleTTS2GlueOps::transposeLast2D(v, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // 2 x 2 does not cover six values, and zero columns is refused too; each error names the
    // operation.
    for (auto bad : {std::pair{2, 2}, std::pair{6, 0}}) {
        EXPECT_EQ(capture([&] { StyleTTS2GlueOps::hifiganShift(v, bad.first, bad.second); }).text(), "hifiganShift");
        EXPECT_EQ(capture([&] { StyleTTS2GlueOps::transposeLast2D(v, bad.first, 2); }).text(), "transposeLast2D");
    }

    std::vector<float> pred(256), ref(256);
    for (int i = 0; i < 256; ++i) {
        pred[i] = static_cast<float>(i);
        ref[i] = 1000.0f;
    }
    // The first half of each 256-value vector blends into ref128 with weight 0.25, the second half
    // into s128 with 0.5: ref128[4] = 0.25*4 + 0.75*1000 = 751, and s128[0] = 0.5*128 + 0.5*1000 =
    // 564.
    const auto blended = StyleTTS2GlueOps::blendStyle(pred, ref, 0.25f, 0.5f);
    ASSERT_EQ(blended.ref128.size(), 128u);
    ASSERT_EQ(blended.s128.size(), 128u);
    EXPECT_FLOAT_EQ(blended.ref128[4], 0.25f * 4 + 750.0f);
    EXPECT_FLOAT_EQ(blended.s128[0], 0.5f * 128 + 500.0f);
    // 255 values cannot be split into two halves of 128.
    EXPECT_EQ(capture([&] { StyleTTS2GlueOps::blendStyle(std::span(pred).first(255), ref, 0.3f, 0.7f); }).kind(),
              StyleTTS2Error::Kind::invalidTensorShape);
}

TEST(StyleTts2MultiArray, BuildAndRead) {
    const float one = 7.5f;
    // An empty shape means a scalar holding one element; two values with an empty shape are
    // refused.
    const auto scalar = StyleTTS2MultiArray::makeFloat32(std::span(&one, 1), {});
    EXPECT_TRUE(StyleTTS2MultiArray::shape(*scalar).empty());
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*scalar), (std::vector<float>{7.5f}));
    const std::vector<float> two = {1, 2};
    EXPECT_EQ(capture([&] { StyleTTS2MultiArray::makeFloat32(two, {}); }).kind(),
              StyleTTS2Error::Kind::invalidTensorShape);

    const std::vector<std::int32_t> ids = {0, 16, 176};
    const std::vector<int> idShape = {1, 3};
    const auto idArray = StyleTTS2MultiArray::makeInt32(ids, idShape);
    EXPECT_EQ(idArray->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(StyleTTS2MultiArray::shape(*idArray), idShape);
    // Int32 arrays are read back as floats.
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*idArray), (std::vector<float>{0, 16, 176}));

    const std::vector<float> values = {0.5f, -2.0f, 3.25f, 1024.0f};
    // These values are exact in float16 and float64, so reading them back as float32 must give
    // them unchanged.
    for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float64}) {
        const auto array = coreml::makeArray({2, 2}, type, values);
        EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*array), values) << coreml::toString(type);
    }

    // A [2, 2] view over a [2, 3] buffer (row stride 3): the padding column is skipped.
    float storage[] = {1, 2, -99, 3, 4, -99};
    // The strides are in elements, so index [1][0] reads storage[3] and the -99 padding is
    // skipped.
    const auto strided = MLMultiArray::make(storage, {2, 2}, MLMultiArrayDataType::float32, {3, 1});
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*strided), (std::vector<float>{1, 2, 3, 4}));
}

} // namespace
} // namespace solvane
