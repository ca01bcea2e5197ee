/*
 * Exercises MLModel end to end: loading a compiled fixture from the source tree, and building
 * small models with MILModelBuilder into scoped temporary folders, then predicting and checking
 * outputs, descriptions and errors. Models are loaded from the written folder, fed through
 * MLDictionaryFeatureProvider and read back with readFloats or readInt32s. TwoLayer keeps one set
 * of weights so that the built model and its double-precision reference loop see the same numbers.
 */
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <cmath>
#include <gtest/gtest.h>

using namespace coreml;
using ondrel::test::MILModelBuilder;
namespace fs = std::filesystem;

namespace {

// ONDREL_SOURCE_DIR must be defined when this file is compiled; fixtures are read from the source
// tree, not copied next to the binary.
const fs::path kFixtures = fs::path(ONDREL_SOURCE_DIR) / "Tests" / "Fixtures" / "coreml";

// Deterministic sine values in [-scale, scale] at 0.7 radians per step; for example ramp(3, 1)
// gives sin(0), sin(0.7), sin(1.4), about 0, 0.644, 0.985. The offset shifts the phase so that
// vectors of equal length differ.
std::vector<float> ramp(std::size_t n, float scale, float offset = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.7f + offset) * scale;
    return v;
}

// Takes the map by value and moves it into the provider, so callers can pass a brace-initialised
// map directly.
MLDictionaryFeatureProvider features(std::map<std::string, MLFeatureValue> m) { return MLDictionaryFeatureProvider(std::move(m)); }

// [1, 4] -> linear(4->6) -> gelu -> layer_norm -> linear(6->3) -> softmax
struct TwoLayer {
    // w1 holds 24 = 6*4 values read as a [6, 4] row-major weight, output index first, matching
    // w1[o * 4 + i] in reference(); w2 likewise holds 18 = 3*6 values for [3, 6].
    std::vector<float> w1 = ramp(24, 0.5f), b1 = ramp(6, 0.1f, 1), w2 = ramp(18, 0.4f, 2), b2 = ramp(3, 0.2f, 3);
    std::vector<float> gamma = ramp(6, 0.3f, 4), beta = ramp(6, 0.1f, 5);

    // Both dialects are built from the same members, and each call writes to the same
    // two_layer.mlmodelc path under dir and returns that path.
    fs::path build(const fs::path& dir, MILModelBuilder::Dialect dialect) const {
        MILModelBuilder b(dialect);
        auto x = b.input("x", "fp32", {1, 4});
        auto W1 = b.constant("w1", "fp32", {6, 4}, w1);
        auto B1 = b.constant("b1", "fp32", {6}, b1);
        auto W2 = b.constant("w2", "fp32", {3, 6}, w2);
        auto B2 = b.constant("b2", "fp32", {3}, b2);
        auto G = b.constant("gamma", "fp32", {6}, gamma);
        auto Be = b.constant("beta", "fp32", {6}, beta);
        auto h = b.op("linear", "h", {{"x", x}, {"weight", W1}, {"bias", B1}}, "fp32", {1, 6});
        // The reference uses the erf form of gelu, so the op is built with mode EXACT.
        auto a = b.op("gelu", "a", {{"x", h}, {"mode", b.s("EXACT")}}, "fp32", {1, 6});
        // axes -1 normalises over the 6 features, and epsilon matches the 1e-5 added in
        // reference().
        auto n = b.op("layer_norm", "n", {{"x", a}, {"axes", b.ints({-1})}, {"gamma", G}, {"beta", Be}, {"epsilon", b.f(1e-5f)}}, "fp32", {1, 6});
        auto l = b.op("linear", "logits", {{"x", n}, {"weight", W2}, {"bias", B2}}, "fp32", {1, 3});
        auto p = b.op("softmax", "probs", {{"x", l}, {"axis", b.i(-1)}}, "fp32", {1, 3});
        b.output(p);
        b.setUserMetadata("purpose", "test");
        return b.write(dir / "two_layer.mlmodelc");
    }

    // Computes in double and rounds only the final probabilities, so the 1e-5 check measures the
    // model's error rather than the reference's.
    std::vector<float> reference(const std::vector<float>& x) const {
        std::vector<double> h(6), n(6), l(3);
        for (int o = 0; o < 6; ++o) {
            double s = b1[o];
            for (int i = 0; i < 4; ++i) s += w1[o * 4 + i] * x[i];
            h[o] = 0.5 * s * (1 + std::erf(s / std::sqrt(2.0)));
        }
        double mean = 0, var = 0;
        for (double v : h) mean += v / 6;
        // Divides by 6, not 5: layer_norm uses the population variance.
        for (double v : h) var += (v - mean) * (v - mean) / 6;
        for (int o = 0; o < 6; ++o) n[o] = (h[o] - mean) / std::sqrt(var + 1e-5) * gamma[o] + beta[o];
        // Starting mx at -1e30 lets the first logit always replace it.
        double mx = -1e30, sum = 0;
        for (int o = 0; o < 3; ++o) {
            l[o] = b2[o];
            for (int i = 0; i < 6; ++i) l[o] += w2[o * 6 + i] * n[i];
            mx = std::max(mx, l[o]);
        }
        // Subtracting the maximum before exp leaves the softmax unchanged but keeps exp from
        // overflowing; each logit is overwritten with its exponential while sum accumulates.
        for (auto& v : l) sum += (v = std::exp(v - mx));
        return {float(l[0] / sum), float(l[1] / sum), float(l[2] / sum)};
    }
};

} // namespace

// The fixture's fp16 output var_3 is checked against the elementwise product of x and y.
TEST(MLModel, AppleCompiledFixtureMultipliesItsInputs) {
    auto model = MLModel::load(kFixtures / "add_model.mlmodelc");
    const auto& d = model->modelDescription();
    ASSERT_EQ(d.inputNames, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(d.outputDescriptionsByName.at("var_3").multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(d.inputDescriptionsByName.at("x").multiArrayConstraint->shape, (std::vector<std::int64_t>{1, 10}));
    EXPECT_EQ(d.userDefinedMetadata.at("com.github.apple.coremltools.version"), "8.1");
    // |xs| is at most 3 and |ys| at most 2, so products stay within 6 and the 2e-2 tolerance
    // covers fp16 rounding of the inputs and of the output.
    const auto xs = ramp(10, 3), ys = ramp(10, 2, 1);
    // fp32 arrays for fp16 inputs are converted.
    auto out = model->prediction(features({{"x", makeArray({1, 10}, MLMultiArrayDataType::float32, xs)},
                                           {"y", makeArray({1, 10}, MLMultiArrayDataType::float16, ys)}}));
    const auto z = readFloats(*multiArrayFeature(*out, "var_3"));
    ASSERT_EQ(z.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(z[i], xs[i] * ys[i], 2e-2f) << i;
}

// Both dialects must give the same probabilities as the double-precision reference for two
// different inputs.
TEST(MLModel, TwoLayerNetworkMatchesReferenceInBothDialects) {
    foundation::ScopedTemporaryDirectory dir;
    TwoLayer net;
    for (auto dialect : {MILModelBuilder::Dialect::program10, MILModelBuilder::Dialect::program13}) {
        auto model = MLModel::load(net.build(dir.path(), dialect));
        EXPECT_EQ(model->modelDescription().userDefinedMetadata.at("purpose"), "test");
        for (float scale : {0.5f, 2.0f}) {
            // Using scale as both amplitude and phase makes the two inputs differ in pattern as
            // well as in size.
            const auto x = ramp(4, scale, scale);
            auto out = model->prediction(features({{"x", makeArray({1, 4}, MLMultiArrayDataType::float32, x)}}));
            const auto got = readFloats(*multiArrayFeature(*out, "probs"));
            const auto want = net.reference(x);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-5f);
        }
    }
}

// The model computes h_out = h * 0.5 + x and h_copy = h reshaped to its own shape. Passing the h
// input array as the backing for h_out makes an output alias an input: with h = {2, 4, 6} and x =
// {1, 1, 1}, h_out = {1, 2, 3} + 1 = {2, 3, 4}.
TEST(MLModel, OutputBackingIsReturnedAndMayAliasAnInput) {
    foundation::ScopedTemporaryDirectory dir;
    MILModelBuilder b;
    auto h = b.input("h", "fp32", {1, 3});
    auto x = b.input("x", "fp32", {1, 3});
    auto t = b.op("mul", "t", {{"x", h}, {"y", b.f(0.5f)}}, "fp32", {1, 3});
    auto hOut = b.op("add", "h_out", {{"x", t}, {"y", x}}, "fp32", {1, 3});
    auto same = b.op("reshape", "h_copy", {{"x", h}, {"shape", b.ints({1, 3})}}, "fp32", {1, 3});
    b.output(hOut);
    b.output(same);
    auto model = MLModel::load(b.write(dir.path() / "m.mlmodelc"));

    auto state = makeArray({1, 3}, MLMultiArrayDataType::float32, std::vector<float>{2, 4, 6});
    auto input = makeArray({1, 3}, MLMultiArrayDataType::float32, std::vector<float>{1, 1, 1});
    MLPredictionOptions options;
    options.outputBackings["h_out"] = state; // decoders feed their state back in place
    auto out = model->prediction(features({{"h", state}, {"x", input}}), options);
    // Pointer equality: the output feature is the backing array object itself.
    EXPECT_EQ(multiArrayFeature(*out, "h_out").get(), state.get());
    EXPECT_EQ(readFloats(*state), (std::vector<float>{2, 3, 4}));
    // The other output saw the input as it was before the backing was written.
    EXPECT_EQ(readFloats(*multiArrayFeature(*out, "h_copy")), (std::vector<float>{2, 4, 6}));

    // A backing with padded strides and another element type is filled through its strides.
    std::vector<std::uint16_t> storage(8, 0xFFFF);
    // Strides {8, 2} put the three elements at storage slots 0, 2 and 4; the size-1 first axis
    // never moves. The 0xFFFF fill marks slots that must stay untouched.
    auto padded = MLMultiArray::make(storage.data(), {1, 3}, MLMultiArrayDataType::float16, {8, 2});
    options.outputBackings["h_out"] = padded;
    out = model->prediction(features({{"h", state}, {"x", input}}), options);
    // state now holds {2, 3, 4} from the first call, so h_out = {1, 1.5, 2} + 1 = {2, 2.5, 3},
    // written as fp16 through the strides.
    EXPECT_EQ(readFloats(*padded), (std::vector<float>{2, 2.5f, 3}));
    EXPECT_EQ(storage[1], 0xFFFF);
}

// x has a fixed first dimension of 2 and a second dimension allowed from 0 to 8; y = 2x and m = n
// + 1.
TEST(MLModel, InputsWithPaddedStridesOtherTypesAndZeroSizes) {
    foundation::ScopedTemporaryDirectory dir;
    MILModelBuilder b;
    auto x = b.flexibleInput("x", "fp32", {2, -1}, {{2, 2}, {0, 8}}, {2, 3});
    auto n = b.input("n", "int32", {1});
    auto y = b.op("mul", "y", {{"x", x}, {"y", b.f(2.0f)}}, "fp32", {2, -1});
    auto m = b.op("add", "m", {{"x", n}, {"y", b.i(1)}}, "int32", {1});
    b.output(y);
    b.output(m);
    auto model = MLModel::load(b.write(dir.path() / "m.mlmodelc"));

    // Rows padded to 4 elements, as aligned arrays are.
    std::vector<float> storage{1, 2, 3, -99, 4, 5, 6, -99};
    // Strides {4, 1} skip the -99 padding, so only 1..6 reach the model and y is {2, 4, ..., 12}.
    auto padded = MLMultiArray::make(storage.data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1});
    auto count = makeArray({1}, MLMultiArrayDataType::float32, std::vector<float>{41}); // float for an int32 input
    auto out = model->prediction(features({{"x", padded}, {"n", count}}));
    EXPECT_EQ(readFloats(*multiArrayFeature(*out, "y")), (std::vector<float>{2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(multiArrayFeature(*out, "m")->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(readInt32s(*multiArrayFeature(*out, "m")), (std::vector<std::int32_t>{42}));

    // A zero-length second dimension is within the declared range, and an fp16 array is accepted
    // for the fp32 input; the result keeps the shape [2, 0].
    out = model->prediction(features({{"x", MLMultiArray::make({2, 0}, MLMultiArrayDataType::float16)}, {"n", count}}));
    EXPECT_EQ(multiArrayFeature(*out, "y")->shape(), (std::vector<std::int64_t>{2, 0}));

    // Outside the declared range.
    EXPECT_THROW(model->prediction(features({{"x", MLMultiArray::make({2, 9}, MLMultiArrayDataType::float32)}, {"n", count}})),
                 MLModelError);
}

// Each bad input must raise MLModelError of kind invalidInput, with a message that contains the
// expected text.
TEST(MLModel, BadInputsGiveClearErrors) {
    foundation::ScopedTemporaryDirectory dir;
    auto model = MLModel::load(TwoLayer().build(dir.path(), MILModelBuilder::Dialect::program10));
    struct Case {
        const char* what;
        std::map<std::string, MLFeatureValue> in;
        const char* message;
    } cases[] = {
        {"missing", {}, "'x': required input is missing"},
        {"wrong shape", {{"x", MLMultiArray::make({1, 5}, MLMultiArrayDataType::float32)}}, "'x': has shape [1, 5], the model expects [1, 4]"},
        {"wrong rank", {{"x", MLMultiArray::make({4}, MLMultiArrayDataType::float32)}}, "expects rank 2"},
        {"not an array", {{"x", MLFeatureValue::withString("hello")}}, "'x': must be a multi-array"},
    };
    // ADD_FAILURE is reached only when prediction does not throw, so a case that wrongly succeeds
    // is reported by name.
    for (const auto& c : cases) {
        try {
            model->prediction(features(c.in));
            ADD_FAILURE() << c.what;
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), MLModelError::Kind::invalidInput) << c.what;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    MLPredictionOptions options;
    // probs has shape [1, 3], so a backing of shape [3] does not match and prediction throws.
    options.outputBackings["probs"] = MLMultiArray::make({3}, MLMultiArrayDataType::float32);
    EXPECT_THROW(model->prediction(features({{"x", MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32)}}), options),
                 MLModelError);
}

// One program13 model with an optional input, a state and a second function. main reads acc, adds
// x and the optional bias, writes the sum back to acc and returns it; double returns 2x.
TEST(MLModel, OptionalInputsStatesAndFunctions) {
    foundation::ScopedTemporaryDirectory dir;
    MILModelBuilder b(MILModelBuilder::Dialect::program13);
    auto x = b.input("x", "fp16", {1, 2});
    auto bias = b.input("bias", "fp16", {1, 2});
    b.setOptional("bias");
    auto acc = b.state("acc", "fp16", {1, 2});
    auto s = b.op("read_state", "s", {{"input", acc}}, "fp16", {1, 2});
    auto t = b.op("add", "t", {{"x", x}, {"y", s}}, "fp16", {1, 2});
    auto y = b.op("add", "y", {{"x", t}, {"y", bias}}, "fp16", {1, 2});
    b.call("write_state", {{"data", y}, {"input", acc}});
    b.output(y);
    b.beginFunction("double");
    auto x2 = b.input("x", "fp32", {2});
    b.output(b.op("mul", "y", {{"x", x2}, {"y", b.f(2)}}, "fp32", {2}));
    const auto folder = b.write(dir.path() / "s.mlmodelc");

    auto model = MLModel::load(folder);
    const auto& d = model->modelDescription();
    EXPECT_EQ(d.functionName, "main");
    EXPECT_EQ(d.functionNames, (std::vector<std::string>{"main", "double"}));
    EXPECT_TRUE(d.inputDescriptionsByName.at("bias").isOptional);
    ASSERT_EQ(d.stateDescriptionsByName.count("acc"), 1u);
    // A fresh state starts at zero. Each prediction with x = {1, 2} and no bias adds x into acc:
    // the first call leaves acc = {1, 2}, and the second returns and stores {2, 4}. So an absent
    // optional bias acts as zero here.
    auto state = model->makeState();
    EXPECT_EQ(readFloats(*state->multiArray("acc")), (std::vector<float>{0, 0}));
    auto in = features({{"x", makeArray({1, 2}, MLMultiArrayDataType::float32, std::vector<float>{1, 2})}});
    model->prediction(in, *state);
    auto out = model->prediction(in, *state);
    EXPECT_EQ(readFloats(*multiArrayFeature(*out, "y")), (std::vector<float>{2, 4}));
    EXPECT_EQ(readFloats(*state->multiArray("acc")), (std::vector<float>{2, 4}));

    // The same compiled folder serves either function; configuration.functionName picks the one
    // that is loaded.
    MLModelConfiguration config;
    config.functionName = "double";
    auto other = MLModel::load(folder, config);
    out = other->prediction(features({{"x", makeArray({2}, MLMultiArrayDataType::float32, std::vector<float>{3, 4})}}));
    EXPECT_EQ(readFloats(*multiArrayFeature(*out, "y")), (std::vector<float>{6, 8}));
}

// Each item i (v = 1, 2, 3) must map to {3v, -3v} at the same index of the result.
TEST(MLModel, BatchPredictionKeepsOrder) {
    foundation::ScopedTemporaryDirectory dir;
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {2});
    b.output(b.op("mul", "y", {{"x", x}, {"y", b.f(3)}}, "fp32", {2}));
    auto model = MLModel::load(b.write(dir.path() / "b.mlmodelc"));
    EXPECT_FALSE(model->predictsBatchesTogether()); // no integer product to share: one by one
    std::vector<std::shared_ptr<MLFeatureProvider>> items;
    for (float v : {1.0f, 2.0f, 3.0f})
        items.push_back(std::make_shared<MLDictionaryFeatureProvider>(
            std::map<std::string, MLFeatureValue>{{"x", makeArray({2}, MLMultiArrayDataType::float32, std::vector<float>{v, -v})}}));
    auto out = model->predictions(MLArrayBatchProvider(items));
    ASSERT_EQ(out->count(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(readFloats(*multiArrayFeature(*out->features(i), "y")), (std::vector<float>{3.0f * (i + 1), -3.0f * (i + 1)}));
    // Indexing one past the last result throws std::out_of_range rather than reading past the end.
    EXPECT_THROW(out->features(3), std::out_of_range);
}
