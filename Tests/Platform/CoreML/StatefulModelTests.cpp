// A stateful program with two functions sharing one cache (prefill writes it, generate inserts a row and reads
// it), as key-value caches of language models are driven; and batch prediction.
#include "Platform/CoreML/MLBatchProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <gtest/gtest.h>

using namespace coreml;
using ondrel::test::MILModelBuilder;
using Vec = std::vector<float>;

namespace {

MLFeatureValue array(std::vector<std::int64_t> shape, const Vec& v, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    return MLFeatureValue(makeArray(std::move(shape), type, v));
}

// cache: fp16 [4, 2] (4 positions of 2 values).
//   prefill(x [4, 2]):            cache += x;                         -> total = sum(cache)
//   generate(pos [1], row [1, 2]): cache[pos] = row (slice_update);  -> snapshot = cache
//   wide(x [2]):                  a function whose "cache" is [8, 2]
std::filesystem::path buildCacheModel(const std::filesystem::path& dir) {
    MILModelBuilder b(MILModelBuilder::Dialect::program13);
    b.beginFunction("prefill");
    {
        auto x = b.input("x", "fp16", {4, 2});
        auto cache = b.state("cache", "fp16", {4, 2});
        auto c = b.op("read_state", "c", {{"input", cache}}, "fp16", {4, 2});
        auto sum = b.op("add", "sum", {{"x", c}, {"y", x}}, "fp16", {4, 2});
        b.call("write_state", {{"data", sum}, {"input", cache}});
        b.output(b.op("reduce_sum", "total", {{"x", sum}, {"axes", b.ints({0, 1})}, {"keep_dims", b.b(false)}}, "fp32", {}));
    }
    b.beginFunction("generate");
    {
        auto pos = b.input("pos", "int32", {1});
        auto row = b.input("row", "fp16", {1, 2});
        auto cache = b.state("cache", "fp16", {4, 2});
        auto c = b.op("read_state", "c", {{"input", cache}}, "fp16", {4, 2});
        auto zero = b.constant("zero", "int32", {1}, {0});
        auto next = b.op("add", "next", {{"x", pos}, {"y", b.i(1)}}, "int32", {1});
        auto begin = b.op("concat", "begin", {{"values", MILModelBuilder::list({pos, zero})}, {"axis", b.i(0)}}, "int32", {2});
        auto end = b.op("concat", "end", {{"values", MILModelBuilder::list({next, zero})}, {"axis", b.i(0)}}, "int32", {2});
        auto u = b.op("slice_update", "u", {{"x", c}, {"update", row}, {"begin", begin}, {"end", end}, {"end_mask", b.bools({false, true})}}, "fp16", {4, 2});
        b.call("write_state", {{"data", u}, {"input", cache}});
        b.output(b.op("read_state", "snapshot", {{"input", cache}}, "fp16", {4, 2}));
    }
    b.beginFunction("wide");
    {
        auto x = b.input("x", "fp16", {2});
        auto cache = b.state("cache", "fp16", {8, 2});
        auto c = b.op("read_state", "c", {{"input", cache}}, "fp16", {8, 2});
        b.output(b.op("add", "y", {{"x", c}, {"y", x}}, "fp16", {8, 2}));
    }
    return b.write(dir / "pocket_state.mlmodelc");
}

std::shared_ptr<MLModel> function(const std::filesystem::path& folder, const std::string& name) {
    MLModelConfiguration config;
    config.functionName = name;
    return MLModel::load(folder, config);
}

} // namespace

TEST(StatefulModel, TwoFunctionsShareOneStateAcrossPredictions) {
    foundation::ScopedTemporaryDirectory dir;
    const auto folder = buildCacheModel(dir.path());
    auto prefill = function(folder, "prefill"), generate = function(folder, "generate");
    EXPECT_EQ(generate->modelDescription().stateDescriptionsByName.at("cache").multiArrayConstraint->dataType, MLMultiArrayDataType::float16);

    auto state = generate->makeState(); // made by one function, used by both
    state->withMultiArray("cache", [](MLMultiArray& cache) { EXPECT_EQ(readFloats(cache), Vec(8, 0)); });
    const Vec x{1, 2, 3, 4, 5, 6, 7, 8};
    MLDictionaryFeatureProvider prefillIn({{"x", array({4, 2}, x)}});
    EXPECT_EQ(readFloats(*multiArrayFeature(*prefill->prediction(prefillIn, *state), "total")), Vec{36});
    EXPECT_EQ(readFloats(*multiArrayFeature(*prefill->prediction(prefillIn, *state), "total")), Vec{72}); // kept

    MLDictionaryFeatureProvider step({{"pos", array({1}, {2}, MLMultiArrayDataType::int32)}, {"row", array({1, 2}, {-1, -2})}});
    const auto snapshot = readFloats(*multiArrayFeature(*generate->prediction(step, *state), "snapshot"));
    EXPECT_EQ(snapshot, (Vec{2, 4, 6, 8, -1, -2, 14, 16}));

    // The buffer is reachable by name: written here, seen by the next prediction of the other function.
    state->withMultiArray("cache", [](MLMultiArray& cache) {
        EXPECT_EQ(cache.shape(), (std::vector<std::int64_t>{4, 2}));
        EXPECT_EQ(cache.dataType(), MLMultiArrayDataType::float16);
        writeFloats(cache, Vec(8, 0.5f));
    });
    EXPECT_EQ(readFloats(*multiArrayFeature(*prefill->prediction(prefillIn, *state), "total")), Vec{40});

    // A fresh state starts from zeros and is independent of the first one.
    auto fresh = prefill->makeState();
    EXPECT_EQ(readFloats(*multiArrayFeature(*generate->prediction(step, *fresh), "snapshot")), (Vec{0, 0, 0, 0, -1, -2, 0, 0}));
    state->withMultiArray("cache", [](MLMultiArray& cache) { EXPECT_EQ(readFloats(cache)[4], 5.5f); });

    // Inserting past the last position fails and leaves the cache as it was.
    MLDictionaryFeatureProvider past({{"pos", array({1}, {4}, MLMultiArrayDataType::int32)}, {"row", array({1, 2}, {9, 9})}});
    EXPECT_THROW(generate->prediction(past, *fresh), MLModelError);
    EXPECT_EQ(readFloats(*fresh->multiArray("cache")), (Vec{0, 0, 0, 0, -1, -2, 0, 0}));

    // A function whose state of the same name has another shape refuses the state.
    auto wide = function(folder, "wide");
    try {
        wide->prediction(MLDictionaryFeatureProvider({{"x", array({2}, {1, 1})}}), *state);
        ADD_FAILURE() << "mismatched state accepted";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::invalidInput);
        EXPECT_NE(std::string(e.what()).find("[4, 2]"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("[8, 2]"), std::string::npos) << e.what();
    }
}

TEST(StatefulModel, BatchPredictionRunsEveryItemInOrder) {
    foundation::ScopedTemporaryDirectory dir;
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {1, 3});
    b.output(b.op("mul", "y", {{"x", x}, {"y", b.f(3)}}, "fp32", {1, 3}));
    auto model = MLModel::load(b.write(dir.path() / "m.mlmodelc"));
    std::vector<std::shared_ptr<MLFeatureProvider>> items;
    for (int i = 0; i < 5; ++i)
        items.push_back(std::make_shared<MLDictionaryFeatureProvider>(
            std::map<std::string, MLFeatureValue>{{"x", array({1, 3}, {float(i), float(i + 1), float(i + 2)})}}));
    MLArrayBatchProvider batch(items);
    EXPECT_EQ(batch.count(), 5u);
    auto out = model->predictions(batch);
    ASSERT_EQ(out->count(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(readFloats(*multiArrayFeature(*out->features(static_cast<std::size_t>(i)), "y")), (Vec{3.0f * i, 3.0f * (i + 1), 3.0f * (i + 2)}));
    EXPECT_EQ(model->predictions(MLArrayBatchProvider({}))->count(), 0u);
    // One bad item fails the whole batch with that item's error.
    items[3] = std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{});
    EXPECT_THROW(model->predictions(MLArrayBatchProvider(items)), MLModelError);
}
