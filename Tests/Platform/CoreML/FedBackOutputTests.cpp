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

TEST(FedBackOutputs, PredictionsOfChangingShapesKeepTheirOwnOutputs) {
    // One model, predictions of 1, 8, 2, 8 and 1 rows in turn, every result held: the slots a prediction leaves for
    // the next and the blocks copied-out outputs take (2 KiB a row here) follow each prediction's shape, and no later
    // prediction writes into an array handed out before.
    foundation::ScopedTemporaryDirectory dir;
    MILModelBuilder b;
    const auto x = b.flexibleInput("x", "fp32", {-1, 512}, {{1, 8}, {512, 512}}, {1, 512});
    const auto one = b.constant("one", "fp32", {1}, {1.0f}, true);
    b.output(b.op("add", "y", {{"x", x}, {"y", one}}, "fp32", {-1, 512}));
    b.output(b.op("identity", "same", {{"x", x}}, "fp32", {-1, 512}));
    const auto model = MLModel::load(b.write(dir.path() / "m.mlmodelc"));
    const auto valuesOf = [](std::int64_t rows, std::size_t call) {
        std::vector<float> v(static_cast<std::size_t>(rows * 512));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(call * 10000 + i % 9973);
        return v;
    };
    const std::vector<std::int64_t> rowsOf{1, 8, 2, 8, 1};
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    const auto check = [&](std::size_t call) {
        SCOPED_TRACE("call " + std::to_string(call));
        const auto want = valuesOf(rowsOf[call], call);
        std::vector<float> plusOne(want);
        for (float& v : plusOne) v += 1.0f;
        const auto same = multiArrayFeature(*results[call], "same");
        const auto y = multiArrayFeature(*results[call], "y");
        ASSERT_TRUE(same && y);
        EXPECT_EQ(same->shape(), (std::vector<std::int64_t>{rowsOf[call], 512}));
        EXPECT_EQ(y->shape(), (std::vector<std::int64_t>{rowsOf[call], 512}));
        EXPECT_EQ(readFloats(*same), want);
        EXPECT_EQ(readFloats(*y), plusOne);
    };
    for (std::size_t call = 0; call < rowsOf.size(); ++call) {
        results.push_back(model->prediction(input(makeArray({rowsOf[call], 512}, MLMultiArrayDataType::float32, valuesOf(rowsOf[call], call)))));
        check(call);
    }
    for (std::size_t call = 0; call < rowsOf.size(); ++call) check(call);
}
