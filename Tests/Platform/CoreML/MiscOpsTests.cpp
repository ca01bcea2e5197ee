// Attention, sorting, scans, masks, scatter/gather_nd, pooling and upsampling against reference loops.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <cmath>
#include <gtest/gtest.h>

using namespace coreml;
using ondrel::test::MILModelBuilder;
using Vec = std::vector<float>;
using Shape = std::vector<std::int64_t>;

namespace {

// Deterministic sine values with no random source, so model and reference see the same inputs
// every run. off shifts the phase so q, k and v differ.
Vec wave(std::size_t n, float scale = 1, float off = 0) {
    Vec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 1.17f + off) * scale;
    return v;
}

// Runs a model with one fp32 input "x" and returns every output.
std::map<std::string, Vec> runX(const std::filesystem::path& dir, const Shape& shape, const Vec& x,
                                const std::function<void(MILModelBuilder&, const MILModelBuilder::Var&)>& build,
                                MILModelBuilder::Dialect dialect = MILModelBuilder::Dialect::program10) {
    MILModelBuilder b(dialect);
    build(b, b.input("x", "fp32", shape));
    auto model = MLModel::load(b.write(dir / "m.mlmodelc"));
    auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray(shape, MLMultiArrayDataType::float32, x)}}));
    std::map<std::string, Vec> r;
    // Each output is read back as floats, including int32 ones such as topk indices.
    for (const auto& n : model->modelDescription().outputNames) r[n] = readFloats(*multiArrayFeature(*out, n));
    return r;
}

void expectNear(const Vec& got, const Vec& want, float tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    // An ASSERT inside a helper returns only from the helper. The first mismatch ends this
    // comparison, but the calling test continues.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

} // namespace

TEST(MILMiscOps, ScaledDotProductAttentionWithMasks) {
    foundation::ScopedTemporaryDirectory dir;
    struct Size {
        int B, L, S, E, EV;
        bool batchedMask; // a mask per batch entry [B, L, S], else one [L, S] for all
    };
    // The second size is large enough for the batch entries to run on several threads.
    for (const Size z : {Size{2, 3, 4, 5, 2, false}, Size{6, 24, 40, 8, 3, true}}) {
        const int B = z.B, L = z.L, S = z.S, E = z.E, EV = z.EV;
        const int maskBatches = z.batchedMask ? B : 1;
        const Vec q = wave(B * L * E, 1, 0), k = wave(B * S * E, 1, 1), v = wave(B * S * EV, 1, 2);
        std::vector<bool> allowed(maskBatches * L * S);
        Vec additive(maskBatches * L * S);
        for (int mb = 0; mb < maskBatches; ++mb)
            for (int l = 0; l < L; ++l)
                for (int s = 0; s < S; ++s) {
                    // s <= l + 1 + mb always allows s = 0, so no row is fully masked and every
                    // softmax sum stays positive.
                    allowed[(mb * L + l) * S + s] = s <= l + 1 + mb; // causal-like band, wider for later entries
                    // The additive mask varies with row, column and batch entry, so a mask applied
                    // to the wrong entry changes the result.
                    additive[(mb * L + l) * S + s] = 0.1f * static_cast<float>(l - s + mb);
                }
        const std::vector<std::int64_t> maskShape = z.batchedMask ? std::vector<std::int64_t>{B, L, S} : std::vector<std::int64_t>{L, S};
        for (bool boolMask : {true, false}) {
            SCOPED_TRACE(std::to_string(B) + " x " + std::to_string(L) + " x " + std::to_string(S) + (boolMask ? ", bool mask" : ", float mask"));
            auto outs = runX(dir.path(), {B, L, E}, q, [&](MILModelBuilder& b, const MILModelBuilder::Var& x) {
                auto kk = b.constant("k", "fp32", {B, S, E}, k);
                auto vv = b.constant("v", "fp32", {B, S, EV}, v);
                MILModelBuilder::Var mask;
                if (boolMask) {
                    // bools become 0/1 floats for the constant builder.
                    Vec m(allowed.begin(), allowed.end());
                    mask = b.constant("mask", "bool", maskShape, m, true);
                } else {
                    mask = b.constant("mask", "fp32", maskShape, additive);
                }
                b.output(b.op("scaled_dot_product_attention", "y", {{"query", x}, {"key", kk}, {"value", vv}, {"attn_mask", mask}}, "fp32", {B, L, EV}));
            }, MILModelBuilder::Dialect::program13);
            Vec want;
            for (int bb = 0; bb < B; ++bb)
                for (int l = 0; l < L; ++l) {
                    // Offset of this row in the mask. With one shared [L, S] mask, every batch
                    // entry reads mask batch 0.
                    const int mi = ((z.batchedMask ? bb : 0) * L + l) * S;
                    std::vector<double> w(S);
                    double mx = -1e30, sum = 0;
                    for (int s = 0; s < S; ++s) {
                        double d = 0;
                        for (int e = 0; e < E; ++e) d += q[(bb * L + l) * E + e] * k[(bb * S + s) * E + e];
                        d /= std::sqrt(static_cast<double>(E));
                        // A blocked position becomes -1e30, whose exp after subtracting the row
                        // maximum underflows to 0.
                        if (boolMask) d = allowed[mi + s] ? d : -1e30;
                        else d += additive[mi + s];
                        w[s] = d;
                        mx = std::max(mx, d);
                    }
                    // Subtracting the row maximum keeps exp from overflowing and cancels out when
                    // dividing by sum.
                    for (auto& x : w) sum += (x = std::exp(x - mx));
                    for (int ev = 0; ev < EV; ++ev) {
                        double o = 0;
                        for (int s = 0; s < S; ++s) o += w[s] / sum * v[(bb * S + s) * EV + ev];
                        want.push_back(static_cast<float>(o));
                    }
                }
            expectNear(outs["y"], want, 1e-5f, boolMask ? "bool mask" : "float mask");
        }
    }
}

TEST(MILMiscOps, SortingScansAndMasks) {
    foundation::ScopedTemporaryDirectory dir;
    const Vec x{3, 1, 4, 1.5f, 5, 9, 2, 6};
    auto outs = runX(dir.path(), {2, 4}, x, [](MILModelBuilder& b, const MILModelBuilder::Var& x) {
        auto tk = b.ops("topk", {{"tv", "fp32", {2, 2}}, {"ti", "int32", {2, 2}}}, {{"x", x}, {"k", b.i(2)}, {"axis", b.i(-1)}});
        b.output(tk[0]);
        b.output(tk[1]);
        b.output(b.op("argsort", "as", {{"x", x}, {"axis", b.i(0)}, {"ascending", b.b(true)}}, "int32", {2, 4}));
        b.output(b.op("cumsum", "cs", {{"x", x}, {"axis", b.i(1)}, {"exclusive", b.b(true)}, {"reverse", b.b(true)}}, "fp32", {2, 4}));
        b.output(b.op("band_part", "bp", {{"x", x}, {"lower", b.i(0)}, {"upper", b.i(1)}}, "fp32", {2, 4}));
        auto idx = b.constant("idx", "int32", {3}, {2, 0, -1}, true);
        b.output(b.op("one_hot", "oh", {{"indices", idx}, {"one_hot_vector_size", b.i(3)}, {"axis", b.i(0)}}, "fp32", {3, 3}));
    });
    // Row 0 [3, 1, 4, 1.5] gives 4 (index 2) and 3 (index 0); row 1 gives 9 (index 1) and 6 (index
    // 3).
    EXPECT_EQ(outs["tv"], (Vec{4, 3, 9, 6}));
    EXPECT_EQ(outs["ti"], (Vec{2, 0, 1, 3}));
    // Sorting along axis 0 compares the two rows in each column. Column 2 holds 4 over 2, so its
    // first result is index 1.
    EXPECT_EQ(outs["as"], (Vec{0, 0, 1, 0, 1, 1, 0, 1}));
    // Exclusive and reversed: row 0's first element sums the later ones, 1 + 4 + 1.5 = 6.5, and
    // the last element gets 0.
    EXPECT_EQ(outs["cs"], (Vec{6.5f, 5.5f, 1.5f, 0, 17, 8, 6, 0}));
    // Keeps elements with column − row in [0, 1]: columns 0 and 1 of row 0, columns 1 and 2 of row
    // 1.
    EXPECT_EQ(outs["bp"], (Vec{3, 1, 0, 0, 0, 9, 2, 0}));
    // Index -1 counts from the end as 2, so result row 2 has ones in columns 0 and 2, and row 1
    // stays all zero.
    EXPECT_EQ(outs["oh"], (Vec{0, 1, 0, 0, 0, 0, 1, 0, 1}));
}

TEST(MILMiscOps, GatherNdAndScatters) {
    foundation::ScopedTemporaryDirectory dir;
    const Vec x = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    auto outs = runX(dir.path(), {3, 4}, x, [](MILModelBuilder& b, const MILModelBuilder::Var& x) {
        auto nd = b.constant("nd", "int32", {2, 2}, {2, 1, 0, -1}, true);
        b.output(b.op("gather_nd", "g", {{"x", x}, {"indices", nd}}, "fp32", {2}));
        auto rows = b.constant("rows", "int32", {2}, {2, 0}, true);
        auto upd = b.constant("upd", "fp32", {2, 4}, {1, 1, 1, 1, 2, 2, 2, 2}, true);
        b.output(b.op("scatter", "s", {{"data", x}, {"indices", rows}, {"updates", upd}, {"axis", b.i(0)}, {"mode", b.s("add")}}, "fp32", {3, 4}));
        auto along = b.constant("along", "int32", {3, 1}, {3, 0, 1}, true);
        auto vals = b.constant("vals", "fp32", {3, 1}, {-1, -2, -3}, true);
        b.output(b.op("scatter_along_axis", "sa", {{"data", x}, {"indices", along}, {"updates", vals}, {"axis", b.i(1)}, {"mode", b.s("update")}}, "fp32", {3, 4}));
        auto ndi = b.constant("ndi", "int32", {1, 1}, {1}, true);
        auto ndu = b.constant("ndu", "fp32", {1, 4}, {10, 10, 10, 10}, true);
        b.output(b.op("scatter_nd", "sn", {{"data", x}, {"indices", ndi}, {"updates", ndu}, {"mode", b.s("mul")}}, "fp32", {3, 4}));
    });
    // [2, 1] selects 9, and [0, -1] selects x[0][3] = 3.
    EXPECT_EQ(outs["g"], (Vec{9, 3}));
    // Row 2 gains 1 and row 0 gains 2; row 1 is unchanged.
    EXPECT_EQ(outs["s"], (Vec{2, 3, 4, 5, 4, 5, 6, 7, 9, 10, 11, 12}));
    // The updates set (0, 3) = -1, (1, 0) = -2 and (2, 1) = -3.
    EXPECT_EQ(outs["sa"], (Vec{0, 1, 2, -1, -2, 5, 6, 7, 8, -3, 10, 11}));
    // Only row 1 is multiplied by 10.
    EXPECT_EQ(outs["sn"], (Vec{0, 1, 2, 3, 40, 50, 60, 70, 8, 9, 10, 11}));
}

TEST(MILMiscOps, PoolingUpsamplingAndLayout) {
    foundation::ScopedTemporaryDirectory dir;
    const Vec x = wave(1 * 1 * 4 * 5, 2);
    auto outs = runX(dir.path(), {1, 1, 4, 5}, x, [](MILModelBuilder& b, const MILModelBuilder::Var& x) {
        // A 2 × 2 window with stride 2 and valid padding turns 4 × 5 into 2 × 2, dropping column
        // 4.
        b.output(b.op("max_pool", "mp", {{"x", x}, {"kernel_sizes", b.ints({2, 2})}, {"strides", b.ints({2, 2})}, {"pad_type", b.s("valid")}}, "fp32", {1, 1, 2, 2}));
        b.output(b.op("avg_pool", "ap", {{"x", x}, {"kernel_sizes", b.ints({3, 3})}, {"strides", b.ints({1, 1})}, {"pad_type", b.s("same")},
                                         {"exclude_padding_from_average", b.b(true)}}, "fp32", {1, 1, 4, 5}));
        b.output(b.op("upsample_nearest_neighbor", "up", {{"x", x}, {"scale_factor_height", b.f(2)}, {"scale_factor_width", b.f(1)}}, "fp32", {1, 1, 8, 5}));
        b.output(b.op("reverse", "rv", {{"x", x}, {"axes", b.ints({-1})}}, "fp32", {1, 1, 4, 5}));
        b.output(b.op("flatten2d", "fl", {{"x", x}, {"axis", b.i(2)}}, "fp32", {1, 20}));
    });
    auto at = [&](int h, int w) { return x[h * 5 + w]; };
    Vec mp, ap, up, rv;
    for (int h = 0; h < 2; ++h)
        for (int w = 0; w < 2; ++w) mp.push_back(std::max({at(2 * h, 2 * w), at(2 * h + 1, 2 * w), at(2 * h, 2 * w + 1), at(2 * h + 1, 2 * w + 1)}));
    for (int h = 0; h < 4; ++h)
        for (int w = 0; w < 5; ++w) {
            double s = 0;
            int n = 0;
            for (int dh = -1; dh <= 1; ++dh)
                for (int dw = -1; dw <= 1; ++dw)
                    if (h + dh >= 0 && h + dh < 4 && w + dw >= 0 && w + dw < 5) s += at(h + dh, w + dw), ++n;
            ap.push_back(static_cast<float>(s / n));
            rv.push_back(at(h, 4 - w));
        }
    for (int h = 0; h < 8; ++h)
        for (int w = 0; w < 5; ++w) up.push_back(at(h / 2, w));
    expectNear(outs["mp"], mp, 0, "max_pool");
    expectNear(outs["ap"], ap, 1e-5f, "avg_pool");
    expectNear(outs["up"], up, 0, "upsample");
    expectNear(outs["rv"], rv, 0, "reverse");
    // flatten2d at axis 2 turns [1, 1, 4, 5] into [1, 20] without reordering data.
    expectNear(outs["fl"], x, 0, "flatten2d");
}

TEST(MILMiscOps, ConvTransposeMatchesScatterReference) {
    foundation::ScopedTemporaryDirectory dir;
    // 1-D: x [1, 2, 4], weight [2, 3, 3], stride 2, custom pad (1, 0), and an output_shape one longer (output padding).
    const Vec x = wave(8, 1), w = wave(18, 0.5f, 1), bias{0.1f, -0.2f, 0.3f};
    const int Lin = 4, K = 3, S = 2, full = (Lin - 1) * S + K; // 9
    for (bool withShape : {false, true}) {
        // Custom pad (1, 0) removes one leading position, giving 9 − 1 = 8. With output_shape the
        // length is 9, one past that.
        const int len = withShape ? full - 1 + 1 : full - 1;
        auto outs = runX(dir.path(), {1, 2, Lin}, x, [&](MILModelBuilder& b, const MILModelBuilder::Var& xv) {
            MILModelBuilder::Args args{{"x", xv}, {"weight", b.constant("w", "fp32", {2, 3, K}, w)}, {"bias", b.constant("b", "fp32", {3}, bias, true)},
                                       {"strides", b.ints({S})}, {"pad_type", b.s("custom")}, {"pad", b.ints({1, 0})}};
            if (withShape) args.push_back({"output_shape", b.ints({1, 3, len})});
            b.output(b.op("conv_transpose", "y", args, "fp32", {1, 3, len}));
        });
        Vec want(static_cast<std::size_t>(3 * len));
        for (int co = 0; co < 3; ++co)
            for (int o = 0; o < len; ++o) want[co * len + o] = bias[co];
        for (int ci = 0; ci < 2; ++ci)
            for (int i = 0; i < Lin; ++i)
                for (int co = 0; co < 3; ++co)
                    for (int k = 0; k < K; ++k) {
                        // The − 1 is the leading pad. The largest o is 3 × 2 + 2 − 1 = 7, so with
                        // len 9, position 8 holds only the bias.
                        const int o = i * S + k - 1;
                        // The weight is indexed as [input channel, output channel, K].
                        if (o >= 0 && o < len) want[co * len + o] += x[ci * Lin + i] * w[(ci * 3 + co) * K + k];
                    }
        expectNear(outs["y"], want, 1e-5f, withShape ? "output_shape" : "custom pad");
    }
}
