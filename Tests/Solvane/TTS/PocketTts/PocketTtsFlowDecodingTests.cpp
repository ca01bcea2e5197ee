/*
 * Pins down the seeded noise generator and the flow-decoding helpers of the PocketTTS pipeline.
 * SeededRNG is checked against fixed raw and bounded outputs, flowNoiseValue and drawFlowNoise
 * against Box–Muller end values and temperature scaling, and the builders against the shapes and
 * values they produce. flowDecode then runs on scripted and generated decoder models. Its latent
 * is the first 32 transformer values plus noise drawn from the caller's generator. The noise tests
 * compare generator states against advanced to count how many raw draws a call consumed.
 */
#include "Platform/CoreML/Float16.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "ScriptedPocketTtsModel.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Support/PocketTtsModels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>

using namespace solvane;
using namespace solvane::PocketTtsSynthesizer;
using namespace ondrel::test;
using coreml::MLMultiArrayDataType;

namespace {

// Equals 2^24 + 1, one more than the 1u << 24 passed to flowNoiseValue below; every bounded value
// in the tables lies below it.
constexpr std::uint32_t kBound = 16777217;

// Gives the generator after a given number of raw next() calls, so a test can assert exactly how
// many 64-bit outputs a call used by comparing states.
SeededRNG advanced(std::uint64_t seed, int calls) {
    SeededRNG rng(seed);
    for (int i = 0; i < calls; ++i)
        rng.next();
    return rng;
}

} // namespace

TEST(PocketTtsNoise, GeneratorMatchesSplitMix64AndXoshiro256StarStar) {
    // Seed 1's first state word is checked apart from the draws, so a change in seeding shows up
    // on its own.
    EXPECT_EQ(SeededRNG(1).state()[0], 0x910A2DEC89025CC1ULL);
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> next{
        {0, {0x99ec5f36cb75f2b4ULL, 0xbf6e1f784956452aULL, 0x1a5f849d4933e6e0ULL, 0x6aa594f1262d2d2cULL}},
        {1, {0xb3f2af6d0fc710c5ULL, 0x853b559647364ceaULL, 0x92f89756082a4514ULL, 0x642e1c7bc266a3a7ULL}}};
    for (const auto& [seed, values] : next) {
        SeededRNG rng(seed);
        for (const auto value : values)
            EXPECT_EQ(rng.next(), value) << "seed " << seed;
    }
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>> bounded{
        {0, {13334003, 4806213, 4797415, 2501933, 2065454, 14281675}},
        {1, {1034000, 4666957, 535109, 12740260, 10101559, 7339431}}};
    for (const auto& [seed, values] : bounded) {
        SeededRNG rng(seed);
        for (const auto value : values)
            EXPECT_EQ(rng.next(kBound), value) << "seed " << seed;
    }
}

TEST(PocketTtsNoise, ARejectedDrawTakesAnotherOutput) {
    SeededRNG rng(4); // its 37th draw is rejected once
    std::uint32_t last = 0;
    for (int i = 0; i < 37; ++i)
        last = rng.next(kBound);
    EXPECT_EQ(last, 1461240u);
    // Thirty-seven bounded results used 38 raw outputs: the rejected output was thrown away and
    // replaced, not reused.
    EXPECT_EQ(rng.state(), advanced(4, 38).state());
}

TEST(PocketTtsNoise, BoxMullerEndsAndTemperature) {
    // The absolute value is compared so that a negative zero also passes.
    EXPECT_EQ(std::abs(flowNoiseValue(1u << 24, 12345, 1.0f)), 0.0f);
    EXPECT_NEAR(flowNoiseValue(0, 0, 1.0f), 14.3722f, 1e-3f);

    SeededRNG cold(1);
    // At temperature 0 every value is zero, yet the generator still moves on by the same 64 raw
    // draws.
    const auto zeros = drawFlowNoise(0.0f, cold);
    for (const float v : zeros)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(cold.state(), advanced(1, 64).state()); // 64 draws still taken

    const std::vector<double> golden{-0.41570295, 0.15459518, -0.93054196, -0.20387930};
    SeededRNG unit(1), warm(1);
    const auto standard = drawFlowNoise(1.0f, unit);
    // Both generators start from seed 1, so the scaled draw must be the standard draw times
    // sqrt(0.7): temperature multiplies the variance, so values scale by its square root.
    const auto scaled = drawFlowNoise(0.7f, warm);
    for (std::size_t i = 0; i < golden.size(); ++i) {
        EXPECT_NEAR(standard[i], golden[i], 1e-5);
        EXPECT_NEAR(scaled[i], golden[i] * std::sqrt(0.7), 1e-5);
    }
}

TEST(PocketTtsFlowDecoding, BuildersCopyTheirValues) {
    const auto nan = createNaNSequence();
    EXPECT_EQ(nan->shape(), (Shape{1, 1, 32}));
    // Bit patterns are compared because NaN never compares equal, not even to itself.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(nan->floatValue(i)), 0x7FC00000u);
    std::vector<float> values(32);
    std::iota(values.begin(), values.end(), 1.0f);
    EXPECT_EQ(createBosEmbedding(values)->shape(), (Shape{1, 32}));
    // Reading the sequence back gives the 32 inputs unchanged and in order.
    EXPECT_EQ(coreml::readFloats(*createSequenceFromLatent(values)), values);
    EXPECT_EQ(processingFailure([&] { createSequenceFromLatent(std::vector<float>(31)); }),
              "latent has 31 values, expected 32");

    // A float16 array read through its strides: every other element of [1, 64].
    std::vector<std::uint16_t> halves(128);
    for (int i = 0; i < 64; ++i)
        halves[static_cast<std::size_t>(2 * i)] = coreml::floatToHalf(static_cast<float>(i));
    // Strides {128, 2} step over the zero halves, so element i of the [1, 64] view holds i.
    const auto strided =
        coreml::MLMultiArray::make(halves.data(), {1, 64}, MLMultiArrayDataType::float16, {128, 2});
    // Only the first 40 values are taken; the last, 39, shows that the read followed the strides
    // and converted from float16.
    const auto flat = reshapeToFlat(*strided, 40);
    EXPECT_EQ(flat->shape(), (Shape{1, 40}));
    EXPECT_EQ(flat->floatValue(39), 39.0f);
    EXPECT_EQ(processingFailure([&] { reshapeToFlat(*strided, 65); }),
              "transformer output holds 64 Float16 values, expected at least 65 Float16 or Float32 values");
    // Enough values in the wrong element type still fail: only Float16 and Float32 are accepted.
    const auto ints = coreml::makeArray({1024}, MLMultiArrayDataType::int32, std::vector<float>(1024));
    EXPECT_EQ(processingFailure([&] { reshapeToFlat(*ints, 1024); }),
              "transformer output holds 1024 Int32 values, expected at least 1024 Float16 or Float32 values");
}

TEST(PocketTtsFlowDecoding, DecoderOutputIsFoundByNameOrTakenFirstAndReadByType) {
    foundation::ScopedTemporaryDirectory dir;
    std::vector<float> transformerValues(1024);
    std::iota(transformerValues.begin(), transformerValues.end(), 0.0f);
    const auto transformer = floatArray({1, 1, 1024}, transformerValues);
    const std::vector<std::pair<std::string, std::string>> variants{
        {"latent_final", "fp32"}, {"var_55", "fp32"}, {"latent_final", "fp16"}};
    // Covers an output found by its latent_final name, an output taken as the first one when that
    // name is absent, and a float16 output.
    for (const auto& [name, dtype] : variants) {
        SCOPED_TRACE(name + " " + dtype);
        const auto model = CoreMLPocketTtsModel::load(
            writePocketTtsFlowDecoderModel(dir.path() / (name + dtype + ".mlmodelc"), name, dtype));
        SeededRNG rng(3);
        // Temperature 0 adds nothing, so the latent is the transformer head, the values 0 through
        // 31.
        const auto latent = flowDecode(*transformer, 0.0f, *model, rng);
        EXPECT_EQ(latent, std::vector<float>(transformerValues.begin(), transformerValues.begin() + 32));
        EXPECT_EQ(rng.state(), advanced(3, 64).state());

        // With noise, the latent is the transformer head plus exactly the noise drawn from the same seed.
        SeededRNG noisy(9), reference(9);
        const auto withNoise = flowDecode(*transformer, 0.7f, *model, noisy);
        const auto noise = drawFlowNoise(0.7f, reference);
        // Float16 values between 16 and 32 are spaced 1/64 apart, so a latent near 31 can be
        // rounded by about 0.008; 0.02 allows for that.
        const float tolerance = dtype == "fp16" ? 0.02f : 1e-5f;
        for (int i = 0; i < 32; ++i)
            EXPECT_NEAR(withNoise[i], static_cast<float>(i) + noise[i], tolerance);
    }

    // The model has no outputs at all, so neither the lookup by name nor the fallback to the first
    // output finds anything.
    ScriptedPocketTtsModel empty(describeModel({}), [](const Arrays&) { return Arrays{}; });
    SeededRNG rng(1);
    EXPECT_EQ(processingFailure([&] { flowDecode(*transformer, 0.7f, empty, rng); }),
              "Missing fused flow decoder latent_final output");
    // The output is found by name but holds 16 values, fewer than the 32 a latent needs.
    ScriptedPocketTtsModel tooShort(describeModel({{"latent_final", {1, 16}}}), [](const Arrays&) {
        return Arrays{{"latent_final", floatArray({1, 16}, std::vector<float>(16))}};
    });
    EXPECT_EQ(
        processingFailure([&] { flowDecode(*transformer, 0.7f, tooShort, rng); }),
        "flow decoder output latent_final holds 16 Float32 values, expected at least 32 Float16 or Float32 "
        "values");
}
