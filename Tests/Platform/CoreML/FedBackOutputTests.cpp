// Models that keep their state outside (caches, positions, decoder states) get their own outputs back as
// inputs at the next call. These pin what such callers rely on: inputs of another element type are
// converted, inputs are never written into, outputs are new arrays, and empty states are valid inputs.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <gtest/gtest.h>

using namespace coreml;
using ondrel::test::MILModelBuilder;

namespace {

// y = x + 1 over a declared element type; "same" hands the input straight back as a second output.
std::shared_ptr<MLModel> incrementModel(const std::filesystem::path& folder, const std::string& dtype,
                                        std::vector<std::int64_t> shape) {
    MILModelBuilder b;
    const auto x = b.input("x", dtype, shape);
    const auto one = b.constant("one", dtype, {1}, {1.0f}, true);
    b.output(b.op("add", "y", {{"x", x}, {"y", one}}, dtype, shape));
    b.output(b.op("identity", "same", {{"x", x}}, dtype, shape));
    return MLModel::load(b.write(folder));
}

MLDictionaryFeatureProvider input(std::shared_ptr<MLMultiArray> x) {
    return MLDictionaryFeatureProvider({{"x", MLFeatureValue(std::move(x))}});
}

} // namespace

TEST(FedBackOutputs, InputsOfAnotherElementTypeAreConvertedToTheDeclaredOne) {
    foundation::ScopedTemporaryDirectory dir;
    const std::vector<float> values{0.5f, -2.0f, 3.25f, 8.0f};
    for (const std::string declared : {"fp32", "fp16"}) {
        const auto model = incrementModel(dir.path() / (declared + ".mlmodelc"), declared, {4});
        const auto outputType =
            declared == "fp16" ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        for (const auto given :
             {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64}) {
            SCOPED_TRACE(declared + " fed " + std::string(toString(given)));
            const auto out = model->prediction(input(makeArray({4}, given, values)));
            const auto y = multiArrayFeature(*out, "y");
            EXPECT_EQ(y->dataType(), outputType);
            EXPECT_EQ(readFloats(*y), (std::vector<float>{1.5f, -1.0f, 4.25f, 9.0f}));
            // Its own output goes straight back in.
            const auto again = model->prediction(input(y));
            EXPECT_EQ(readFloats(*multiArrayFeature(*again, "y")),
                      (std::vector<float>{2.5f, 0.0f, 5.25f, 10.0f}));
        }
    }
}

TEST(FedBackOutputs, InputsAreNeverWrittenAndOutputsAreNewArrays) {
    foundation::ScopedTemporaryDirectory dir;
    const auto model = incrementModel(dir.path() / "m.mlmodelc", "fp32", {2, 1024});
    const auto x = makeArray({2, 1024}, MLMultiArrayDataType::float32, std::vector<float>(2048, 7.0f));
    const auto first = model->prediction(input(x));
    const auto second = model->prediction(input(x));
    EXPECT_EQ(readFloats(*x), std::vector<float>(2048, 7.0f));
    for (const auto& name : {"y", "same"}) {
        SCOPED_TRACE(name);
        const auto a = multiArrayFeature(*first, name);
        const auto b = multiArrayFeature(*second, name);
        EXPECT_NE(a, x);
        EXPECT_NE(a->dataPointer(), x->dataPointer());
        EXPECT_NE(a->dataPointer(), b->dataPointer());
    }
    EXPECT_EQ(readFloats(*multiArrayFeature(*first, "same")), std::vector<float>(2048, 7.0f));
    // Writing into a returned array changes neither the input nor the other result.
    writeFloats(*multiArrayFeature(*first, "same"), std::vector<float>(2048, 0.0f));
    EXPECT_EQ(x->floatValue(5), 7.0f);
    EXPECT_EQ(multiArrayFeature(*second, "same")->floatValue(5), 7.0f);
}

TEST(FedBackOutputs, AnArrayWithAZeroDimensionIsAValidInput) {
    foundation::ScopedTemporaryDirectory dir;
    const auto model = incrementModel(dir.path() / "empty.mlmodelc", "fp32", {1, 0});
    const auto out = model->prediction(input(MLMultiArray::make({1, 0}, MLMultiArrayDataType::float32)));
    for (const auto& name : {"y", "same"}) {
        const auto y = multiArrayFeature(*out, name);
        ASSERT_TRUE(y) << name;
        EXPECT_EQ(y->shape(), (std::vector<std::int64_t>{1, 0}));
        EXPECT_EQ(y->count(), 0);
    }
}
