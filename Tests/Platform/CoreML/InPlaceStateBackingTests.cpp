// Recurrent models whose callers keep their state in aligned, padded arrays and let every prediction
// rewrite them in place: each state array is at once the input "s" and the backing of the output "s_new".
// Pins that inputs are read through their strides before a backing is written, that the padding is left
// alone, and that a prediction failing late in the program writes no backing at all.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <gtest/gtest.h>

using namespace coreml;
using ondrel::test::MILModelBuilder;

namespace {

// kv [2, 3, 3] and scale [2, 1] -> kv_new = kv + scale (per layer), scale_new = scale + 1, and
// probs [3] = the last row of kv_new; then "check" gathers from two zeros at index count, so the program
// fails at its last op when count is 2 or more.
std::shared_ptr<MLModel> recurrentModel(const std::filesystem::path& folder) {
    MILModelBuilder b;
    const auto kv = b.input("kv", "fp32", {2, 3, 3});
    const auto scale = b.input("scale", "fp32", {2, 1});
    const auto count = b.input("count", "int32", {1});
    const auto bias = b.op("reshape", "bias", {{"x", scale}, {"shape", b.ints({2, 1, 1})}}, "fp32", {2, 1, 1});
    const auto kvNew = b.op("add", "kv_new", {{"x", kv}, {"y", bias}}, "fp32", {2, 3, 3});
    const auto scaleNew = b.op("add", "scale_new", {{"x", scale}, {"y", b.f(1.0f)}}, "fp32", {2, 1});
    const auto row = b.op("slice_by_size", "row", {{"x", kvNew}, {"begin", b.ints({1, 2, 0})}, {"size", b.ints({1, 1, 3})}},
                          "fp32", {1, 1, 3});
    const auto flat = b.op("reshape", "flat", {{"x", row}, {"shape", b.ints({3})}}, "fp32", {3});
    const auto zeros = b.constant("zeros", "fp32", {2}, {0.0f, 0.0f}, true);
    const auto check = b.op("gather", "check", {{"x", zeros}, {"indices", count}, {"axis", b.i(0)}}, "fp32", {1});
    b.output(kvNew);
    b.output(scaleNew);
    b.output(b.op("add", "probs", {{"x", flat}, {"y", check}}, "fp32", {3}));
    return MLModel::load(b.write(folder));
}

// The aligned layout: the last dimension padded to 16 elements.
std::shared_ptr<MLMultiArray> aligned(std::vector<std::int64_t> shape, float value) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t d = shape.size() - 1; d > 0; --d)
        strides[d - 1] = (d == shape.size() - 1 ? (shape[d] + 15) / 16 * 16 : shape[d]) * strides[d];
    auto* storage = new float[static_cast<std::size_t>(shape[0] * strides[0])]();
    auto array = MLMultiArray::make(storage, shape, MLMultiArrayDataType::float32, strides,
                                    [](void* p) { delete[] static_cast<float*>(p); });
    for (std::int64_t i = 0; i < array->count(); ++i)
        array->setValue(i, value + static_cast<float>(i));
    return array;
}

struct Step {
    std::shared_ptr<MLMultiArray> kv = aligned({2, 3, 3}, 0.0f);
    std::shared_ptr<MLMultiArray> scale = aligned({2, 1}, 10.0f);
    std::shared_ptr<MLMultiArray> probs = aligned({3}, -1.0f);
    std::shared_ptr<MLMultiArray> count = makeArray({1}, MLMultiArrayDataType::int32, std::vector<float>{0});
    MLPredictionOptions options;
    Step() { options.outputBackings = {{"kv_new", kv}, {"scale_new", scale}, {"probs", probs}}; }
    MLDictionaryFeatureProvider features() const {
        return MLDictionaryFeatureProvider({{"kv", kv}, {"scale", scale}, {"count", count}});
    }
};

TEST(InPlaceStateBacking, PaddedArraysAreBothTheInputAndTheBackingOfTheirNextValue) {
    foundation::ScopedTemporaryDirectory dir;
    const auto model = recurrentModel(dir.path() / "m.mlmodelc");
    Step step;
    ASSERT_EQ(step.kv->strides(), (std::vector<std::int64_t>{48, 16, 1}));
    // A marker in the padding of the first kv row and of the first scale row.
    auto* kvStorage = static_cast<float*>(step.kv->dataPointer());
    auto* scaleStorage = static_cast<float*>(step.scale->dataPointer());
    kvStorage[3] = -7.0f;
    scaleStorage[1] = -7.0f;

    for (int n = 1; n <= 2; ++n) {
        const auto out = model->prediction(step.features(), step.options);
        EXPECT_EQ(multiArrayFeature(*out, "kv_new").get(), step.kv.get());
        std::vector<float> kv(18), scale{10.0f, 11.0f};
        for (int i = 0; i < 18; ++i) {
            float value = static_cast<float>(i);
            for (int k = 0; k < n; ++k)
                value += scale[static_cast<std::size_t>(i / 9)] + static_cast<float>(k);
            kv[static_cast<std::size_t>(i)] = value;
        }
        EXPECT_EQ(readFloats(*step.kv), kv) << n;
        EXPECT_EQ(readFloats(*step.scale), (std::vector<float>{10.0f + n, 11.0f + n}));
        EXPECT_EQ(readFloats(*step.probs), (std::vector<float>{kv[15], kv[16], kv[17]}));
    }
    EXPECT_EQ(kvStorage[3], -7.0f);
    EXPECT_EQ(scaleStorage[1], -7.0f);
}

TEST(InPlaceStateBacking, AFailedPredictionWritesNoBacking) {
    foundation::ScopedTemporaryDirectory dir;
    const auto model = recurrentModel(dir.path() / "m.mlmodelc");
    Step step;
    step.count->setValue(0, 2.0); // the last op fails after every output was computed
    const auto kv = readFloats(*step.kv);
    const auto scale = readFloats(*step.scale);
    const auto probs = readFloats(*step.probs);
    EXPECT_THROW(model->prediction(step.features(), step.options), MLModelError);
    EXPECT_EQ(readFloats(*step.kv), kv);
    EXPECT_EQ(readFloats(*step.scale), scale);
    EXPECT_EQ(readFloats(*step.probs), probs);
}

} // namespace
