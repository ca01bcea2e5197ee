// Graphs whose output length is computed from an input's values at prediction time: a frame range whose end
// is the sum of per-token durations, and everything after it sized by that range (the length-regulating
// alignment of a speech synthesizer).
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <gtest/gtest.h>

using namespace coreml;
using ondrel::test::MILModelBuilder;

namespace {

// "dur" int32 [1, N] and "d" fp32 [1, 2, N] -> "en" fp32 [1, 2, sum(dur)]: token n's column repeated dur[n]
// times, through cumulative sums, a range of frames, comparisons and a matrix product.
std::shared_ptr<MLModel> expandByDurations(const std::filesystem::path& folder) {
    MILModelBuilder b;
    auto dur = b.flexibleInput("dur", "int32", {1, -1}, {{1, 1}, {1, 64}}, {1, 4});
    auto d = b.flexibleInput("d", "fp32", {1, 2, -1}, {{1, 1}, {2, 2}, {1, 64}}, {1, 2, 4});
    auto flat = b.op("reshape", "flat", {{"x", dur}, {"shape", b.ints({-1})}}, "int32", {-1});
    auto ends = b.op("cumsum", "ends", {{"x", flat}, {"axis", b.i(0)}}, "int32", {-1});
    auto starts = b.op("sub", "starts", {{"x", ends}, {"y", flat}}, "int32", {-1});
    auto total = b.op("reduce_sum", "total", {{"x", flat}, {"axes", b.ints({0})}, {"keep_dims", b.b(false)}},
                      "int32", {});
    auto frames =
        b.op("range_1d", "frames", {{"start", b.i(0)}, {"end", total}, {"step", b.i(1)}}, "int32", {-1});
    auto row = b.op("expand_dims", "row", {{"x", frames}, {"axes", b.ints({0})}}, "int32", {1, -1});
    auto startCol =
        b.op("expand_dims", "start_col", {{"x", starts}, {"axes", b.ints({1})}}, "int32", {-1, 1});
    auto endCol = b.op("expand_dims", "end_col", {{"x", ends}, {"axes", b.ints({1})}}, "int32", {-1, 1});
    auto after = b.op("greater_equal", "after", {{"x", row}, {"y", startCol}}, "bool", {-1, -1});
    auto before = b.op("less", "before", {{"x", row}, {"y", endCol}}, "bool", {-1, -1});
    auto inside = b.op("logical_and", "inside", {{"x", after}, {"y", before}}, "bool", {-1, -1});
    auto mask = b.op("cast", "mask", {{"x", inside}, {"dtype", b.s("fp32")}}, "fp32", {-1, -1});
    auto en = b.op("matmul", "en", {{"x", d}, {"y", mask}}, "fp32", {1, 2, -1});
    b.output(en);
    return MLModel::load(b.write(folder / "expand.mlmodelc"));
}

} // namespace

TEST(MILDataDependentShapes, FrameRangeFromSummedDurationsSizesEveryLaterOp) {
    foundation::ScopedTemporaryDirectory dir;
    const auto model = expandByDurations(dir.path());
    struct Case {
        std::vector<float> durations;
        std::vector<float> expected; // row 0 then row 1 of "en"
    };
    // d row 0 = 10, 20, ...; row 1 = -1, -2, ...
    const std::vector<Case> cases{
        {{1, 3, 2}, {10, 20, 20, 20, 30, 30, -1, -2, -2, -2, -3, -3}},
        {{2}, {10, 10, -1, -1}},
        {{0, 1, 0, 2}, {20, 40, 40, -2, -4, -4}},
        {{0, 0}, {}}, // nothing to expand: an empty frame axis
    };
    for (const Case& c : cases) {
        const auto n = static_cast<std::int64_t>(c.durations.size());
        std::vector<float> d(2 * c.durations.size());
        for (std::int64_t i = 0; i < n; ++i) {
            d[i] = 10.0f * static_cast<float>(i + 1);
            d[n + i] = -static_cast<float>(i + 1);
        }
        const auto out = model->prediction(
            MLDictionaryFeatureProvider({{"dur", makeArray({1, n}, MLMultiArrayDataType::int32, c.durations)},
                                         {"d", makeArray({1, 2, n}, MLMultiArrayDataType::float32, d)}}));
        const auto en = multiArrayFeature(*out, "en");
        ASSERT_NE(en, nullptr);
        const auto frames = static_cast<std::int64_t>(c.expected.size() / 2);
        EXPECT_EQ(en->shape(), (std::vector<std::int64_t>{1, 2, frames})) << c.durations.size();
        EXPECT_EQ(readFloats(*en), c.expected);
    }
}
