// Weights prepared at load: every constant weight form through linear and matmul gives the product with the
// weight its expansion op makes, and a compressed weight stays compressed in memory.
#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MIL/Executable.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MIL/RowMemo.hpp"
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace coreml;
using ondrel::test::MILModelBuilder;
using Vec = std::vector<float>;
using D = MILModelBuilder::Dialect;

namespace {

constexpr std::int64_t N = 21, K = 38; // not multiples of the kernels' widths

Vec wave(std::size_t n, float scale, float phase) {
    Vec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.43f + phase) * scale;
    return v;
}

Vec codes(int lo, int span, std::size_t count = N * K) {
    Vec v(count);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(lo + static_cast<int>((i * 7 + i / K) % static_cast<std::size_t>(span)));
    return v;
}

// An [n, k] weight of int8 codes with a scale and zero point per row, dequantised by the model.
MILModelBuilder::Var affineWeight(MILModelBuilder& b, const std::string& name, std::int64_t n, std::int64_t k, float phase) {
    auto q = b.constant(name + "_q", "int8", {n, k}, codes(-128, 256, static_cast<std::size_t>(n * k)));
    auto s = b.constant(name + "_s", "fp32", {n}, wave(static_cast<std::size_t>(n), 0.01f, phase));
    auto z = b.constant(name + "_z", "int8", {n}, codes(-3, 7, static_cast<std::size_t>(n)), true);
    return b.op("constexpr_affine_dequantize", name, {{"quantized_data", q}, {"scale", s}, {"zero_point", z}, {"axis", b.i(0)}},
                "fp32", {n, k});
}

struct WeightCase {
    const char* name;
    D dialect;
    std::function<MILModelBuilder::Var(MILModelBuilder&)> weight; // [N, K]
};

const std::vector<WeightCase>& weightCases() {
    static const std::vector<WeightCase> cases = {
        {"fp32", D::program10, [](MILModelBuilder& b) { return b.constant("w", "fp32", {N, K}, wave(N * K, 0.3f, 0)); }},
        {"fp16 constant", D::program10, [](MILModelBuilder& b) { return b.constant("w", "fp16", {N, K}, wave(N * K, 0.3f, 1)); }},
        {"fp16 cast", D::program13, [](MILModelBuilder& b) {
             auto h = b.constant("h", "fp16", {N, K}, wave(N * K, 0.3f, 2));
             return b.op("constexpr_cast", "w", {{"source", h}, {"output_dtype", b.s("fp32")}}, "fp32", {N, K});
         }},
        {"int8 affine per row", D::program10, [](MILModelBuilder& b) {
             auto q = b.constant("q", "int8", {N, K}, codes(-128, 256));
             auto s = b.constant("s", "fp32", {N}, wave(N, 0.01f, 3));
             auto z = b.constant("z", "int8", {N}, codes(-3, 7, N), true);
             return b.op("constexpr_affine_dequantize", "w", {{"quantized_data", q}, {"scale", s}, {"zero_point", z}, {"axis", b.i(0)}}, "fp32", {N, K});
         }},
        {"uint8 affine per column", D::program10, [](MILModelBuilder& b) {
             auto q = b.constant("q", "uint8", {N, K}, codes(0, 256));
             auto s = b.constant("s", "fp32", {K}, wave(K, 0.01f, 4));
             auto z = b.constant("z", "uint8", {K}, codes(120, 9, K), true);
             return b.op("constexpr_affine_dequantize", "w", {{"quantized_data", q}, {"scale", s}, {"zero_point", z}, {"axis", b.i(1)}}, "fp32", {N, K});
         }},
        {"int8 shift-scale in blocks of 19", D::program13, [](MILModelBuilder& b) {
             auto q = b.constant("q", "int8", {N, K}, codes(-100, 200));
             auto s = b.constant("s", "fp32", {N, 2}, wave(N * 2, 0.02f, 5));
             auto o = b.constant("o", "fp32", {N, 2}, wave(N * 2, 3.0f, 6));
             return b.op("constexpr_blockwise_shift_scale", "w", {{"data", q}, {"scale", s}, {"offset", o}}, "fp32", {N, K});
         }},
        {"int4 shift-scale", D::program13, [](MILModelBuilder& b) {
             auto q = b.constant("q", "int4", {N, K}, codes(-8, 16));
             auto s = b.constant("s", "fp16", {1, 2}, {0.05f, 0.07f}, true);
             return b.op("constexpr_blockwise_shift_scale", "w", {{"data", q}, {"scale", s}}, "fp32", {N, K});
         }},
        {"4-bit lut, one table (packed bytes)", D::program10, [](MILModelBuilder& b) {
             const Vec c = codes(0, 16);
             Vec packed(static_cast<std::size_t>(N * K / 2), 0);
             for (std::size_t i = 0; i < c.size(); ++i) packed[i / 2] += c[i] * (i % 2 ? 16.0f : 1.0f);
             auto idx = b.constant("idx", "uint8", {N * K / 2}, packed);
             auto lut = b.constant("lut", "fp16", {16}, wave(16, 0.5f, 7));
             auto shape = b.constant("shape", "uint32", {2}, {static_cast<float>(N), static_cast<float>(K)}, true);
             return b.op("constexpr_lut_to_dense", "w", {{"indices", idx}, {"lut", lut}, {"shape", shape}}, "fp32", {N, K});
         }},
        {"2-bit lut, one table (packed bytes)", D::program10, [](MILModelBuilder& b) {
             const Vec c = codes(0, 4);
             Vec packed(static_cast<std::size_t>((N * K + 3) / 4), 0);
             for (std::size_t i = 0; i < c.size(); ++i) packed[i / 4] += c[i] * static_cast<float>(1 << (2 * (i % 4)));
             auto idx = b.constant("idx", "uint8", {static_cast<std::int64_t>(packed.size())}, packed);
             auto lut = b.constant("lut", "fp32", {4}, {-0.5f, -0.1f, 0.2f, 0.6f}, true);
             auto shape = b.constant("shape", "uint32", {2}, {static_cast<float>(N), static_cast<float>(K)}, true);
             return b.op("constexpr_lut_to_dense", "w", {{"indices", idx}, {"lut", lut}, {"shape", shape}}, "fp32", {N, K});
         }},
        {"uint4 lut per row", D::program13, [](MILModelBuilder& b) {
             auto idx = b.constant("idx", "uint4", {N, K}, codes(0, 16));
             auto lut = b.constant("lut", "fp16", {N, 1, 16, 1}, wave(N * 16, 0.5f, 8));
             return b.op("constexpr_lut_to_dense", "w", {{"indices", idx}, {"lut", lut}}, "fp32", {N, K});
         }},
        {"uint8 lut per column block", D::program13, [](MILModelBuilder& b) {
             auto idx = b.constant("idx", "uint8", {N, K}, codes(0, 256));
             auto lut = b.constant("lut", "fp32", {1, 2, 256, 1}, wave(512, 0.5f, 9));
             return b.op("constexpr_lut_to_dense", "w", {{"indices", idx}, {"lut", lut}}, "fp32", {N, K});
         }},
    };
    return cases;
}

// x [rows, K] · wᵀ + bias, from the expanded weight the model also returns.
Vec reference(const Vec& x, std::int64_t rows, const Vec& w, const Vec& bias) {
    Vec y(static_cast<std::size_t>(rows * N));
    for (std::int64_t m = 0; m < rows; ++m)
        for (std::int64_t n = 0; n < N; ++n) {
            double s = bias.empty() ? 0.0 : bias[static_cast<std::size_t>(n)];
            for (std::int64_t k = 0; k < K; ++k) s += static_cast<double>(x[static_cast<std::size_t>(m * K + k)]) * w[static_cast<std::size_t>(n * K + k)];
            y[static_cast<std::size_t>(m * N + n)] = static_cast<float>(s);
        }
    return y;
}

} // namespace

// The products of int8 weights in fp32 arithmetic, as the expansion's product makes them (integer products are the
// default: their own tests bound how far they move).
namespace {
MLModelConfiguration fp32Arithmetic() {
    MLModelConfiguration config;
    config.allowInt8Arithmetic = false;
    return config;
}
} // namespace

TEST(PackedWeights, EveryWeightFormThroughLinearAndMatmulMatchesItsExpansion) {
    foundation::ScopedTemporaryDirectory dir;
    const Vec bias = wave(N, 0.1f, 10);
    int id = 0;
    for (const auto& c : weightCases()) {
        for (const std::int64_t rows : {1, 7, 40}) {
            SCOPED_TRACE(std::string(c.name) + ", rows " + std::to_string(rows));
            MILModelBuilder b(c.dialect);
            auto x = b.input("x", "fp32", {rows, K});
            auto w = c.weight(b);
            b.output(b.op("linear", "y", {{"x", x}, {"weight", w}, {"bias", b.constant("bias", "fp32", {N}, bias)}}, "fp32", {rows, N}));
            b.output(b.op("matmul", "yt", {{"x", x}, {"y", w}, {"transpose_y", b.b(true)}}, "fp32", {rows, N}));
            b.output(w); // expanded by its op, as the model's output
            auto model = MLModel::load(b.write(dir.path() / ("m" + std::to_string(id++) + ".mlmodelc")), fp32Arithmetic());
            const Vec xs = wave(static_cast<std::size_t>(rows * K), 1.0f, 11);
            auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({rows, K}, MLMultiArrayDataType::float32, xs)}}));
            const Vec dense = readFloats(*multiArrayFeature(*out, w.name));
            const Vec withBias = reference(xs, rows, dense, bias), without = reference(xs, rows, dense, {});
            const Vec y = readFloats(*multiArrayFeature(*out, "y")), yt = readFloats(*multiArrayFeature(*out, "yt"));
            for (std::size_t i = 0; i < y.size(); ++i) {
                ASSERT_NEAR(y[i], withBias[i], 1e-4f * (1 + std::fabs(withBias[i]))) << i;
                ASSERT_NEAR(yt[i], without[i], 1e-4f * (1 + std::fabs(without[i]))) << i;
            }
        }
    }
}

TEST(PackedWeights, AReluOrSiluAfterAProductIsAppliedAsTheProductIsWritten) {
    // r = act(linear) is done inside the product; an activation whose input is also a model output is not (that
    // output must keep its values as they are). Few and many rows, float and integer products.
    foundation::ScopedTemporaryDirectory dir;
    const Vec bias = wave(N, 0.1f, 20);
    int id = 0;
    for (const auto& c : weightCases()) {
        const std::string name = c.name;
        if (name != "fp32" && name != "fp16 cast" && name != "int8 affine per row") continue;
        for (const std::string act : {"relu", "silu"})
            for (const bool integers : {false, true}) {
                if (integers && name != "int8 affine per row") continue;
                for (const std::int64_t rows : {7, 40}) {
                    SCOPED_TRACE(name + " / " + act + (integers ? " (integer products)" : "") + ", rows " + std::to_string(rows));
                    MILModelBuilder b(c.dialect);
                    auto x = b.input("x", "fp32", {rows, K});
                    auto w = c.weight(b);
                    auto bv = b.constant("bias", "fp32", {N}, bias);
                    auto u = b.op("linear", "u", {{"x", x}, {"weight", w}, {"bias", bv}}, "fp32", {rows, N});
                    b.output(b.op(act, "r", {{"x", u}}, "fp32", {rows, N}));
                    auto u2 = b.op("linear", "u2", {{"x", x}, {"weight", w}, {"bias", bv}}, "fp32", {rows, N});
                    b.output(b.op(act, "r2", {{"x", u2}}, "fp32", {rows, N}));
                    b.output(u2);
                    MLModelConfiguration config;
                    config.allowInt8Arithmetic = integers;
                    auto model = MLModel::load(b.write(dir.path() / ("r" + std::to_string(id++) + ".mlmodelc")), config);
                    const Vec xs = wave(static_cast<std::size_t>(rows * K), 1.0f, 21);
                    auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({rows, K}, MLMultiArrayDataType::float32, xs)}}));
                    const Vec r = readFloats(*multiArrayFeature(*out, "r")), r2 = readFloats(*multiArrayFeature(*out, "r2")),
                              kept = readFloats(*multiArrayFeature(*out, "u2"));
                    ASSERT_EQ(r.size(), kept.size());
                    int negatives = 0;
                    for (std::size_t i = 0; i < r.size(); ++i) {
                        negatives += kept[i] < 0;
                        const double v = kept[i];
                        if (act == "relu") ASSERT_EQ(r2[i], std::max(kept[i], 0.0f)) << i;
                        else ASSERT_NEAR(r2[i], v / (1 + std::exp(-v)), 1e-6 * (1 + std::fabs(v))) << i;
                        ASSERT_NEAR(r[i], r2[i], 1e-5f * (1 + std::fabs(r2[i]))) << i;
                    }
                    EXPECT_GT(negatives, static_cast<int>(r.size()) / 4);
                }
            }
    }
}

TEST(PackedWeights, AResidualAddedToAProductIsAddedAsTheProductIsWritten) {
    // add(r, p) and add(r, mul(p, c)) over a product p that nothing else reads are made by the product as it
    // writes its outputs: each sum must have the bits the mul and add give (a twin chain whose product is also a
    // result keeps its ops), with a relu after the sum. A value made after the product cannot be its residual,
    // but when it is a product itself it can take the first as its own; reading a value the model made (not the
    // caller's array), that product goes through its memo, which holds the products, not the sums, from one
    // prediction to the next. A wide weight (several panels of columns, the last one short) places each piece of
    // the residual by its columns.
    struct Case {
        const char* name;
        const char* weight; // of weightCases(), or "wide": int8 affine per row, 200 x 70
        bool integers;
        std::int64_t rows;
        const char* chain; // "scaled": add(r, mul(p, c)); "relu": relu(add(p, r)); "product after": add(p, q(x))
    };
    const std::vector<Case> cases{
        {"integer products of many rows, scaled", "int8 affine per row", true, 40, "scaled"},
        {"integer products of many rows, a relu after the sum", "int8 affine per row", true, 40, "relu"},
        {"integer products of few rows, scaled", "int8 affine per row", true, 7, "scaled"},
        {"integer products of few rows over several panels, scaled", "wide", true, 7, "scaled"},
        {"float products of many rows, scaled", "fp16 cast", false, 40, "scaled"},
        {"the residual made after the product", "int8 affine per row", true, 40, "product after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool wide = std::string(c.weight) == "wide";
        const std::int64_t N = wide ? 200 : ::N, K = wide ? 70 : ::K;
        const Vec bias = wave(static_cast<std::size_t>(N), 0.1f, 40);
        const auto weightCase = std::find_if(weightCases().begin(), weightCases().end(),
                                             [&](const WeightCase& w) { return std::string(w.name) == (wide ? "int8 affine per row" : c.weight); });
        ASSERT_NE(weightCase, weightCases().end());
        foundation::ScopedTemporaryDirectory dir;
        const std::string chain = c.chain;
        MILModelBuilder b(weightCase->dialect);
        auto x = b.input("x", "fp32", {c.rows, K});
        auto r = b.op("sin", "r", {{"x", b.input("r_in", "fp32", {c.rows, N})}}, "fp32", {c.rows, N});
        b.output(r);
        auto w = wide ? b.op("constexpr_affine_dequantize", "w",
                             {{"quantized_data", b.constant("q", "int8", {N, K}, codes(-128, 256, static_cast<std::size_t>(N * K)))},
                              {"scale", b.constant("s", "fp32", {N}, wave(static_cast<std::size_t>(N), 0.01f, 3))},
                              {"zero_point", b.constant("z", "int8", {N}, codes(-3, 7, static_cast<std::size_t>(N)), true)},
                              {"axis", b.i(0)}},
                             "fp32", {N, K})
                      : weightCase->weight(b);
        auto bv = b.constant("bias", "fp32", {N}, bias);
        // One chain; `twin` also gives the product as a result, which keeps its ops as they are.
        const auto build = [&](const std::string& n, bool twin) {
            auto p = b.op("linear", "p" + n, {{"x", x}, {"weight", w}, {"bias", bv}}, "fp32", {c.rows, N});
            if (twin) b.output(p);
            if (chain == "scaled") {
                auto scaled = b.op("mul", "scaled" + n, {{"x", b.f(0.75f)}, {"y", p}}, "fp32", {c.rows, N});
                b.output(b.op("add", "y" + n, {{"x", r}, {"y", scaled}}, "fp32", {c.rows, N}));
            } else if (chain == "relu") {
                auto sum = b.op("add", "sum" + n, {{"x", p}, {"y", r}}, "fp32", {c.rows, N});
                b.output(b.op("relu", "y" + n, {{"x", sum}}, "fp32", {c.rows, N}));
            } else {
                auto q = b.op("linear", "second" + n, {{"x", b.op("cos", "xc" + n, {{"x", x}}, "fp32", {c.rows, K})}, {"weight", w}},
                              "fp32", {c.rows, N});
                if (twin) b.output(q);
                b.output(b.op("add", "y" + n, {{"x", p}, {"y", q}}, "fp32", {c.rows, N}));
            }
        };
        build("", false);
        build("_twin", true);
        MLModelConfiguration config;
        config.allowInt8Arithmetic = c.integers;
        auto model = MLModel::load(b.write(dir.path() / "residual.mlmodelc"), config);
        const Vec xs = wave(static_cast<std::size_t>(c.rows * K), 1.0f, 41), rs = wave(static_cast<std::size_t>(c.rows * N), 2.0f, 42);
        for (int prediction = 0; prediction < 3; ++prediction) {
            auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({c.rows, K}, MLMultiArrayDataType::float32, xs)},
                                                                      {"r_in", makeArray({c.rows, N}, MLMultiArrayDataType::float32, rs)}}));
            const Vec y = readFloats(*multiArrayFeature(*out, "y")), twin = readFloats(*multiArrayFeature(*out, "y_twin")),
                      p = readFloats(*multiArrayFeature(*out, "p_twin")), rv = readFloats(*multiArrayFeature(*out, "r"));
            ASSERT_EQ(y.size(), p.size());
            const Vec q = chain == "product after" ? readFloats(*multiArrayFeature(*out, "second_twin")) : Vec();
            for (std::size_t i = 0; i < y.size(); ++i) {
                float expected;
                if (chain == "scaled") {
                    const float scaled = 0.75f * p[i];
                    expected = rv[i] + scaled;
                } else if (chain == "relu") {
                    expected = std::max(p[i] + rv[i], 0.0f);
                } else {
                    expected = p[i] + q[i];
                }
                ASSERT_EQ(twin[i], expected) << "prediction " << prediction << ", " << i;
                ASSERT_EQ(y[i], twin[i]) << "prediction " << prediction << ", " << i;
            }
        }
    }
}

TEST(PackedWeights, ALinearItsActivationAndALinearOfIntegerWeightsRunAsOneNodeWithTheBitsOfTheOps) {
    // linear -> relu or silu -> linear -> add(r, mul(p, c)) over int8 weights, with neither inner result read by
    // anything else, is one node; it must give the bits of the same ops kept apart (a twin chain whose activation
    // is also a result) on one thread and on four, for rows of a known count and a flexible one. A known few
    // rows keep the ops. The hidden rows are 200 wide (a short last panel), the result 21.
    struct Case {
        std::int64_t rows;
        bool flexible, silu;
        std::size_t nodes; // sin, the chain and its twin (whose activation hands its linear's result on)
    };
    constexpr std::int64_t H = 200;
    // Of a flexible shape the residual's mul and add stay apart. A known few rows keep the ops, but for the two
    // first linears, which read the same rows and run as one node.
    for (const Case c : {Case{40, false, true, 1 + 1 + 3}, Case{100, true, false, 1 + 3 + 5}, Case{7, false, false, 1 + 3 + 3 - 1}}) {
        SCOPED_TRACE(std::to_string(c.rows) + (c.flexible ? " flexible rows" : " rows") + (c.silu ? ", silu" : ", relu"));
        foundation::ScopedTemporaryDirectory dir;
        MILModelBuilder b(D::program10);
        const auto weight = [&](const std::string& name, std::int64_t n, std::int64_t k, float phase) {
            return affineWeight(b, name, n, k, phase);
        };
        const std::int64_t T = c.flexible ? -1 : c.rows;
        auto x = c.flexible ? b.flexibleInput("x", "fp32", {T, K}, {{1, 256}, {K, K}}, {c.rows, K}) : b.input("x", "fp32", {T, K});
        auto r = b.op("sin", "r", {{"x", c.flexible ? b.flexibleInput("r_in", "fp32", {T, N}, {{1, 256}, {N, N}}, {c.rows, N})
                                                       : b.input("r_in", "fp32", {T, N})}},
                      "fp32", {T, N});
        auto w1 = weight("w1", H, K, 50), w2 = weight("w2", N, H, 51);
        auto b1 = b.constant("b1", "fp32", {H}, wave(static_cast<std::size_t>(H), 0.1f, 52));
        auto b2 = b.constant("b2", "fp32", {N}, wave(static_cast<std::size_t>(N), 0.1f, 53));
        for (const bool twin : {false, true}) {
            const std::string n = twin ? "_twin" : "";
            auto h = b.op("linear", "h" + n, {{"x", x}, {"weight", w1}, {"bias", b1}}, "fp32", {T, H});
            auto a = b.op(c.silu ? "silu" : "relu", "a" + n, {{"x", h}}, "fp32", {T, H});
            if (twin) b.output(a);
            auto p = b.op("linear", "p" + n, {{"x", a}, {"weight", w2}, {"bias", b2}}, "fp32", {T, N});
            auto scaled = b.op("mul", "scaled" + n, {{"x", p}, {"y", b.f(0.5f)}}, "fp32", {T, N});
            b.output(b.op("add", "y" + n, {{"x", r}, {"y", scaled}}, "fp32", {T, N}));
        }
        const auto folder = b.write(dir.path() / "ffn.mlmodelc");
        MLModelConfiguration config;
        config.allowInt8Arithmetic = true;
        EXPECT_EQ(mil::Executable::load(folder, config)->nodeCount(), c.nodes);
        const auto model = MLModel::load(folder, config);
        const Vec xs = wave(static_cast<std::size_t>(c.rows * K), 2.0f, 54), rs = wave(static_cast<std::size_t>(c.rows * N), 1.0f, 55);
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const ThreadCountScope scope(threads);
            auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({c.rows, K}, MLMultiArrayDataType::float32, xs)},
                                                                      {"r_in", makeArray({c.rows, N}, MLMultiArrayDataType::float32, rs)}}));
            const Vec y = readFloats(*multiArrayFeature(*out, "y")), twin = readFloats(*multiArrayFeature(*out, "y_twin"));
            ASSERT_EQ(y.size(), static_cast<std::size_t>(c.rows * N));
            ASSERT_EQ(std::memcmp(y.data(), twin.data(), y.size() * 4), 0);
        }
    }
}

TEST(PackedWeights, ALayerNormOnlyIntegerProductsReadGivesThemTheBitsOfItsValues) {
    // A layer_norm over the last axis whose result only linears and a feed-forward pair over int8 weights read
    // hands them its rows quantised as they would quantise its values: each result must have the bits of its twin,
    // which reads a twin norm kept as a result. Rows from one (few-row products, which take values) to a window's
    // 188, widths with a tail short of the panels' 64 and of several panels, without gamma and beta; on one thread
    // and on four (the pair in blocks of rows). Forced to the scalar kernels after load, the products make the
    // values again; a batch of predictions (whose linears would run their inputs together) gives each one's bits.
    struct Case {
        const char* name;
        std::int64_t rows, width;
        bool affine;
        const char* kernels; // forced after load, or null
    };
    const std::vector<Case> cases{
        {"one row", 1, 37, true, nullptr},
        {"seven rows", 7, 37, true, nullptr},
        {"33 rows, a width short of a panel", 33, 37, true, nullptr},
        {"a window's 188 rows over two panels", 188, 100, true, nullptr},
        {"64 rows without gamma and beta", 64, 128, false, nullptr},
        {"the scalar kernels", 40, 37, true, "scalar"},
    };
    constexpr std::int64_t H = 96, Q = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t T = c.rows, W = c.width;
        foundation::ScopedTemporaryDirectory dir;
        MILModelBuilder b(D::program10);
        const auto weight = [&](const std::string& name, std::int64_t n, std::int64_t k, float phase) {
            return affineWeight(b, name, n, k, phase);
        };
        auto x = b.input("x", "fp32", {T, W});
        auto wq = weight("wq", Q, W, 60), wk = weight("wk", N, W, 61), w1 = weight("w1", H, W, 62), w2 = weight("w2", W, H, 63);
        auto bq = b.constant("bq", "fp32", {Q}, wave(static_cast<std::size_t>(Q), 0.1f, 64));
        auto b1 = b.constant("b1", "fp32", {H}, wave(static_cast<std::size_t>(H), 0.1f, 65));
        auto gamma = b.constant("gamma", "fp32", {W}, wave(static_cast<std::size_t>(W), 1.5f, 66));
        auto beta = b.constant("beta", "fp32", {W}, wave(static_cast<std::size_t>(W), 0.3f, 67));
        for (const bool twin : {false, true}) {
            const std::string n = twin ? "_twin" : "";
            MILModelBuilder::Args normArgs{{"x", x}, {"axes", b.ints({-1})}, {"epsilon", b.f(1e-5f)}};
            if (c.affine) {
                normArgs.push_back({"gamma", gamma});
                normArgs.push_back({"beta", beta});
            }
            auto norm = b.op("layer_norm", "norm" + n, normArgs, "fp32", {T, W});
            if (twin) b.output(norm);
            b.output(b.op("linear", "q" + n, {{"x", norm}, {"weight", wq}, {"bias", bq}}, "fp32", {T, Q}));
            b.output(b.op("linear", "k" + n, {{"x", norm}, {"weight", wk}}, "fp32", {T, N}));
            auto h = b.op("linear", "h" + n, {{"x", norm}, {"weight", w1}, {"bias", b1}}, "fp32", {T, H});
            auto a = b.op("silu", "a" + n, {{"x", h}}, "fp32", {T, H});
            auto f = b.op("linear", "f" + n, {{"x", a}, {"weight", w2}}, "fp32", {T, W});
            b.output(b.op("add", "y" + n, {{"x", x}, {"y", f}}, "fp32", {T, W}));
        }
        MLModelConfiguration config;
        config.allowInt8Arithmetic = true;
        const auto model = MLModel::load(b.write(dir.path() / "norm.mlmodelc"), config);
        std::optional<foundation::environment::ScopedOverride> force;
        if (c.kernels) force.emplace("ONDREL_GEMM_KERNELS", c.kernels);
        const auto input = [&](float phase) {
            return std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider(
                {{"x", makeArray({T, W}, MLMultiArrayDataType::float32, wave(static_cast<std::size_t>(T * W), 2.0f, phase))}}));
        };
        const auto same = [](const MLFeatureProvider& out) {
            for (const char* name : {"q", "k", "y"}) {
                const Vec fused = readFloats(*multiArrayFeature(out, name));
                const Vec twin = readFloats(*multiArrayFeature(out, std::string(name) + "_twin"));
                ASSERT_EQ(fused.size(), twin.size()) << name;
                ASSERT_EQ(std::memcmp(fused.data(), twin.data(), fused.size() * 4), 0) << name;
            }
        };
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const ThreadCountScope scope(threads);
            same(*model->prediction(*input(68)));
        }
        const std::vector<std::shared_ptr<MLFeatureProvider>> items{input(69), input(70)};
        const auto out = model->predictions(MLArrayBatchProvider(items));
        ASSERT_EQ(out->count(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            same(*out->features(i));
            EXPECT_EQ(readFloats(*multiArrayFeature(*out->features(i), "q")), readFloats(*multiArrayFeature(*model->prediction(*items[i]), "q")));
        }
    }
}

TEST(PackedWeights, MatmulWithAWeightStoredInputsFirstAndBatchedInputs) {
    // y [K, N] as stored (each column a weight row) with x [2, 3, K]: batches fold into rows; a vector x gives a vector.
    foundation::ScopedTemporaryDirectory dir;
    const Vec w = wave(static_cast<std::size_t>(K * N), 0.3f, 12), xs = wave(static_cast<std::size_t>(6 * K), 1.0f, 13);
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {2, 3, K});
    auto v = b.input("v", "fp32", {K});
    auto wk = b.constant("w", "fp32", {K, N}, w);
    b.output(b.op("matmul", "y", {{"x", x}, {"y", wk}}, "fp32", {2, 3, N}));
    b.output(b.op("matmul", "yv", {{"x", v}, {"y", wk}}, "fp32", {N}));
    auto model = MLModel::load(b.write(dir.path() / "kn.mlmodelc"));
    auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({2, 3, K}, MLMultiArrayDataType::float32, xs)},
                                                              {"v", makeArray({K}, MLMultiArrayDataType::float32, Vec(xs.begin(), xs.begin() + K))}}));
    const auto yArr = multiArrayFeature(*out, "y"), yvArr = multiArrayFeature(*out, "yv");
    EXPECT_EQ(yArr->shape(), (std::vector<std::int64_t>{2, 3, N}));
    EXPECT_EQ(yvArr->shape(), (std::vector<std::int64_t>{N}));
    const Vec y = readFloats(*yArr), yv = readFloats(*yvArr);
    for (std::int64_t m = 0; m < 6; ++m)
        for (std::int64_t n = 0; n < N; ++n) {
            double s = 0;
            for (std::int64_t k = 0; k < K; ++k) s += static_cast<double>(xs[static_cast<std::size_t>(m * K + k)]) * w[static_cast<std::size_t>(k * N + n)];
            EXPECT_NEAR(y[static_cast<std::size_t>(m * N + n)], s, 1e-4) << m << "," << n;
            if (m == 0) {
                EXPECT_NEAR(yv[static_cast<std::size_t>(n)], s, 1e-4) << n;
            }
        }
}

TEST(PackedWeights, CompressedWeightsStayCompressedInMemory) {
    // A 256 x 512 weight feeding only a linear: held at the stored width, not widened to 4 bytes an element.
    foundation::ScopedTemporaryDirectory dir;
    constexpr std::int64_t n = 256, k = 512;
    auto load = [&](const std::string& name, const std::function<MILModelBuilder::Var(MILModelBuilder&)>& weight) {
        MILModelBuilder b(D::program13);
        auto x = b.input("x", "fp32", {1, k});
        b.output(b.op("linear", "y", {{"x", x}, {"weight", weight(b)}}, "fp32", {1, n}));
        return MLModel::load(b.write(dir.path() / (name + ".mlmodelc")));
    };
    Vec q(static_cast<std::size_t>(n * k));
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<float>(static_cast<int>(i % 255) - 127);
    const std::size_t elements = static_cast<std::size_t>(n * k);
    const auto fp16 = load("fp16", [&](MILModelBuilder& b) { return b.constant("w", "fp16", {n, k}, wave(elements, 0.1f, 0)); });
    const auto int8 = load("int8", [&](MILModelBuilder& b) {
        auto d = b.constant("q", "int8", {n, k}, q);
        auto s = b.constant("s", "fp32", {n}, wave(n, 0.01f, 1));
        auto z = b.constant("z", "int8", {n}, Vec(n, 0.0f));
        return b.op("constexpr_affine_dequantize", "w", {{"quantized_data", d}, {"scale", s}, {"zero_point", z}, {"axis", b.i(0)}}, "fp32", {n, k});
    });
    const auto int4 = load("int4", [&](MILModelBuilder& b) {
        Vec q4(elements);
        for (std::size_t i = 0; i < elements; ++i) q4[i] = static_cast<float>(static_cast<int>(i % 16) - 8);
        auto d = b.constant("q", "int4", {n, k}, q4);
        auto s = b.constant("s", "fp32", {n, 16}, wave(n * 16, 0.01f, 2));
        return b.op("constexpr_blockwise_shift_scale", "w", {{"data", d}, {"scale", s}}, "fp32", {n, k});
    });
    EXPECT_LE(fp16->weightBytes(), elements * 2 + 4096);
    EXPECT_LE(int8->weightBytes(), elements + 4096);
    EXPECT_LE(int4->weightBytes(), elements / 2 + 4 * n * 16 + 4096);
}

TEST(PackedWeights, Int8ArithmeticIsTheDefaultThatStaysNearTheFp32Result) {
    // A streaming chunk and a batch (both through the reordered integer matmul where oneDNN has one).
    for (const std::int64_t rows : {7, 40}) {
        foundation::ScopedTemporaryDirectory dir;
        MILModelBuilder b(D::program10);
        auto x = b.input("x", "fp32", {rows, K});
        auto q = b.constant("q", "int8", {N, K}, codes(-127, 255));
        auto s = b.constant("s", "fp32", {N}, wave(N, 0.01f, 3));
        auto z = b.constant("z", "int8", {N}, codes(-2, 5, N));
        auto w = b.op("constexpr_affine_dequantize", "w", {{"quantized_data", q}, {"scale", s}, {"zero_point", z}, {"axis", b.i(0)}}, "fp32", {N, K});
        b.output(b.op("linear", "y", {{"x", x}, {"weight", w}}, "fp32", {rows, N}));
        const auto folder = b.write(dir.path() / "int8.mlmodelc");
        const Vec xs = wave(static_cast<std::size_t>(rows * K), 1.0f, 4);
        auto run = [&](bool integers) {
            MLModelConfiguration config;
            config.allowInt8Arithmetic = integers;
            auto model = MLModel::load(folder, config);
            auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({rows, K}, MLMultiArrayDataType::float32, xs)}}));
            return readFloats(*multiArrayFeature(*out, "y"));
        };
        EXPECT_TRUE(MLModelConfiguration{}.allowInt8Arithmetic);
        const Vec fp32 = run(false), integers = run(true);
        {
            // The environment switch turns the default off.
            const foundation::environment::ScopedOverride off("ONDREL_INT8_ARITHMETIC", "0");
            EXPECT_EQ(run(true), fp32);
        }
        double scale = 0;
        for (float v : fp32) scale = std::max(scale, static_cast<double>(std::fabs(v)));
        EXPECT_NE(fp32, integers); // the option changes the arithmetic
        for (std::size_t i = 0; i < fp32.size(); ++i) EXPECT_NEAR(integers[i], fp32[i], 0.02 * scale) << rows << " rows, " << i;
        // The same integer products as the scalar reference: only the rescaling may round differently.
        const foundation::environment::ScopedOverride scalar("ONDREL_GEMM_KERNELS", "scalar");
        const Vec reference = run(true);
        for (std::size_t i = 0; i < fp32.size(); ++i) EXPECT_NEAR(integers[i], reference[i], 1e-5 * scale) << rows << " rows, " << i;
    }
}

TEST(PackedWeights, Int8ArithmeticPredictionsRunConcurrently) {
    // Four threads predict on one model whose products share a prepared weight and its primitives: integer
    // products over a reordered weight, and float products over an fp16 weight widened per call.
    for (const bool integers : {true, false}) {
        SCOPED_TRACE(integers ? "integer products" : "fp16 weight");
        foundation::ScopedTemporaryDirectory dir;
        constexpr std::int64_t rows = 40;
        MILModelBuilder b(D::program10);
        auto x = b.input("x", "fp32", {rows, K});
        MILModelBuilder::Var w;
        if (integers) {
            auto q = b.constant("q", "int8", {N, K}, codes(-127, 255));
            auto s = b.constant("s", "fp32", {N}, wave(N, 0.01f, 3));
            auto z = b.constant("z", "int8", {N}, codes(-2, 5, N));
            w = b.op("constexpr_affine_dequantize", "w", {{"quantized_data", q}, {"scale", s}, {"zero_point", z}, {"axis", b.i(0)}}, "fp32", {N, K});
        } else {
            w = b.constant("w", "fp16", {N, K}, wave(N * K, 0.3f, 1));
        }
        b.output(b.op("linear", "y", {{"x", x}, {"weight", w}}, "fp32", {rows, N}));
        MLModelConfiguration config;
        config.allowInt8Arithmetic = integers;
        const auto model = MLModel::load(b.write(dir.path() / "m.mlmodelc"), config);
        auto predict = [&](int seed) {
            const Vec xs = wave(static_cast<std::size_t>(rows * K), 1.0f, seed);
            auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({rows, K}, MLMultiArrayDataType::float32, xs)}}));
            return readFloats(*multiArrayFeature(*out, "y"));
        };
        std::vector<Vec> expected;
        for (int t = 0; t < 4; ++t) expected.push_back(predict(10 + t));
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i)
                    if (predict(10 + t) != expected[static_cast<std::size_t>(t)]) ++wrong;
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST(PackedWeights, WeightsAndBiasesInsideTheBlocksOfACondition) {
    // Each branch holds its own weight (int8 with scales; fp16) and the first a bias, all constants of the block.
    foundation::ScopedTemporaryDirectory dir;
    const Vec q = codes(-127, 255), scale = wave(N, 0.01f, 1), bias = wave(N, 0.2f, 2), half = wave(N * K, 0.3f, 3);
    MILModelBuilder b(D::program13);
    auto x = b.input("x", "fp32", {2, K});
    auto p = b.input("p", "fp32", {1});
    auto pred = b.op("greater", "pred", {{"x", b.op("reduce_sum", "ps", {{"x", p}, {"axes", b.ints({0})}}, "fp32", {})}, {"y", b.f(0)}}, "bool", {});
    b.beginBlock();
    auto wq = b.op("constexpr_affine_dequantize", "wq",
                   {{"quantized_data", b.constant("q", "int8", {N, K}, q)}, {"scale", b.constant("s", "fp32", {N}, scale)},
                    {"zero_point", b.constant("z", "int8", {N}, Vec(N, 1.0f))}, {"axis", b.i(0)}}, "fp32", {N, K});
    auto y1 = b.op("linear", "y1", {{"x", x}, {"weight", wq}, {"bias", b.constant("bias", "fp32", {N}, bias)}}, "fp32", {2, N});
    b.endBlock({y1});
    b.beginBlock();
    auto y2 = b.op("linear", "y2", {{"x", x}, {"weight", b.constant("wh", "fp16", {N, K}, half)}}, "fp32", {2, N});
    b.endBlock({y2});
    b.output(b.op("cond", "y", {{"pred", pred}}, "fp32", {2, N}));
    auto model = MLModel::load(b.write(dir.path() / "cond.mlmodelc"), fp32Arithmetic());
    const Vec xs = wave(static_cast<std::size_t>(2 * K), 1.0f, 4);
    Vec dq(static_cast<std::size_t>(N * K)), dh(static_cast<std::size_t>(N * K));
    for (std::size_t i = 0; i < dq.size(); ++i) {
        dq[i] = scale[i / K] * (q[i] - 1.0f);
        dh[i] = roundToHalf(half[i]);
    }
    for (const float branch : {1.0f, -1.0f}) {
        auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({2, K}, MLMultiArrayDataType::float32, xs)},
                                                                  {"p", makeArray({1}, MLMultiArrayDataType::float32, Vec{branch})}}));
        const Vec y = readFloats(*multiArrayFeature(*out, "y"));
        const Vec expected = branch > 0 ? reference(xs, 2, dq, bias) : reference(xs, 2, dh, {});
        for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-4f * (1 + std::fabs(expected[i]))) << branch << " " << i;
    }
}

TEST(PackedWeights, ManyRowIntegerProductsGiveTheSameBitsOnEveryVectorKernelSet) {
    // Many rows through the integer products over the weights' panels, on every vector kernel set the CPU runs
    // (each forced before load: the weights' layout follows the set): the products are exact and their rescale
    // and finish round alike, so every set gives the AVX2 set's bits, on one thread and on four. Rows past one
    // block of rows and short of the next, a depth short of the panels' 64, a last panel part-full; a bias, a
    // relu and a residual added. (The kernels' integers against the plain sums: Int8Kernels' tests.)
    constexpr std::int64_t depth = 200, width = 130;
    for (const std::int64_t rows : {150, 203}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        foundation::ScopedTemporaryDirectory dir;
        MILModelBuilder b(D::program10);
        auto x = b.input("x", "fp32", {rows, depth});
        auto up = affineWeight(b, "up", width, depth, 71), down = affineWeight(b, "down", depth, width, 72);
        auto bias = b.constant("bias", "fp32", {width}, wave(static_cast<std::size_t>(width), 0.2f, 73));
        auto h = b.op("linear", "h", {{"x", x}, {"weight", up}, {"bias", bias}}, "fp32", {rows, width});
        auto r = b.op("relu", "r", {{"x", h}}, "fp32", {rows, width});
        auto f = b.op("linear", "f", {{"x", r}, {"weight", down}}, "fp32", {rows, depth});
        b.output(b.op("add", "y", {{"x", x}, {"y", f}}, "fp32", {rows, depth}));
        const auto folder = b.write(dir.path() / "many.mlmodelc");
        const Vec xs = wave(static_cast<std::size_t>(rows * depth), 3.0f, 74);
        const auto run = [&](const char* set, int threads) {
            const foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", set);
            const ThreadCountScope scope(threads);
            auto model = MLModel::load(folder);
            auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({rows, depth}, MLMultiArrayDataType::float32, xs)}}));
            return readFloats(*multiArrayFeature(*out, "y"));
        };
        const Vec reference = run("avx2", 1);
        for (const char* set : {"avx2", "avxvnni", "avx512", "amx"})
            for (const int threads : {1, 4}) {
                const Vec y = run(set, threads);
                ASSERT_EQ(y.size(), reference.size());
                EXPECT_EQ(std::memcmp(y.data(), reference.data(), y.size() * sizeof(float)), 0) << set << ", " << threads << " threads";
            }
    }
}

TEST(PackedWeights, ProductStacksCarriedOnByThePoolsThreadsMatchOneThreadBitForBit) {
    // Few-row products large enough to be shared out: each loop's last piece may end on any thread, which then
    // carries the prediction on, and pieces may run twice. The results are those of one thread, prediction
    // after prediction, for stored fp32 and fp16 weights, with and without a bias and relu.
    foundation::ScopedTemporaryDirectory dir;
    constexpr std::int64_t rows = 7, wide = 512, narrow = 256;
    MILModelBuilder b(D::program10);
    auto h = b.input("x", "fp32", {rows, narrow});
    for (int layer = 0; layer < 4; ++layer) {
        const std::string n = std::to_string(layer);
        const char* type = layer % 2 ? "fp16" : "fp32";
        auto up = b.constant("up" + n, type, {wide, narrow}, wave(wide * narrow, 0.05f, static_cast<float>(layer)));
        auto down = b.constant("down" + n, type, {narrow, wide}, wave(narrow * wide, 0.05f, static_cast<float>(layer) + 0.5f));
        auto u = b.op("linear", "u" + n, {{"x", h}, {"weight", up}, {"bias", b.constant("bu" + n, "fp32", {wide}, wave(wide, 0.1f, 3))}}, "fp32", {rows, wide});
        auto r = b.op("relu", "r" + n, {{"x", u}}, "fp32", {rows, wide});
        h = b.op("linear", "h" + n, {{"x", r}, {"weight", down}}, "fp32", {rows, narrow});
    }
    b.output(h);
    auto model = MLModel::load(b.write(dir.path() / "stack.mlmodelc"));
    const auto run = [&](int threads, float phase) {
        const ThreadCountScope scope(threads);
        const Vec xs = wave(rows * narrow, 1.0f, phase);
        auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({rows, narrow}, MLMultiArrayDataType::float32, xs)}}));
        return readFloats(*multiArrayFeature(*out, h.name));
    };
    for (int i = 0; i < 20; ++i) {
        const Vec one = run(1, static_cast<float>(i)), shared = run(8, static_cast<float>(i));
        ASSERT_EQ(shared, one) << "prediction " << i;
    }
}

TEST(PackedWeights, ManyRowIntegerProductsReuseTheRowsOfThePredictionBeforeBitForBit) {
    // A streaming step as conformer chunks make their keys: the context cached from the steps before (40 rows)
    // and the step's own 8 rows, joined and multiplied. One model runs the steps in turn and takes the rows it saw
    // the step before from that step's result; a model loaded afresh for each step multiplies every row. Both
    // give the same bits. From the third step on, one new row repeats a row of the step before, so the rows
    // left to multiply are not one run.
    // Seven 64-column panels (the last part-full), inputs past 128, enough rows for the threads to share the rows'
    // compares and copies, and a weight large enough for them to share the product of the few new rows.
    constexpr std::int64_t context = 40, step = 8, n = 400, k = 700;
    foundation::ScopedTemporaryDirectory dir;
    MILModelBuilder b(D::program10);
    auto cache = b.input("cache", "fp32", {context, k});
    auto x = b.input("x", "fp32", {step, k});
    auto joined = b.op("concat", "joined", {{"values", MILModelBuilder::list({cache, x})}, {"axis", b.i(0)}, {"interleave", b.b(false)}},
                       "fp32", {context + step, k});
    auto q = b.constant("q", "int8", {n, k}, codes(-127, 255, n * k));
    auto s = b.constant("s", "fp32", {n}, wave(n, 0.01f, 3));
    auto z = b.constant("z", "int8", {n}, codes(-2, 5, n));
    auto w = b.op("constexpr_affine_dequantize", "w", {{"quantized_data", q}, {"scale", s}, {"zero_point", z}, {"axis", b.i(0)}}, "fp32", {n, k});
    b.output(b.op("linear", "y", {{"x", joined}, {"weight", w}, {"bias", b.constant("bias", "fp32", {n}, wave(n, 0.1f, 5))}}, "fp32",
                  {context + step, n}));
    const auto folder = b.write(dir.path() / "steps.mlmodelc");
    const auto streaming = MLModel::load(folder);
    auto predict = [](MLModel& model, const Vec& c, const Vec& xs) {
        auto out = model.prediction(MLDictionaryFeatureProvider({{"cache", makeArray({context, k}, MLMultiArrayDataType::float32, c)},
                                                                 {"x", makeArray({step, k}, MLMultiArrayDataType::float32, xs)}}));
        return readFloats(*multiArrayFeature(*out, "y"));
    };
    // Stream s's steps: each step's context and new rows, and what a fresh model makes of them.
    struct Step {
        Vec context, rows, fresh;
    };
    const auto steps = [&](int s) {
        std::vector<Step> out;
        Vec c(static_cast<std::size_t>(context * k), 0.0f);
        for (int t = 0; t < 5; ++t) {
            Vec xs = wave(static_cast<std::size_t>(step * k), 1.0f, 30.0f + static_cast<float>(t) + 10.0f * static_cast<float>(s));
            if (t >= 2) std::copy_n(c.begin() + 5 * k, k, xs.begin() + 3 * k);
            out.push_back({c, xs, predict(*MLModel::load(folder), c, xs)});
            // The next step's context: the last 40 of the 48 rows.
            Vec all = c;
            all.insert(all.end(), xs.begin(), xs.end());
            c.assign(all.begin() + step * k, all.end());
        }
        return out;
    };
    const std::vector<Step> first = steps(0);
    for (std::size_t t = 0; t < first.size(); ++t) {
        SCOPED_TRACE("step " + std::to_string(t));
        ASSERT_EQ(predict(*streaming, first[t].context, first[t].rows), first[t].fresh);
    }
    // Four streams on one model at once: whichever prediction the memo serves, each gets the same bits.
    std::vector<std::vector<Step>> streams;
    for (int s = 1; s <= 4; ++s) streams.push_back(steps(s));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const auto& stream : streams)
        threads.emplace_back([&, &stream = stream] {
            for (int round = 0; round < 3; ++round)
                for (const Step& st : stream) wrong += predict(*streaming, st.context, st.rows) != st.fresh;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A transducer's joint: the encoder frame and the decoder output each through an integer product, summed (the
// sum may become the second product's residual), relu.
constexpr std::int64_t kJointEncoder = 150, kJointDecoder = 90, kJointWidth = 200;

std::filesystem::path writeJoint(const std::filesystem::path& folder) {
    constexpr std::int64_t n = kJointWidth;
    MILModelBuilder b(D::program10);
    const auto product = [&](const std::string& name, MILModelBuilder::Var x, std::int64_t k, float phase) {
        auto q = b.constant(name + "_q", "int8", {n, k}, codes(-127, 255, static_cast<std::size_t>(n * k)));
        auto s = b.constant(name + "_s", "fp32", {n}, wave(n, 0.01f, phase));
        auto z = b.constant(name + "_z", "int8", {n}, codes(-2, 5, n));
        auto w = b.op("constexpr_affine_dequantize", name + "_w", {{"quantized_data", q}, {"scale", s}, {"zero_point", z}, {"axis", b.i(0)}},
                      "fp32", {n, k});
        return b.op("linear", name, {{"x", x}, {"weight", w}, {"bias", b.constant(name + "_b", "fp32", {n}, wave(n, 0.1f, phase + 1))}},
                    "fp32", {1, n});
    };
    auto fromDecoder = product("dec", b.input("decoder", "fp32", {1, kJointDecoder}), kJointDecoder, 1);
    auto fromEncoder = product("enc", b.input("encoder", "fp32", {1, kJointEncoder}), kJointEncoder, 4);
    b.output(b.op("relu", "joint", {{"x", b.op("add", "sum", {{"x", fromEncoder}, {"y", fromDecoder}}, "fp32", {1, n})}}, "fp32", {1, n}));
    return b.write(folder);
}

// The joint's inputs at encoder frame `frame` with the decoder output after token `token`; `decoder`, when given,
// is passed as that output (the array a caller passes for every frame of a batch).
std::shared_ptr<MLFeatureProvider> jointInputs(int frame, int token, std::shared_ptr<MLMultiArray> decoder = nullptr) {
    if (!decoder) decoder = makeArray({1, kJointDecoder}, MLMultiArrayDataType::float32, wave(kJointDecoder, 0.7f, 0.5f + static_cast<float>(token)));
    return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"encoder", MLFeatureValue(makeArray({1, kJointEncoder}, MLMultiArrayDataType::float32, wave(kJointEncoder, 1.0f, static_cast<float>(frame))))},
        {"decoder", MLFeatureValue(std::move(decoder))}});
}

TEST(PackedWeights, OneRowAskedAgainGivesWhatAFreshModelGives) {
    // A decoder emitting tokens asks the joint the same frame again with new decoder outputs; after a blank, the
    // next frame with the same decoder output. Every answer must be the bits a fresh model gives, and the arrays
    // handed out the caller's own.
    foundation::ScopedTemporaryDirectory dir;
    const auto folder = writeJoint(dir.path() / "joint.mlmodelc");
    const auto model = MLModel::load(folder);
    // (frame, token): tokens at one frame, blanks moving on with one decoder output, a frame and a token seen before.
    const std::pair<int, int> calls[] = {{1, 1}, {1, 2}, {1, 3}, {2, 3}, {3, 3}, {3, 3}, {3, 1}, {1, 1}};
    for (const auto& [frame, token] : calls) {
        SCOPED_TRACE("frame " + std::to_string(frame) + " token " + std::to_string(token));
        const auto got = model->prediction(*jointInputs(frame, token));
        const Vec fresh = readFloats(*multiArrayFeature(*MLModel::load(folder)->prediction(*jointInputs(frame, token)), "joint"));
        const auto out = multiArrayFeature(*got, "joint");
        EXPECT_EQ(readFloats(*out), fresh);
        writeFloats(*out, Vec(static_cast<std::size_t>(out->count()), 9.0f)); // must not reach a later answer
    }
}

TEST(PackedWeights, BatchOfPredictionsGivesTheBitsOfEachAlone) {
    // A batch runs its inputs' integer products together: the frames of a pause against one decoder output, frames
    // each with a decoder output of its own, and more rows than one few-row product takes. Each result must be
    // the bits of its prediction alone, in an array of its own, on one thread and on four.
    foundation::ScopedTemporaryDirectory dir;
    const auto folder = writeJoint(dir.path() / "joint.mlmodelc");
    const auto shared = makeArray({1, kJointDecoder}, MLMultiArrayDataType::float32, wave(kJointDecoder, 0.7f, 2.5f));
    const struct {
        const char* label;
        int count;
        bool oneDecoderOutput;
    } cases[] = {{"a pause", 7, true}, {"tokens", 5, false}, {"more rows than few", 40, false}, {"more frames than few", 40, true}};
    for (int threads : {1, 4}) {
        MLModelConfiguration configuration;
        configuration.threadCount = threads;
        const auto model = MLModel::load(folder, configuration), alone = MLModel::load(folder, configuration);
        EXPECT_TRUE(model->predictsBatchesTogether());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(threads) + " threads");
            std::vector<std::shared_ptr<MLFeatureProvider>> items;
            for (int i = 0; i < c.count; ++i) items.push_back(jointInputs(i, c.oneDecoderOutput ? 2 : i, c.oneDecoderOutput ? shared : nullptr));
            for (int round = 0; round < 2; ++round) {
                const auto out = model->predictions(MLArrayBatchProvider(items));
                ASSERT_EQ(out->count(), items.size());
                for (std::size_t i = 0; i < items.size(); ++i) {
                    const auto joint = multiArrayFeature(*out->features(i), "joint");
                    EXPECT_EQ(readFloats(*joint), readFloats(*multiArrayFeature(*alone->prediction(*items[i]), "joint"))) << "entry " << i;
                    writeFloats(*joint, Vec(kJointWidth, 9.0f)); // must reach no other entry and no later answer
                }
            }
        }
    }
}

TEST(PackedWeights, RowMemoHoldsACallOnlyOnceItsRowsComeBack) {
    // Calls of rows that never come back (batch windows one after another) must not keep their inputs and results
    // alive; rows that do come back (a stream's cached context) are held from the call that shows it and taken
    // from the result the call after.
    constexpr std::int64_t K = 4, N = 3;
    const auto rowsFrom = [](std::vector<int> ids) {
        auto x = std::make_shared<Vec>();
        for (int id : ids)
            for (std::int64_t k = 0; k < K; ++k) x->push_back(static_cast<float>(id * 10 + k));
        return x;
    };
    std::int64_t multiplied = 0;
    const mil::RowMemo::Multiply multiply = [&](const float* x, std::int64_t M, float* y) {
        multiplied += M;
        for (std::int64_t m = 0; m < M; ++m)
            for (std::int64_t j = 0; j < N; ++j) y[m * N + j] = x[m * K] * static_cast<float>(j + 1) + x[m * K + K - 1];
    };
    struct Call {
        std::vector<int> rows;
        bool ran;                // the memo took the call
        std::int64_t multiplied; // rows it multiplied
        long held;               // references to the input after the call (1: not held)
    };
    const struct {
        const char* label;
        std::vector<Call> calls;
    } cases[] = {
        {"rows never come back", {{{1, 2, 3, 4}, true, 4, 1}, {{5, 6, 7, 8}, true, 4, 1}, {{9, 10, 11, 12}, false, 0, 1}}},
        {"rows come back", {{{1, 2, 3, 4}, true, 4, 1}, {{3, 4, 5, 6}, true, 4, 2}, {{5, 6, 7, 8}, true, 2, 2}, {{7, 8, 9, 10}, true, 2, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        mil::RowMemo memo;
        std::vector<std::shared_ptr<Vec>> outputs;
        for (const Call& call : c.calls) {
            const auto x = rowsFrom(call.rows);
            const auto M = static_cast<std::int64_t>(call.rows.size());
            auto y = std::make_shared<Vec>(static_cast<std::size_t>(M * N));
            multiplied = 0;
            ASSERT_EQ(memo.run(x->data(), x, M, K, y->data(), y, N, multiply), call.ran);
            EXPECT_EQ(multiplied, call.multiplied);
            EXPECT_EQ(x.use_count(), call.held);
            if (!call.ran) continue;
            Vec expected(static_cast<std::size_t>(M * N));
            multiply(x->data(), M, expected.data());
            EXPECT_EQ(*y, expected);
        }
    }
}

TEST(PackedWeights, LinearsWhoseInputsAreReadyTogetherRunAsOneNodeWithTheBitsOfEachAlone) {
    // An attention's queries, keys and values in a streaming step: the queries from the step's 8 new rows (with a
    // residual), the keys and values from the 40 rows cached from the steps before joined to them. The three run
    // as one node, their products over the panels in one loop (the keys' and values' memos leave the new rows);
    // each result must be the bits of a model that holds that linear alone, step after step, on 1 to 8 threads.
    // Widths of 4, 3 and 2 panels, each last one part-full; inputs 700 deep.
    constexpr std::int64_t context = 40, step = 8, k = 700, nq = 200, nk = 130, nv = 70;
    foundation::ScopedTemporaryDirectory dir;
    const auto write = [&](const std::string& name, bool q, bool kk, bool v) {
        MILModelBuilder b(D::program10);
        auto cache = b.input("cache", "fp32", {context, k});
        auto x = b.input("x", "fp32", {step, k});
        auto r = b.op("sin", "r", {{"x", b.input("r_in", "fp32", {step, nq})}}, "fp32", {step, nq});
        auto joined = b.op("concat", "joined", {{"values", MILModelBuilder::list({cache, x})}, {"axis", b.i(0)}, {"interleave", b.b(false)}},
                           "fp32", {context + step, k});
        if (q) {
            auto p = b.op("linear", "q_p", {{"x", x}, {"weight", affineWeight(b, "wq", nq, k, 1)},
                                            {"bias", b.constant("bq", "fp32", {nq}, wave(nq, 0.1f, 2))}}, "fp32", {step, nq});
            b.output(b.op("add", "q", {{"x", r}, {"y", p}}, "fp32", {step, nq}));
        }
        if (kk)
            b.output(b.op("linear", "k", {{"x", joined}, {"weight", affineWeight(b, "wk", nk, k, 3)},
                                          {"bias", b.constant("bk", "fp32", {nk}, wave(nk, 0.1f, 4))}}, "fp32", {context + step, nk}));
        if (v) b.output(b.op("linear", "v", {{"x", joined}, {"weight", affineWeight(b, "wv", nv, k, 5)}}, "fp32", {context + step, nv}));
        return b.write(dir.path() / (name + ".mlmodelc"));
    };
    const auto together = write("qkv", true, true, true);
    EXPECT_EQ(mil::Executable::load(together, MLModelConfiguration())->nodeCount(), 3u); // the sine, the concat and the group
    for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        MLModelConfiguration config;
        config.threadCount = threads;
        const auto model = MLModel::load(together, config);
        const std::vector<std::pair<std::string, std::shared_ptr<MLModel>>> alone = {
            {"q", MLModel::load(write("q", true, false, false), config)},
            {"k", MLModel::load(write("k", false, true, false), config)},
            {"v", MLModel::load(write("v", false, false, true), config)}};
        Vec c(static_cast<std::size_t>(context * k), 0.0f);
        // From the fourth step the memo expects the rows where the step before had them; steps 6 and 8 break that:
        // one cached row changed (taken for the last step's all the same until compared), then a context that
        // comes from elsewhere.
        for (int s = 0; s < 10; ++s) {
            SCOPED_TRACE("step " + std::to_string(s));
            if (s == 6) c[static_cast<std::size_t>(17 * k + 5)] += 1.0f;
            if (s == 8) c = wave(static_cast<std::size_t>(context * k), 1.0f, 77.0f);
            const Vec xs = wave(static_cast<std::size_t>(step * k), 1.0f, 40.0f + static_cast<float>(s));
            const MLDictionaryFeatureProvider in({{"cache", makeArray({context, k}, MLMultiArrayDataType::float32, c)},
                                                  {"x", makeArray({step, k}, MLMultiArrayDataType::float32, xs)},
                                                  {"r_in", makeArray({step, nq}, MLMultiArrayDataType::float32, wave(step * nq, 1.0f, 9))}});
            const auto out = model->prediction(in);
            for (const auto& [name, m] : alone) ASSERT_EQ(readFloats(*multiArrayFeature(*out, name)), readFloats(*multiArrayFeature(*m->prediction(in), name))) << name;
            // The next step's context: the last 40 of the 48 rows.
            Vec all = c;
            all.insert(all.end(), xs.begin(), xs.end());
            c.assign(all.begin() + step * k, all.end());
        }
    }
}
