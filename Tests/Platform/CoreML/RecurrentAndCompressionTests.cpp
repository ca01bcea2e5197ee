// Recurrent ops against reference loops, compressed weights against their dense twins, stateful programs.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <cmath>
#include <gtest/gtest.h>

using namespace coreml;
using ondrel::test::MILModelBuilder;
using Vec = std::vector<float>;
namespace fs = std::filesystem;

namespace {

// Produces deterministic test data as scaled sines stepping 0.91 rad per element. off shifts the
// phase so that different tensors differ. For example, wave(3, 1, 0) is about {0, 0.79, 0.97}.
Vec wave(std::size_t n, float scale, float off) {
    Vec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.91f + off) * scale;
    return v;
}

float sig(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Updates h and c, each [B, H], in place over all S steps. When ys is given, it also writes each
// step's h into column block dir of a [S, B, D * H] output.
struct LstmRef {
    // One direction over x [S, B, I]; gates stacked i, f, o, z.
    static void run(const Vec& x, int S, int B, int I, int H, const Vec& wih, const Vec& whh, const Vec& bias, bool reverse,
                    Vec& h, Vec& c, Vec* ys, int dir, int D) {
        for (int step = 0; step < S; ++step) {
            // A reverse pass visits t = S-1 down to 0 but still writes its output at position t.
            // This keeps both directions aligned in time. With S = 4, step 0 handles t = 3.
            const int t = reverse ? S - 1 - step : step;
            // New h values go to nh so that every gate in a step reads the previous h. h is
            // replaced only after all batches and units are done.
            Vec nh(h.size());
            for (int b = 0; b < B; ++b)
                for (int k = 0; k < H; ++k) {
                    double g[4];
                    for (int q = 0; q < 4; ++q) {
                        // Gate q for unit k sits in weight row q * H + k. Row 6 with H = 5 is gate
                        // 1, the forget gate, for unit 1.
                        const int row = q * H + k;
                        double s = bias[row];
                        // x is laid out as [t][b][i], and weight rows are stored row-major. Sums
                        // run in double and are narrowed to float only at the activations.
                        for (int i = 0; i < I; ++i) s += wih[row * I + i] * x[(t * B + b) * I + i];
                        for (int j = 0; j < H; ++j) s += whh[row * H + j] * h[b * H + j];
                        g[q] = s;
                    }
                    // Computes c = sig(f) * c + sig(i) * tanh(z). Updating c in place is fine
                    // because each c element is read only by its own unit k.
                    const float cell = sig(static_cast<float>(g[1])) * c[b * H + k] + sig(static_cast<float>(g[0])) * std::tanh(static_cast<float>(g[3]));
                    c[b * H + k] = cell;
                    // Computes h = sig(o) * tanh(c_new).
                    nh[b * H + k] = sig(static_cast<float>(g[2])) * std::tanh(cell);
                }
            h = nh;
            if (ys)
                for (int b = 0; b < B; ++b)
                    for (int k = 0; k < H; ++k) (*ys)[(t * B + b) * D * H + dir * H + k] = h[b * H + k];
        }
    }
};

} // namespace

TEST(MILRecurrent, LstmMatchesReferenceInEveryDirection) {
    foundation::ScopedTemporaryDirectory dir;
    const int S = 4, B = 2, I = 3, H = 5;
    const Vec x = wave(S * B * I, 1, 0);
    const Vec wih = wave(4 * H * I, 0.5f, 1), whh = wave(4 * H * H, 0.4f, 2), bias = wave(4 * H, 0.2f, 3);
    const Vec wihB = wave(4 * H * I, 0.5f, 4), whhB = wave(4 * H * H, 0.4f, 5), biasB = wave(4 * H, 0.2f, 6);
    for (std::string direction : {"forward", "reverse", "bidirectional"})
        for (bool outputSequence : {true, false}) {
            SCOPED_TRACE(direction + (outputSequence ? " sequence" : " last"));
            const int D = direction == "bidirectional" ? 2 : 1;
            // Each batch row of h0 and c0 holds the forward direction's H values first, then the
            // backward direction's H values when D = 2.
            const Vec h0 = wave(B * D * H, 0.3f, 7), c0 = wave(B * D * H, 0.3f, 8);
            MILModelBuilder b;
            auto xv = b.input("x", "fp32", {S, B, I});
            auto hv = b.input("h0", "fp32", {B, D * H});
            auto cv = b.input("c0", "fp32", {B, D * H});
            MILModelBuilder::Args args{{"x", xv}, {"initial_h", hv}, {"initial_c", cv},
                                       {"weight_ih", b.constant("wih", "fp32", {4 * H, I}, wih)},
                                       {"weight_hh", b.constant("whh", "fp32", {4 * H, H}, whh)},
                                       {"bias", b.constant("bias", "fp32", {4 * H}, bias)},
                                       {"direction", b.s(direction)}, {"output_sequence", b.b(outputSequence)},
                                       {"recurrent_activation", b.s("sigmoid")}, {"cell_activation", b.s("tanh")}, {"activation", b.s("tanh")}};
            // Only the bidirectional case gets the backward weights, which the reference uses for
            // d = 1.
            if (D == 2) {
                args.push_back({"weight_ih_back", b.constant("wihb", "fp32", {4 * H, I}, wihB)});
                args.push_back({"weight_hh_back", b.constant("whhb", "fp32", {4 * H, H}, whhB)});
                args.push_back({"bias_back", b.constant("biasb", "fp32", {4 * H}, biasB)});
            }
            // Without output_sequence, y has a length-1 time axis holding only the final state.
            auto outs = b.ops("lstm", {{"y", "fp32", {outputSequence ? S : 1, B, D * H}}, {"h", "fp32", {B, D * H}}, {"c", "fp32", {B, D * H}}}, args);
            for (const auto& o : outs) b.output(o);
            auto model = MLModel::load(b.write(dir.path() / "lstm.mlmodelc"));
            auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({S, B, I}, MLMultiArrayDataType::float32, x)},
                                                                      {"h0", makeArray({B, D * H}, MLMultiArrayDataType::float32, h0)},
                                                                      {"c0", makeArray({B, D * H}, MLMultiArrayDataType::float32, c0)}}));
            Vec ys(static_cast<std::size_t>(S * B * D * H)), hAll(static_cast<std::size_t>(B * D * H)), cAll(hAll.size());
            // Runs the reference once per direction on that direction's slice of h0 and c0. It
            // then scatters the final h and c back into the interleaved [B, D * H] layout.
            for (int d = 0; d < D; ++d) {
                Vec h(static_cast<std::size_t>(B * H)), c(h.size());
                for (int bb = 0; bb < B; ++bb)
                    for (int k = 0; k < H; ++k) {
                        h[bb * H + k] = h0[bb * D * H + d * H + k];
                        c[bb * H + k] = c0[bb * D * H + d * H + k];
                    }
                // d = 1 is always the backward half. A single-direction "reverse" model runs d = 0
                // backwards.
                const bool reverse = d == 1 || direction == "reverse";
                LstmRef::run(x, S, B, I, H, d ? wihB : wih, d ? whhB : whh, d ? biasB : bias, reverse, h, c, &ys, d, D);
                for (int bb = 0; bb < B; ++bb)
                    for (int k = 0; k < H; ++k) {
                        hAll[bb * D * H + d * H + k] = h[bb * H + k];
                        cAll[bb * D * H + d * H + k] = c[bb * H + k];
                    }
            }
            // When output_sequence is off, y holds the final h. Its B * D * H values line up one
            // for one with hAll. For a reverse pass, that final h is the state after t = 0.
            const Vec wantY = outputSequence ? ys : hAll;
            const auto gotY = readFloats(*multiArrayFeature(*out, "y"));
            const auto gotH = readFloats(*multiArrayFeature(*out, "h"));
            const auto gotC = readFloats(*multiArrayFeature(*out, "c"));
            // Only y's size is asserted. The h and c loops run over the sizes the model returned.
            ASSERT_EQ(gotY.size(), wantY.size());
            for (std::size_t i = 0; i < gotY.size(); ++i) ASSERT_NEAR(gotY[i], wantY[i], 1e-5f) << "y " << i;
            for (std::size_t i = 0; i < gotH.size(); ++i) ASSERT_NEAR(gotH[i], hAll[i], 1e-5f) << "h " << i;
            for (std::size_t i = 0; i < gotC.size(); ++i) ASSERT_NEAR(gotC[i], cAll[i], 1e-5f) << "c " << i;
        }
}

TEST(MILRecurrent, GruMatchesReference) {
    foundation::ScopedTemporaryDirectory dir;
    const int S = 3, B = 1, I = 2, H = 4;
    const Vec x = wave(S * B * I, 1, 0), wih = wave(3 * H * I, 0.5f, 1), whh = wave(3 * H * H, 0.4f, 2), bias = wave(3 * H, 0.2f, 3);
    const Vec h0 = wave(B * H, 0.3f, 4);
    MILModelBuilder b;
    auto xv = b.input("x", "fp32", {S, B, I});
    auto hv = b.input("h0", "fp32", {B, H});
    auto outs = b.ops("gru", {{"y", "fp32", {S, B, H}}, {"h", "fp32", {B, H}}},
                      {{"x", xv}, {"initial_h", hv}, {"weight_ih", b.constant("wih", "fp32", {3 * H, I}, wih)},
                       {"weight_hh", b.constant("whh", "fp32", {3 * H, H}, whh)}, {"bias", b.constant("bias", "fp32", {3 * H}, bias)},
                       {"output_sequence", b.b(true)}});
    for (const auto& o : outs) b.output(o);
    auto model = MLModel::load(b.write(dir.path() / "gru.mlmodelc"));
    auto out = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({S, B, I}, MLMultiArrayDataType::float32, x)},
                                                              {"h0", makeArray({B, H}, MLMultiArrayDataType::float32, h0)}}));
    Vec h = h0, ys;
    for (int t = 0; t < S; ++t) {
        Vec nh(H);
        // Dots row `row` of a row-major weight with n columns against n entries of v, starting at
        // offset off.
        auto dot = [&](int row, const Vec& w, const Vec& v, int n, int off) {
            double s = 0;
            for (int j = 0; j < n; ++j) s += w[row * n + j] * v[off + j];
            return s;
        };
        Vec r(H), z(H), rh(H);
        for (int k = 0; k < H; ++k) {
            // Gates are stacked with r in rows [0, H), the candidate in [H, 2H) and z in [2H, 3H).
            // A single bias vector is added once per gate. With B = 1, step t's input starts at t
            // * I.
            r[k] = sig(static_cast<float>(dot(k, wih, x, I, t * I) + dot(k, whh, h, H, 0) + bias[k]));
            z[k] = sig(static_cast<float>(dot(2 * H + k, wih, x, I, t * I) + dot(2 * H + k, whh, h, H, 0) + bias[2 * H + k]));
            // The reset gate scales h before the recurrent product of the candidate, not after it.
            rh[k] = r[k] * h[k];
        }
        for (int k = 0; k < H; ++k) {
            const float o = std::tanh(static_cast<float>(dot(H + k, wih, x, I, t * I) + dot(H + k, whh, rh, H, 0) + bias[H + k]));
            // Computes h = (1 - z) * candidate + z * h_prev, so z near 1 keeps the old state.
            nh[k] = (1 - z[k]) * o + z[k] * h[k];
        }
        h = nh;
        // Appending each step's h builds y in the [S, 1, H] order that the model returns.
        ys.insert(ys.end(), h.begin(), h.end());
    }
    const auto got = readFloats(*multiArrayFeature(*out, "y"));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], ys[i], 1e-5f) << i;
}

TEST(MILCompression, QuantizedAndPalettizedLinearMatchTheirDenseTwins) {
    foundation::ScopedTemporaryDirectory dir;
    const int out = 4, in = 8;
    Vec q(out * in), lutIdx(out * in);
    for (int i = 0; i < out * in; ++i) {
        // Quantized values lie in [-127, 127]. For example, i = 1 gives 37 - 127 = -90.
        q[i] = static_cast<float>((i * 37) % 255 - 127);
        // LUT indices cycle through 0..15. For example, i = 3 gives 21 % 16 = 5.
        lutIdx[i] = static_cast<float>((i * 7) % 16);
    }
    const Vec scale{0.01f, 0.02f, 0.005f, 0.03f}, zp{1, -2, 0, 3};
    Vec lut(16);
    // The LUT holds -0.8 up to 0.7 in steps of 0.1.
    for (int k = 0; k < 16; ++k) lut[k] = -0.8f + 0.1f * static_cast<float>(k);
    Vec denseQ(out * in), denseL(out * in);
    for (int o = 0; o < out; ++o)
        for (int i = 0; i < in; ++i) {
            // Affine dequantization uses a per-row scale and zero point. For o = 0 and i = 1, this
            // gives 0.01 * (-90 - 1) = -0.91.
            denseQ[o * in + i] = scale[o] * (q[o * in + i] - zp[o]);
            denseL[o * in + i] = lut[static_cast<int>(lutIdx[o * in + i])];
        }
    // iOS16 packed indices: 4-bit, LSB first, two per byte.
    Vec packed(out * in / 2);
    // The even element goes in the low nibble and the odd element in the high one. lutIdx[0] = 0
    // and lutIdx[1] = 7 give byte 112.
    for (int i = 0; i < out * in; i += 2) packed[i / 2] = lutIdx[i] + 16 * lutIdx[i + 1];

    // Each model computes linear(x [2, in]) -> y [2, out] with the given weight. Each is written
    // to its own folder under name.
    auto build = [&](const std::string& name, const std::function<MILModelBuilder::Var(MILModelBuilder&)>& weight, MILModelBuilder::Dialect d) {
        MILModelBuilder b(d);
        auto x = b.input("x", "fp32", {2, in});
        b.output(b.op("linear", "y", {{"x", x}, {"weight", weight(b)}}, "fp32", {2, out}));
        MLModelConfiguration config; // the dense twins' fp32 arithmetic, not the default integer products
        config.allowInt8Arithmetic = false;
        return MLModel::load(b.write(dir.path() / (name + ".mlmodelc")), config);
    };
    using D = MILModelBuilder::Dialect;
    // The later index-based lookups depend on this push order: 0 and 2 are the dense twins, 1, 3
    // and 4 are compressed, and 5 is blockwise.
    std::vector<std::pair<std::string, std::shared_ptr<MLModel>>> models;
    models.push_back({"dense int8", build("twin_q", [&](MILModelBuilder& b) { return b.constant("w", "fp32", {out, in}, denseQ); }, D::program10)});
    models.push_back({"affine int8 (attributes)", build("affine", [&](MILModelBuilder& b) {
        // Older opsets pass every parameter as an attribute; written here as inline inputs of a constexpr op.
        auto data = b.constant("qd", "int8", {out, in}, q);
        auto s = b.constant("s", "fp32", {out}, scale, true);
        auto z = b.constant("z", "int8", {out}, zp, true);
        return b.op("constexpr_affine_dequantize", "w", {{"quantized_data", data}, {"scale", s}, {"zero_point", z}, {"axis", b.i(0)}}, "fp32", {out, in});
    }, D::program10)});
    models.push_back({"dense lut", build("twin_l", [&](MILModelBuilder& b) { return b.constant("w", "fp32", {out, in}, denseL); }, D::program10)});
    models.push_back({"lut iOS16 packed", build("lut16", [&](MILModelBuilder& b) {
        auto idx = b.constant("idx", "uint8", {out * in / 2}, packed);
        auto l = b.constant("lut", "fp16", {16}, lut);
        auto shape = b.constant("shape", "uint32", {2}, {static_cast<float>(out), static_cast<float>(in)}, true);
        return b.op("constexpr_lut_to_dense", "w", {{"indices", idx}, {"lut", l}, {"shape", shape}}, "fp16", {out, in});
    }, D::program10)});
    models.push_back({"lut iOS18 uint4", build("lut18", [&](MILModelBuilder& b) {
        auto idx = b.constant("idx", "uint4", {out, in}, lutIdx);
        auto l = b.constant("lut", "fp16", {1, 1, 16, 1}, lut);
        return b.op("constexpr_lut_to_dense", "w", {{"indices", idx}, {"lut", l}}, "fp16", {out, in});
    }, D::program13)});
    models.push_back({"blockwise int4", build("block", [&](MILModelBuilder& b) {
        Vec q4(out * in);
        // Four-bit signed values lie in [-8, 7].
        for (int i = 0; i < out * in; ++i) q4[i] = static_cast<float>(i % 16 - 8);
        auto data = b.constant("d", "int4", {out, in}, q4);
        // Two scales per row, each covering in / 2 = 4 columns, stored row-major as 0.1 up to 0.8.
        auto s = b.constant("s", "fp32", {out, 2}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, true);
        return b.op("constexpr_blockwise_shift_scale", "w", {{"data", data}, {"scale", s}}, "fp32", {out, in});
    }, D::program13)});

    const Vec x = wave(2 * in, 1, 0.5f);
    auto predict = [&](const std::shared_ptr<MLModel>& m) {
        return readFloats(*multiArrayFeature(*m->prediction(MLDictionaryFeatureProvider({{"x", makeArray({2, in}, MLMultiArrayDataType::float32, x)}})), "y"));
    };
    const Vec twinQ = predict(models[0].second), twinL = predict(models[2].second);
    const auto gotQ = predict(models[1].second), got16 = predict(models[3].second), got18 = predict(models[4].second);
    for (std::size_t i = 0; i < twinQ.size(); ++i) {
        // Affine int8 stays in fp32, so it should match its twin almost exactly.
        EXPECT_NEAR(gotQ[i], twinQ[i], 1e-5f) << i;
        EXPECT_NEAR(got16[i], twinL[i], 1e-3f) << i; // lut values stored as fp16
        EXPECT_NEAR(got18[i], twinL[i], 1e-3f) << i;
    }
    // Blockwise: scale block size 4 along the last dim.
    const auto gotB = predict(models[5].second);
    for (int r = 0; r < 2; ++r)
        for (int o = 0; o < out; ++o) {
            double s = 0;
            // The scale of row o, column block i / 4 is 0.1 * (o * 2 + i / 4 + 1). For o = 1 and i
            // = 5, that is 0.4, matching s[1][1]. No zero point applies. Output element (r, o)
            // sits at r * out + o.
            for (int i = 0; i < in; ++i) s += 0.1 * (o * 2 + i / 4 + 1) * ((o * in + i) % 16 - 8) * x[r * in + i];
            EXPECT_NEAR(gotB[r * out + o], s, 1e-4) << r << "," << o;
        }
}

TEST(MLState, TwoFunctionsShareOneStateAcrossPredictions) {
    foundation::ScopedTemporaryDirectory dir;
    // prefill writes x into cache rows [0, 2); generate reads the cache and adds it to its input.
    MILModelBuilder b(MILModelBuilder::Dialect::program13);
    b.beginFunction("prefill");
    auto x = b.input("x", "fp16", {2, 3});
    // Both functions declare a state with the same name, type and shape. This lets one state
    // object made by prefill be passed to generate.
    auto cache = b.state("cache", "fp16", {4, 3});
    auto cur = b.op("read_state", "cur", {{"input", cache}}, "fp16", {4, 3});
    auto upd = b.op("slice_update", "upd", {{"x", cur}, {"update", x}, {"begin", b.ints({0, 0})}, {"end", b.ints({2, 3})}}, "fp16", {4, 3});
    // The result is written back to the state, so the update outlives this prediction.
    b.call("write_state", {{"data", upd}, {"input", cache}});
    b.output(b.op("identity", "written", {{"x", upd}}, "fp16", {4, 3}));
    b.beginFunction("generate");
    auto yIn = b.input("y", "fp32", {4, 3});
    auto cache2 = b.state("cache", "fp16", {4, 3});
    auto c2 = b.op("read_state", "c2", {{"input", cache2}}, "fp16", {4, 3});
    auto c32 = b.op("cast", "c32", {{"x", c2}, {"dtype", b.s("fp32")}}, "fp32", {4, 3});
    b.output(b.op("add", "sum", {{"x", yIn}, {"y", c32}}, "fp32", {4, 3}));
    const auto folder = b.write(dir.path() / "kv.mlmodelc");

    MLModelConfiguration pc, gc;
    pc.functionName = "prefill";
    gc.functionName = "generate";
    // Both models load from the same folder and differ only in which function the configuration
    // selects.
    auto prefill = MLModel::load(folder, pc), generate = MLModel::load(folder, gc);
    auto state = prefill->makeState();
    EXPECT_EQ(readFloats(*state->multiArray("cache")), Vec(12, 0));
    // The input is given as fp32 while the model declares fp16. The values 1..6 fill rows 0 and 1,
    // which are the first six of twelve elements.
    prefill->prediction(MLDictionaryFeatureProvider({{"x", makeArray({2, 3}, MLMultiArrayDataType::float32, Vec{1, 2, 3, 4, 5, 6})}}), *state);
    const auto y = makeArray({4, 3}, MLMultiArrayDataType::float32, Vec(12, 10));
    // generate only reads the state, so both rounds see the same cache. The sum is 10 plus the
    // cache: 11..16 for rows 0 and 1 and 10 elsewhere.
    for (int round = 0; round < 2; ++round) { // the state persists across predictions
        auto out = generate->prediction(MLDictionaryFeatureProvider({{"y", y}}), *state);
        EXPECT_EQ(readFloats(*multiArrayFeature(*out, "sum")), (Vec{11, 12, 13, 14, 15, 16, 10, 10, 10, 10, 10, 10}));
    }
    // State buffers are readable and writable by name.
    state->withMultiArray("cache", [](MLMultiArray& a) { a.setValue(11, 5); });
    auto out = generate->prediction(MLDictionaryFeatureProvider({{"y", y}}), *state);
    EXPECT_EQ(readFloats(*multiArrayFeature(*out, "sum"))[11], 15.0f);
    // A fresh state starts from zeros.
    auto fresh = generate->makeState();
    out = generate->prediction(MLDictionaryFeatureProvider({{"y", y}}), *fresh);
    EXPECT_EQ(readFloats(*multiArrayFeature(*out, "sum")), Vec(12, 10));
}

TEST(MLState, SliceUpdateOutsideTheBufferFails) {
    foundation::ScopedTemporaryDirectory dir;
    MILModelBuilder b(MILModelBuilder::Dialect::program13);
    auto x = b.input("x", "fp16", {2, 3});
    auto pos = b.input("pos", "int32", {2});
    auto end = b.input("end", "int32", {2});
    auto cache = b.state("cache", "fp16", {4, 3});
    auto cur = b.op("read_state", "cur", {{"input", cache}}, "fp16", {4, 3});
    auto upd = b.op("slice_update", "upd", {{"x", cur}, {"update", x}, {"begin", pos}, {"end", end}}, "fp16", {4, 3});
    b.call("write_state", {{"data", upd}, {"input", cache}});
    b.output(upd);
    auto model = MLModel::load(b.write(dir.path() / "kv.mlmodelc"));
    auto state = model->makeState();
    // begin and end are runtime inputs, so the bounds can only be checked during prediction. All
    // calls share one state.
    auto run = [&](Vec p, Vec e) {
        return model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({2, 3}, MLMultiArrayDataType::float32, Vec{1, 2, 3, 4, 5, 6})},
                                                              {"pos", makeArray({2}, MLMultiArrayDataType::int32, p)},
                                                              {"end", makeArray({2}, MLMultiArrayDataType::int32, e)}}),
                                 *state);
    };
    // Rows 2 and 3 are the last two rows of the 4-row cache, so the data lands in the last six
    // elements.
    run({2, 0}, {4, 3});
    EXPECT_EQ(readFloats(*state->multiArray("cache")), (Vec{0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_THROW(run({3, 0}, {5, 3}), MLModelError); // rows 3..4: one row lies outside
    // The failed prediction must leave the state exactly as the previous successful one wrote it.
    EXPECT_EQ(readFloats(*state->multiArray("cache")), (Vec{0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}));
}
