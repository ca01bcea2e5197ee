// lstm / gru / rnn against reference loops written out here, for every direction and output form.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

using namespace coreml;
using ondrel::test::MILModelBuilder;
using Vec = std::vector<float>;

namespace {

Vec ramp(std::size_t n, float scale, float off) {
    Vec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.77f + off) * scale;
    return v;
}

// n int8 codes (as floats) along a sine of the given step, for quantised weights.
Vec sineCodes(std::size_t n, float step, float phase) {
    Vec q(n);
    for (std::size_t i = 0; i < n; ++i) q[i] = std::round(std::sin(static_cast<float>(i) * step + phase) * 127.0f);
    return q;
}

double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

constexpr int S = 4, B = 2, I = 3, H = 5;

struct LstmWeights {
    Vec wih = ramp(4 * H * I, 0.6f, 0), whh = ramp(4 * H * H, 0.5f, 1), bias = ramp(4 * H, 0.3f, 2), peep = ramp(3 * H, 0.4f, 7);
};

double activate(const std::string& name, double v) {
    if (name == "sigmoid") return sigmoid(v);
    if (name == "tanh") return std::tanh(v);
    if (name == "relu") return v > 0 ? v : 0;
    if (name == "hard_sigmoid") return std::min(1.0, std::max(0.0, 0.2 * v + 0.5));
    return v; // linear
}

// The cell's activations and the clip of its gates' inputs (0: none).
struct LstmCell {
    std::string recurrent = "sigmoid", cell = "tanh", out = "tanh";
    double clip = 0;
};

// One direction of the reference cell: gate rows stacked i, f, o, z. Writes h at y[t][b][offset + j].
void lstmReference(const Vec& x, const LstmWeights& w, bool reverse, bool peephole, std::vector<double>& h,
                   std::vector<double>& c, std::vector<double>& y, int D, int offset, const LstmCell& cell = {}) {
    for (int step = 0; step < S; ++step) {
        const int t = reverse ? S - 1 - step : step;
        std::vector<double> hn(h.size()), cn(c.size());
        for (int b = 0; b < B; ++b)
            for (int j = 0; j < H; ++j) {
                double g[4];
                for (int q = 0; q < 4; ++q) {
                    const int row = q * H + j;
                    double s = w.bias[static_cast<std::size_t>(row)];
                    for (int k = 0; k < I; ++k) s += w.wih[static_cast<std::size_t>(row * I + k)] * x[static_cast<std::size_t>((t * B + b) * I + k)];
                    for (int k = 0; k < H; ++k) s += w.whh[static_cast<std::size_t>(row * H + k)] * h[static_cast<std::size_t>(b * H + k)];
                    g[q] = s;
                }
                const double cPrev = c[static_cast<std::size_t>(b * H + j)];
                if (peephole) {
                    g[0] += w.peep[static_cast<std::size_t>(j)] * cPrev;
                    g[1] += w.peep[static_cast<std::size_t>(H + j)] * cPrev;
                }
                if (cell.clip > 0)
                    for (double& v : g) v = std::clamp(v, -cell.clip, cell.clip);
                const double cNew = activate(cell.recurrent, g[1]) * cPrev + activate(cell.recurrent, g[0]) * activate(cell.cell, g[3]);
                if (peephole) g[2] += w.peep[static_cast<std::size_t>(2 * H + j)] * cNew;
                cn[static_cast<std::size_t>(b * H + j)] = cNew;
                hn[static_cast<std::size_t>(b * H + j)] = activate(cell.recurrent, g[2]) * activate(cell.out, cNew);
                y[static_cast<std::size_t>((t * B + b) * D * H + offset + j)] = hn[static_cast<std::size_t>(b * H + j)];
            }
        h = hn;
        c = cn;
    }
}

std::shared_ptr<MLFeatureProvider> predict(const std::filesystem::path& folder, const std::map<std::string, std::pair<std::vector<std::int64_t>, Vec>>& in) {
    auto model = MLModel::load(folder);
    std::map<std::string, MLFeatureValue> feed;
    for (const auto& [name, v] : in) feed[name] = makeArray(v.first, MLMultiArrayDataType::float32, v.second);
    return model->prediction(MLDictionaryFeatureProvider(feed));
}

void expectNear(const Vec& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << what << " element " << i;
}

} // namespace

TEST(Recurrent, LstmMatchesTheReferenceInEveryDirectionAndOutputForm) {
    foundation::ScopedTemporaryDirectory dir;
    const Vec x = ramp(S * B * I, 1.2f, 3);
    const LstmWeights fwd, back{ramp(4 * H * I, 0.5f, 4), ramp(4 * H * H, 0.4f, 5), ramp(4 * H, 0.2f, 6), ramp(3 * H, 0.3f, 8)};
    struct Case {
        std::string direction;
        bool sequence, peephole;
        LstmCell cell{};
    };
    for (const Case& c : {Case{"forward", true, false}, Case{"forward", false, true}, Case{"reverse", true, false},
                          Case{"reverse", false, false}, Case{"bidirectional", true, true}, Case{"bidirectional", false, false},
                          Case{"forward", true, false, {"hard_sigmoid", "relu", "linear", 0}},
                          Case{"reverse", false, false, {"sigmoid", "tanh", "tanh", 0.4}}}) {
        SCOPED_TRACE(c.direction + (c.sequence ? " sequence" : " last") + (c.peephole ? " peephole" : "") + " " + c.cell.recurrent +
                     "/" + c.cell.cell + "/" + c.cell.out + " clip " + std::to_string(c.cell.clip));
        const int D = c.direction == "bidirectional" ? 2 : 1;
        const Vec h0 = ramp(B * D * H, 0.5f, 9), c0 = ramp(B * D * H, 0.5f, 10);
        MILModelBuilder b(MILModelBuilder::Dialect::program13);
        auto X = b.input("x", "fp32", {S, B, I});
        auto H0 = b.input("h0", "fp32", {B, D * H});
        auto C0 = b.input("c0", "fp32", {B, D * H});
        MILModelBuilder::Args args{{"x", X}, {"initial_h", H0}, {"initial_c", C0}, {"direction", b.s(c.direction)},
                                   {"output_sequence", b.b(c.sequence)}, {"recurrent_activation", b.s(c.cell.recurrent)},
                                   {"cell_activation", b.s(c.cell.cell)}, {"activation", b.s(c.cell.out)}};
        if (c.cell.clip > 0) args.emplace_back("clip", b.f(static_cast<float>(c.cell.clip)));
        const auto addWeights = [&](const LstmWeights& w, const std::string& suffix) {
            args.emplace_back("weight_ih" + suffix, b.constant("wih" + suffix, "fp32", {4 * H, I}, w.wih));
            args.emplace_back("weight_hh" + suffix, b.constant("whh" + suffix, "fp32", {4 * H, H}, w.whh));
            args.emplace_back("bias" + suffix, b.constant("bias" + suffix, "fp32", {4 * H}, w.bias));
            if (c.peephole) args.emplace_back("peephole" + suffix, b.constant("peep" + suffix, "fp32", {3 * H}, w.peep));
        };
        addWeights(fwd, "");
        if (D == 2) addWeights(back, "_back");
        const std::int64_t steps = c.sequence ? S : 1;
        auto outs = b.ops("lstm", {{"y", "fp32", {steps, B, D * H}}, {"h", "fp32", {B, D * H}}, {"c", "fp32", {B, D * H}}}, args);
        for (const auto& o : outs) b.output(o);
        auto result = predict(b.write(dir.path() / "lstm.mlmodelc"), {{"x", {{S, B, I}, x}}, {"h0", {{B, D * H}, h0}}, {"c0", {{B, D * H}, c0}}});

        std::vector<double> y(static_cast<std::size_t>(S * B * D * H)), hAll(h0.size()), cAll(c0.size());
        for (int d = 0; d < D; ++d) {
            std::vector<double> h(B * H), cc(B * H);
            for (int bb = 0; bb < B; ++bb)
                for (int j = 0; j < H; ++j) {
                    h[static_cast<std::size_t>(bb * H + j)] = h0[static_cast<std::size_t>(bb * D * H + d * H + j)];
                    cc[static_cast<std::size_t>(bb * H + j)] = c0[static_cast<std::size_t>(bb * D * H + d * H + j)];
                }
            lstmReference(x, d == 0 ? fwd : back, d == 1 || c.direction == "reverse", c.peephole, h, cc, y, D, d * H, c.cell);
            for (int bb = 0; bb < B; ++bb)
                for (int j = 0; j < H; ++j) {
                    hAll[static_cast<std::size_t>(bb * D * H + d * H + j)] = h[static_cast<std::size_t>(bb * H + j)];
                    cAll[static_cast<std::size_t>(bb * D * H + d * H + j)] = cc[static_cast<std::size_t>(bb * H + j)];
                }
        }
        expectNear(readFloats(*multiArrayFeature(*result, "y")), c.sequence ? y : hAll, "y");
        expectNear(readFloats(*multiArrayFeature(*result, "h")), hAll, "h");
        expectNear(readFloats(*multiArrayFeature(*result, "c")), cAll, "c");
    }
}

TEST(Recurrent, RnnMatchesItsReference) {
    foundation::ScopedTemporaryDirectory dir;
    const Vec x = ramp(S * B * I, 1.0f, 1), h0 = ramp(B * H, 0.5f, 2);
    const Vec wih = ramp(H * I, 0.6f, 3), whh = ramp(H * H, 0.5f, 4), bias = ramp(H, 0.3f, 5);
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        MILModelBuilder b(MILModelBuilder::Dialect::program13);
        auto X = b.input("x", "fp32", {S, B, I});
        auto H0 = b.input("h0", "fp32", {B, H});
        auto r = b.ops("rnn", {{"ry", "fp32", {S, B, H}}, {"rh", "fp32", {B, H}}},
                       {{"x", X}, {"initial_h", H0}, {"weight_ih", b.constant("rwih", "fp32", {H, I}, wih)},
                        {"weight_hh", b.constant("rwhh", "fp32", {H, H}, whh)}, {"bias", b.constant("rb", "fp32", {H}, bias)},
                        {"direction", b.s(reverse ? "reverse" : "forward")}, {"output_sequence", b.b(true)}});
        for (const auto& o : r) b.output(o);
        auto result = predict(b.write(dir.path() / "rnn.mlmodelc"), {{"x", {{S, B, I}, x}}, {"h0", {{B, H}, h0}}});
        std::vector<double> h(h0.begin(), h0.end()), y(S * B * H);
        for (int step = 0; step < S; ++step) {
            const int t = reverse ? S - 1 - step : step;
            std::vector<double> next(h.size());
            for (int bb = 0; bb < B; ++bb)
                for (int j = 0; j < H; ++j) {
                    double s = bias[static_cast<std::size_t>(j)];
                    for (int k = 0; k < I; ++k) s += wih[static_cast<std::size_t>(j * I + k)] * x[static_cast<std::size_t>((t * B + bb) * I + k)];
                    for (int k = 0; k < H; ++k) s += whh[static_cast<std::size_t>(j * H + k)] * h[static_cast<std::size_t>(bb * H + k)];
                    next[static_cast<std::size_t>(bb * H + j)] = y[static_cast<std::size_t>((t * B + bb) * H + j)] = std::tanh(s);
                }
            h = next;
        }
        expectNear(readFloats(*multiArrayFeature(*result, "ry")), y, "rnn y");
        expectNear(readFloats(*multiArrayFeature(*result, "rh")), h, "rnn h");
    }
}

TEST(Recurrent, LstmWithCompressedWeightsRunsFromThemAsStored) {
    // A decoder's step: one row through weights stored as fp16 or int8 codes (one scale per row). They stay at
    // their stored width in memory; fp16 and fp32 arithmetic on int8 codes give the reference on the weights they
    // stand for, integer products come near it.
    constexpr int steps = 3, width = 48, hidden = 40;
    const Vec x = ramp(steps * width, 1.0f, 1), h0 = ramp(hidden, 0.5f, 2), c0 = ramp(hidden, 0.5f, 3);
    const Vec bias = ramp(4 * hidden, 0.2f, 4);
    // Codes in [-127, 127] and a scale per row; the fp16 weights are the same values, exactly representable.
    const auto codes = [](int rows, int cols, float phase) { return sineCodes(static_cast<std::size_t>(rows * cols), 0.61f, phase); };
    const Vec qih = codes(4 * hidden, width, 5), qhh = codes(4 * hidden, hidden, 6);
    const float sih = 1.0f / 512, shh = 1.0f / 1024; // powers of two: fp16 holds every code times them exactly
    const auto dense = [](const Vec& q, float s) {
        Vec w(q);
        for (float& v : w) v *= s;
        return w;
    };
    struct Form {
        std::string name;
        bool integers;
        double tolerance;
    };
    for (const Form& f : {Form{"fp16", false, 1e-5}, Form{"int8", false, 1e-5}, Form{"int8", true, 3e-2}}) {
        SCOPED_TRACE(f.name + (f.integers ? " with integer products" : ""));
        foundation::ScopedTemporaryDirectory dir;
        MILModelBuilder b(MILModelBuilder::Dialect::program13);
        auto X = b.input("x", "fp32", {steps, 1, width});
        auto H0 = b.input("h0", "fp32", {1, hidden});
        auto C0 = b.input("c0", "fp32", {1, hidden});
        const auto weight = [&](const std::string& name, const Vec& q, float s, int cols) {
            const std::vector<std::int64_t> shape{4 * hidden, cols};
            if (f.name == "fp16")
                return b.op("constexpr_cast", name, {{"source", b.constant(name + "_h", "fp16", shape, dense(q, s))}, {"output_dtype", b.s("fp32")}},
                            "fp32", shape);
            return b.op("constexpr_affine_dequantize", name,
                        {{"quantized_data", b.constant(name + "_q", "int8", shape, q)},
                         {"scale", b.constant(name + "_s", "fp32", {4 * hidden}, Vec(4 * hidden, s))},
                         {"zero_point", b.constant(name + "_z", "int8", {4 * hidden}, Vec(4 * hidden, 0.0f))},
                         {"axis", b.i(0)}},
                        "fp32", shape);
        };
        auto outs = b.ops("lstm", {{"y", "fp32", {steps, 1, hidden}}, {"h", "fp32", {1, hidden}}, {"c", "fp32", {1, hidden}}},
                          {{"x", X}, {"initial_h", H0}, {"initial_c", C0}, {"weight_ih", weight("wih", qih, sih, width)},
                           {"weight_hh", weight("whh", qhh, shh, hidden)}, {"bias", b.constant("bias", "fp32", {4 * hidden}, bias)},
                           {"direction", b.s("forward")}, {"output_sequence", b.b(true)}, {"recurrent_activation", b.s("sigmoid")},
                           {"cell_activation", b.s("tanh")}, {"activation", b.s("tanh")}});
        for (const auto& o : outs) b.output(o);
        MLModelConfiguration config;
        config.allowInt8Arithmetic = f.integers;
        auto model = MLModel::load(b.write(dir.path() / "lstm.mlmodelc"), config);
        // Integer products hold the codes as panels of 64 columns by a depth rounded up to 64.
        const auto rounded = [](int n) { return static_cast<std::size_t>((n + 63) / 64 * 64); };
        const std::size_t elements = f.integers ? rounded(4 * hidden) * (rounded(width) + rounded(hidden))
                                                : static_cast<std::size_t>(4 * hidden * (width + hidden));
        EXPECT_LE(model->weightBytes(), elements * (f.name == "fp16" ? 2 : 1) + 8192);
        auto result = model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({steps, 1, width}, MLMultiArrayDataType::float32, x)},
                                                                     {"h0", makeArray({1, hidden}, MLMultiArrayDataType::float32, h0)},
                                                                     {"c0", makeArray({1, hidden}, MLMultiArrayDataType::float32, c0)}}));
        // The reference cell of the file's geometry, run here on this geometry.
        std::vector<double> h(h0.begin(), h0.end()), c(c0.begin(), c0.end()), y;
        const Vec wih = dense(qih, sih), whh = dense(qhh, shh);
        for (int t = 0; t < steps; ++t) {
            std::vector<double> hn(hidden), cn(hidden);
            for (int j = 0; j < hidden; ++j) {
                double g[4];
                for (int q = 0; q < 4; ++q) {
                    const int row = q * hidden + j;
                    double s = bias[static_cast<std::size_t>(row)];
                    for (int k = 0; k < width; ++k) s += static_cast<double>(wih[static_cast<std::size_t>(row * width + k)]) * x[static_cast<std::size_t>(t * width + k)];
                    for (int k = 0; k < hidden; ++k) s += static_cast<double>(whh[static_cast<std::size_t>(row * hidden + k)]) * h[static_cast<std::size_t>(k)];
                    g[q] = s;
                }
                cn[static_cast<std::size_t>(j)] = sigmoid(g[1]) * c[static_cast<std::size_t>(j)] + sigmoid(g[0]) * std::tanh(g[3]);
                hn[static_cast<std::size_t>(j)] = sigmoid(g[2]) * std::tanh(cn[static_cast<std::size_t>(j)]);
            }
            h = hn;
            c = cn;
            y.insert(y.end(), h.begin(), h.end());
        }
        const Vec gotY = readFloats(*multiArrayFeature(*result, "y")), gotC = readFloats(*multiArrayFeature(*result, "c"));
        ASSERT_EQ(gotY.size(), y.size());
        for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(gotY[i], y[i], f.tolerance) << "y " << i;
        for (std::size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(gotC[i], c[i], f.tolerance) << "c " << i;
    }
}

TEST(Recurrent, LstmAskedTheSameStepAgainGivesWhatAFreshModelGives) {
    // A decoder after a blank is asked the same step again (same token, same state). Every answer must be the
    // bits a freshly loaded model gives for those inputs, whatever came before, and the arrays handed out must be
    // the caller's own: writing into one answer changes no later one.
    constexpr int width = 24, hidden = 72;
    const auto codes = [](int n, float phase) { return sineCodes(static_cast<std::size_t>(n), 0.37f, phase); };
    foundation::ScopedTemporaryDirectory dir;
    MILModelBuilder b(MILModelBuilder::Dialect::program13);
    auto X = b.input("x", "fp32", {1, 1, width});
    auto H0 = b.input("h0", "fp32", {1, hidden});
    auto C0 = b.input("c0", "fp32", {1, hidden});
    const auto weight = [&](const std::string& name, int cols, float phase) {
        const std::vector<std::int64_t> shape{4 * hidden, cols};
        return b.op("constexpr_affine_dequantize", name,
                    {{"quantized_data", b.constant(name + "_q", "int8", shape, codes(4 * hidden * cols, phase))},
                     {"scale", b.constant(name + "_s", "fp32", {4 * hidden}, Vec(4 * hidden, 1.0f / 256))},
                     {"zero_point", b.constant(name + "_z", "int8", {4 * hidden}, Vec(4 * hidden, 0.0f))},
                     {"axis", b.i(0)}},
                    "fp32", shape);
    };
    auto outs = b.ops("lstm", {{"y", "fp32", {1, 1, hidden}}, {"h", "fp32", {1, hidden}}, {"c", "fp32", {1, hidden}}},
                      {{"x", X}, {"initial_h", H0}, {"initial_c", C0}, {"weight_ih", weight("wih", width, 1)},
                       {"weight_hh", weight("whh", hidden, 2)}, {"bias", b.constant("bias", "fp32", {4 * hidden}, ramp(4 * hidden, 0.2f, 4))},
                       {"direction", b.s("forward")}, {"output_sequence", b.b(false)}, {"recurrent_activation", b.s("sigmoid")},
                       {"cell_activation", b.s("tanh")}, {"activation", b.s("tanh")}});
    for (const auto& o : outs) b.output(o);
    const auto folder = b.write(dir.path() / "step.mlmodelc");
    const auto model = MLModel::load(folder);
    struct Step {
        float x, h, c; // phases of the inputs
    };
    // Repeats right after each other, a repeat after another step, and a change in the state alone.
    const Step steps[] = {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {4, 2, 3}, {1, 2, 3}, {1, 5, 3}, {1, 5, 3}, {1, 5, 6}};
    const auto ask = [&](const MLModel& m, const Step& s) {
        return m.prediction(MLDictionaryFeatureProvider({{"x", makeArray({1, 1, width}, MLMultiArrayDataType::float32, ramp(width, 1.0f, s.x))},
                                                         {"h0", makeArray({1, hidden}, MLMultiArrayDataType::float32, ramp(hidden, 0.5f, s.h))},
                                                         {"c0", makeArray({1, hidden}, MLMultiArrayDataType::float32, ramp(hidden, 0.5f, s.c))}}));
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto got = ask(*model, steps[i]);
        const auto fresh = ask(*MLModel::load(folder), steps[i]);
        for (const auto& o : outs) {
            EXPECT_EQ(readFloats(*multiArrayFeature(*got, o.name)), readFloats(*multiArrayFeature(*fresh, o.name))) << o.name;
            // The caller's own array: spoiling it must not reach the next answer.
            writeFloats(*multiArrayFeature(*got, o.name), Vec(static_cast<std::size_t>(multiArrayFeature(*got, o.name)->count()), 9.0f));
        }
    }
}

TEST(Recurrent, LstmStepsOneAtATimeGiveTheBitsOfTheSequence) {
    // A decoder runs its lstm a step at a time, the state fed back; with integer products on int8 codes, each
    // step must give the bits of the same steps run as one sequence (two rows of a batch, widths off the 64-wide
    // panels).
    constexpr int steps = 3, batch = 2, width = 48, hidden = 40;
    const auto codes = [](int n, float phase) { return sineCodes(static_cast<std::size_t>(n), 0.61f, phase); };
    const auto build = [&](const std::filesystem::path& folder, int length) {
        MILModelBuilder b(MILModelBuilder::Dialect::program13);
        auto X = b.input("x", "fp32", {length, batch, width});
        auto H0 = b.input("h0", "fp32", {batch, hidden});
        auto C0 = b.input("c0", "fp32", {batch, hidden});
        const auto weight = [&](const std::string& name, int cols, float phase) {
            const std::vector<std::int64_t> shape{4 * hidden, cols};
            return b.op("constexpr_affine_dequantize", name,
                        {{"quantized_data", b.constant(name + "_q", "int8", shape, codes(4 * hidden * cols, phase))},
                         {"scale", b.constant(name + "_s", "fp32", {4 * hidden}, ramp(4 * hidden, 0.002f, 7))},
                         {"zero_point", b.constant(name + "_z", "int8", {4 * hidden}, Vec(4 * hidden, 0.0f))},
                         {"axis", b.i(0)}},
                        "fp32", shape);
        };
        auto outs = b.ops("lstm", {{"y", "fp32", {length, batch, hidden}}, {"h", "fp32", {batch, hidden}}, {"c", "fp32", {batch, hidden}}},
                          {{"x", X}, {"initial_h", H0}, {"initial_c", C0}, {"weight_ih", weight("wih", width, 5)},
                           {"weight_hh", weight("whh", hidden, 6)}, {"bias", b.constant("bias", "fp32", {4 * hidden}, ramp(4 * hidden, 0.2f, 4))},
                           {"direction", b.s("forward")}, {"output_sequence", b.b(true)}, {"recurrent_activation", b.s("sigmoid")},
                           {"cell_activation", b.s("tanh")}, {"activation", b.s("tanh")}});
        for (const auto& o : outs) b.output(o);
        return b.write(folder);
    };
    foundation::ScopedTemporaryDirectory dir;
    const Vec x = ramp(steps * batch * width, 1.0f, 1);
    Vec h = ramp(batch * hidden, 0.5f, 2), c = ramp(batch * hidden, 0.5f, 3);
    const auto whole = predict(build(dir.path() / "sequence.mlmodelc", steps),
                               {{"x", {{steps, batch, width}, x}}, {"h0", {{batch, hidden}, h}}, {"c0", {{batch, hidden}, c}}});
    const Vec wholeY = readFloats(*multiArrayFeature(*whole, "y"));
    const auto stepModel = MLModel::load(build(dir.path() / "step.mlmodelc", 1));
    for (int t = 0; t < steps; ++t) {
        SCOPED_TRACE("step " + std::to_string(t));
        const Vec xt(x.begin() + t * batch * width, x.begin() + (t + 1) * batch * width);
        const auto got = stepModel->prediction(MLDictionaryFeatureProvider({{"x", makeArray({1, batch, width}, MLMultiArrayDataType::float32, xt)},
                                                                            {"h0", makeArray({batch, hidden}, MLMultiArrayDataType::float32, h)},
                                                                            {"c0", makeArray({batch, hidden}, MLMultiArrayDataType::float32, c)}}));
        EXPECT_EQ(readFloats(*multiArrayFeature(*got, "y")), Vec(wholeY.begin() + t * batch * hidden, wholeY.begin() + (t + 1) * batch * hidden));
        h = readFloats(*multiArrayFeature(*got, "h"));
        c = readFloats(*multiArrayFeature(*got, "c"));
    }
    EXPECT_EQ(h, readFloats(*multiArrayFeature(*whole, "h")));
    EXPECT_EQ(c, readFloats(*multiArrayFeature(*whole, "c")));
}

namespace {

constexpr int kDecoderWidth = 24, kDecoderHidden = 40;

// The decoder's input for token `token`: a row of a table (equal tokens, equal rows).
Vec tokenRow(int token) { return ramp(kDecoderWidth, 1.0f, static_cast<float>(token)); }

// Where a decoder's first layer takes its input from: a model input x [1, 1, width] (no rows), or a gather of an int32
// token [1, 1] from a table of `rows` rows (tokenRow), a constant or (`tableInput`) a model input "table".
struct DecoderInput {
    int rows = 0;
    bool tableInput = false;
};

// A decoder's two lstm layers, one step: x (see DecoderInput), the layers' states h_in and c_in [2, hidden] in; the
// second layer's y1, the new states h and c out. Weights of int8 codes (integer products where `integers`) or fp16.
std::filesystem::path writeStackedDecoder(const std::filesystem::path& folder, bool integers, int hidden = kDecoderHidden,
                                          const DecoderInput& input = {}) {
    constexpr int width = kDecoderWidth;
    const auto codes = [](int n, float phase) { return sineCodes(static_cast<std::size_t>(n), 0.43f, phase); };
    MILModelBuilder b(MILModelBuilder::Dialect::program13);
    MILModelBuilder::Var X = [&] {
        if (input.rows == 0) return b.input("x", "fp32", {1, 1, width});
        Vec table;
        for (int r = 0; r < input.rows; ++r) {
            const Vec row = tokenRow(r);
            table.insert(table.end(), row.begin(), row.end());
        }
        const auto token = b.input("token", "int32", {1, 1});
        const auto rows = input.tableInput ? b.input("table", "fp32", {input.rows, width}) : b.constant("table", "fp32", {input.rows, width}, table);
        return b.op("gather", "x", {{"x", rows}, {"indices", token}, {"axis", b.i(0)}}, "fp32", {1, 1, width});
    }();
    auto H0 = b.input("h_in", "fp32", {2, hidden});
    auto C0 = b.input("c_in", "fp32", {2, hidden});
    const auto weight = [&](const std::string& name, int cols, float phase) {
        const std::vector<std::int64_t> shape{4 * hidden, cols};
        if (!integers) {
            Vec w = codes(4 * hidden * cols, phase);
            for (float& v : w) v /= 256;
            return b.op("constexpr_cast", name, {{"source", b.constant(name + "_h", "fp16", shape, w)}, {"output_dtype", b.s("fp32")}},
                        "fp32", shape);
        }
        return b.op("constexpr_affine_dequantize", name,
                    {{"quantized_data", b.constant(name + "_q", "int8", shape, codes(4 * hidden * cols, phase))},
                     {"scale", b.constant(name + "_s", "fp32", {4 * hidden}, ramp(4 * hidden, 0.16f / static_cast<float>(hidden), phase))},
                     {"zero_point", b.constant(name + "_z", "int8", {4 * hidden}, Vec(4 * hidden, 0.0f))},
                     {"axis", b.i(0)}},
                    "fp32", shape);
    };
    const auto state = [&](const MILModelBuilder::Var& s, int layer) {
        return b.op("slice_by_index", s.name + "_" + std::to_string(layer),
                    {{"x", s}, {"begin", b.ints({layer, 0})}, {"end", b.ints({layer + 1, hidden})}}, "fp32", {1, hidden});
    };
    const auto layer = [&](const MILModelBuilder::Var& in, int index, int inputs) {
        const std::string n = std::to_string(index);
        return b.ops("lstm", {{"y" + n, "fp32", {1, 1, hidden}}, {"h" + n, "fp32", {1, hidden}}, {"c" + n, "fp32", {1, hidden}}},
                     {{"x", in}, {"initial_h", state(H0, index)}, {"initial_c", state(C0, index)},
                      {"weight_ih", weight("wih" + n, inputs, 1.0f + index)}, {"weight_hh", weight("whh" + n, hidden, 3.0f + index)},
                      {"bias", b.constant("bias" + n, "fp32", {4 * hidden}, ramp(4 * hidden, 0.2f, 5.0f + index))},
                      {"direction", b.s("forward")}, {"output_sequence", b.b(true)}, {"recurrent_activation", b.s("sigmoid")},
                      {"cell_activation", b.s("tanh")}, {"activation", b.s("tanh")}});
    };
    const auto first = layer(X, 0, width);
    const auto second = layer(first[0], 1, hidden);
    b.output(second[0]);
    b.output(b.op("concat", "h", {{"values", MILModelBuilder::list({first[1], second[1]})}, {"axis", b.i(0)}, {"interleave", b.b(false)}},
                  "fp32", {2, hidden}));
    b.output(b.op("concat", "c", {{"values", MILModelBuilder::list({first[2], second[2]})}, {"axis", b.i(0)}, {"interleave", b.b(false)}},
                  "fp32", {2, hidden}));
    return b.write(folder);
}

// A transducer joint's last product over a decoder's output: logits [1, 1, 1025] = relu(decoder [1, 1, hidden]) · wᵀ
// + bias, w of int8 codes (1025 columns: a last 64-column panel of one).
std::filesystem::path writeJoint(const std::filesystem::path& folder, int hidden) {
    constexpr int outputs = 1025;
    MILModelBuilder b(MILModelBuilder::Dialect::program13);
    auto X = b.input("decoder", "fp32", {1, 1, hidden});
    const std::vector<std::int64_t> shape{outputs, hidden};
    auto W = b.op("constexpr_affine_dequantize", "w",
                  {{"quantized_data", b.constant("w_q", "int8", shape, sineCodes(static_cast<std::size_t>(outputs * hidden), 0.31f, 2.0f))},
                   {"scale", b.constant("w_s", "fp32", {outputs}, ramp(outputs, 0.1f / static_cast<float>(hidden), 1.0f))},
                   {"zero_point", b.constant("w_z", "int8", {outputs}, Vec(outputs, 0.0f))},
                   {"axis", b.i(0)}},
                  "fp32", shape);
    auto R = b.op("relu", "r", {{"x", X}}, "fp32", {1, 1, hidden});
    b.output(b.op("linear", "logits", {{"x", R}, {"weight", W}, {"bias", b.constant("b", "fp32", {outputs}, ramp(outputs, 0.3f, 4.0f))}},
                  "fp32", {1, 1, outputs}));
    return b.write(folder);
}

// The decoder's input for token `token` (a row of a table: equal tokens, equal rows) and the states h, c.
std::shared_ptr<MLFeatureProvider> decoderStep(int token, const Vec& h, const Vec& c) {
    const auto hidden = static_cast<std::int64_t>(h.size() / 2);
    return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"x", MLFeatureValue(makeArray({1, 1, kDecoderWidth}, MLMultiArrayDataType::float32, tokenRow(token)))},
        {"h_in", MLFeatureValue(makeArray({2, hidden}, MLMultiArrayDataType::float32, h))},
        {"c_in", MLFeatureValue(makeArray({2, hidden}, MLMultiArrayDataType::float32, c))}});
}

} // namespace

TEST(Recurrent, StackedLstmStepsOverRepeatingInputsGiveWhatAFreshModelGives) {
    // A decoder's two lstm layers a step at a time, the state fed back: the first layer's input comes back whenever
    // its token does, the second's (the first's output) never. Every step must give the bits a freshly loaded model
    // gives for its inputs, over more steps than the inputs that never come back are looked up for, with integer
    // products and with fp16 weights.
    constexpr int hidden = kDecoderHidden, steps = 80;
    for (const bool integers : {true, false}) {
        SCOPED_TRACE(integers ? "int8 codes, integer products" : "fp16 weights");
        foundation::ScopedTemporaryDirectory dir;
        MLModelConfiguration config;
        config.allowInt8Arithmetic = integers;
        const auto folder = writeStackedDecoder(dir.path() / "decoder.mlmodelc", integers);
        const auto model = MLModel::load(folder, config);
        Vec h(2 * hidden, 0.0f), c(2 * hidden, 0.0f);
        for (int t = 0; t < steps; ++t) {
            SCOPED_TRACE("step " + std::to_string(t));
            // Tokens from a table of five, each coming back within a few steps.
            const auto in = decoderStep((t * t) % 5, h, c);
            const auto got = model->prediction(*in);
            const auto fresh = MLModel::load(folder, config)->prediction(*in);
            for (const char* name : {"y1", "h", "c"})
                ASSERT_EQ(readFloats(*multiArrayFeature(*got, name)), readFloats(*multiArrayFeature(*fresh, name))) << name;
            h = readFloats(*multiArrayFeature(*got, "h"));
            c = readFloats(*multiArrayFeature(*got, "c"));
        }
    }
}

TEST(Recurrent, DecoderStepsOnSeveralThreadsGiveTheBitsOfAFreshModel) {
    // A decoder's steps, the state fed back: the second layer's step makes the first layer's next recurrent
    // products beside its own, and the first layer's next step takes them when its state is the one they were made
    // for. Weights of 2.4M codes (shared among the threads on any machine). Every step must give the bits of a
    // freshly loaded model on one thread: new tokens (input and recurrent products in one loop), tokens seen
    // before (their kept input products), a step asked again, and states that are not the last step's (a reset to
    // zeros, a state from two steps back), on 1, 4 and 8 threads; and so must a joint's product over some steps'
    // output, made while those recurrent products are (its panels split with the workers kept out of them, on 8).
    constexpr int hidden = 768;
    foundation::ScopedTemporaryDirectory dir;
    const auto folder = writeStackedDecoder(dir.path() / "decoder.mlmodelc", true, hidden);
    const auto jointFolder = writeJoint(dir.path() / "joint.mlmodelc", hidden);
    MLModelConfiguration one;
    one.threadCount = 1;
    const auto jointAlone = MLModel::load(jointFolder, one);
    struct Step {
        int token;
        enum { fed, again, zeros, older } state;
        bool joint = true;
    };
    const Step steps[] = {{3, Step::fed},  {3, Step::fed, false}, {7, Step::fed},          {7, Step::again}, {3, Step::fed, false},
                          {9, Step::zeros}, {9, Step::fed},       {7, Step::older, false}, {7, Step::fed}};
    for (const int threads : {1, 4, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        MLModelConfiguration config;
        config.threadCount = threads;
        const auto model = MLModel::load(folder, config);
        const auto joint = MLModel::load(jointFolder, config);
        Vec h(2 * hidden, 0.0f), c(2 * hidden, 0.0f), hBefore = h, cBefore = c;
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = steps[i];
            Vec hIn = h, cIn = c;
            if (s.state == Step::again) hIn = hBefore, cIn = cBefore;
            if (s.state == Step::zeros) hIn.assign(hIn.size(), 0.0f), cIn.assign(cIn.size(), 0.0f);
            if (s.state == Step::older) hIn = hBefore, cIn = cBefore;
            const auto in = decoderStep(s.token, hIn, cIn);
            const auto got = model->prediction(*in);
            const MLDictionaryFeatureProvider jointIn({{"decoder", MLFeatureValue(multiArrayFeature(*got, "y1"))}});
            const auto logits = s.joint ? joint->prediction(jointIn) : nullptr;
            const auto want = MLModel::load(folder, one)->prediction(*in);
            for (const char* name : {"y1", "h", "c"})
                ASSERT_EQ(readFloats(*multiArrayFeature(*got, name)), readFloats(*multiArrayFeature(*want, name))) << name;
            if (logits) {
                ASSERT_EQ(readFloats(*multiArrayFeature(*logits, "logits")),
                          readFloats(*multiArrayFeature(*jointAlone->prediction(jointIn), "logits")));
            }
            hBefore = hIn, cBefore = cIn;
            h = readFloats(*multiArrayFeature(*got, "h"));
            c = readFloats(*multiArrayFeature(*got, "c"));
        }
    }
}

TEST(Recurrent, DecoderStepsOfSeveralStreamsInOneBatchGiveTheBitsOfEachAlone) {
    // Several decoding streams' steps asked as one batch, each stream's state fed back: with integer products the
    // lstm steps run together, every row with the bits of its step alone. Rounds of new tokens, tokens seen
    // before (their input products kept), both mixed, one new token in two streams, fresh streams (zero states)
    // and a round of more rows than run together; on one thread and four. fp16 weights run the steps one by one.
    constexpr int hidden = kDecoderHidden;
    const std::vector<std::vector<int>> rounds = {
        {0, 50}, {1, 51, 0}, {52, 52, 2, 1}, {0, 1, 2, 0, 1}, {53, 2}, {}, {0, 54, 1}, {55, 56}};
    for (const bool integers : {true, false})
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::string(integers ? "int8 codes, integer products" : "fp16 weights") + ", " + std::to_string(threads) + " threads");
            foundation::ScopedTemporaryDirectory dir;
            MLModelConfiguration config;
            config.allowInt8Arithmetic = integers;
            config.threadCount = threads;
            const auto folder = writeStackedDecoder(dir.path() / "decoder.mlmodelc", integers);
            const auto model = MLModel::load(folder, config), alone = MLModel::load(folder, config);
            EXPECT_EQ(model->predictsBatchesTogether(), integers);
            std::vector<Vec> h(40, Vec(2 * hidden, 0.0f)), c = h; // each stream's state
            for (std::size_t r = 0; r < rounds.size(); ++r) {
                std::vector<int> tokens = rounds[r];
                if (tokens.empty()) // the round of 40 streams: kept and new tokens
                    for (int i = 0; i < 40; ++i) tokens.push_back(i % 2 ? 60 + i : i % 3);
                SCOPED_TRACE("round " + std::to_string(r));
                std::vector<std::shared_ptr<MLFeatureProvider>> items;
                for (std::size_t s = 0; s < tokens.size(); ++s) items.push_back(decoderStep(tokens[s], h[s], c[s]));
                const auto out = model->predictions(MLArrayBatchProvider(items));
                ASSERT_EQ(out->count(), items.size());
                for (std::size_t s = 0; s < items.size(); ++s) {
                    const auto expected = alone->prediction(*items[s]);
                    for (const char* name : {"y1", "h", "c"})
                        ASSERT_EQ(readFloats(*multiArrayFeature(*out->features(s), name)), readFloats(*multiArrayFeature(*expected, name)))
                            << name << ", stream " << s;
                    h[s] = readFloats(*multiArrayFeature(*out->features(s), "h"));
                    c[s] = readFloats(*multiArrayFeature(*out->features(s), "c"));
                }
            }
        }
}

TEST(Recurrent, DecoderStepsOnTokensOfAnEmbeddingTableGiveTheBitsOfTheirRowsFedAsInputs) {
    // A decoder whose first layer reads its token's row of an embedding table (a gather of a constant). With integer
    // products each step must give the bits of the same decoder fed that row as its input, the state fed back: new
    // tokens and tokens again, rows from each block of a 70-row table (the products of many rows are made a few rows
    // at a time), a negative index (counted from the end), on 1 and 4 threads, one by one and several streams as
    // one batch; an index past the table fails, as the gather does. A table that is a model input instead, the
    // caller's to change between steps, must give the rows it holds at each step.
    constexpr int hidden = kDecoderHidden, rows = 70;
    const auto tokenStep = [](int token, const Vec& h, const Vec& c, const Vec* table = nullptr) {
        std::map<std::string, MLFeatureValue> in{
            {"token", MLFeatureValue(makeArray({1, 1}, MLMultiArrayDataType::int32, Vec{static_cast<float>(token)}))},
            {"h_in", MLFeatureValue(makeArray({2, hidden}, MLMultiArrayDataType::float32, h))},
            {"c_in", MLFeatureValue(makeArray({2, hidden}, MLMultiArrayDataType::float32, c))}};
        if (table) in.emplace("table", MLFeatureValue(makeArray({rows, kDecoderWidth}, MLMultiArrayDataType::float32, *table)));
        return std::make_shared<MLDictionaryFeatureProvider>(in);
    };
    const auto expectSame = [](const MLFeatureProvider& got, const MLFeatureProvider& want) {
        for (const char* name : {"y1", "h", "c"})
            EXPECT_EQ(readFloats(*multiArrayFeature(got, name)), readFloats(*multiArrayFeature(want, name))) << name;
    };
    foundation::ScopedTemporaryDirectory dir;
    const auto byRows = writeStackedDecoder(dir.path() / "rows.mlmodelc", true);
    const auto byTokens = writeStackedDecoder(dir.path() / "tokens.mlmodelc", true, hidden, {rows, false});
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        MLModelConfiguration config;
        config.threadCount = threads;
        const auto model = MLModel::load(byTokens, config), reference = MLModel::load(byRows, config);
        Vec h(2 * hidden, 0.0f), c(2 * hidden, 0.0f);
        for (const int token : {0, 69, 33, 0, -1, 31, 32, 64, 33, -70}) {
            SCOPED_TRACE("token " + std::to_string(token));
            const auto got = model->prediction(*tokenStep(token, h, c));
            expectSame(*got, *reference->prediction(*decoderStep((token + rows) % rows, h, c)));
            h = readFloats(*multiArrayFeature(*got, "h"));
            c = readFloats(*multiArrayFeature(*got, "c"));
        }
        EXPECT_THROW(model->prediction(*tokenStep(rows, h, c)), MLModelError);
        const std::vector<int> streams = {5, 5, -2, 40, 68};
        std::vector<std::shared_ptr<MLFeatureProvider>> items;
        for (std::size_t s = 0; s < streams.size(); ++s)
            items.push_back(tokenStep(streams[s], ramp(2 * hidden, 0.5f, static_cast<float>(s)), ramp(2 * hidden, 0.5f, 9.0f - static_cast<float>(s))));
        const auto out = model->predictions(MLArrayBatchProvider(items));
        ASSERT_EQ(out->count(), items.size());
        for (std::size_t s = 0; s < streams.size(); ++s) {
            SCOPED_TRACE("stream " + std::to_string(s));
            expectSame(*out->features(s), *reference->prediction(*decoderStep((streams[s] + rows) % rows, ramp(2 * hidden, 0.5f, static_cast<float>(s)),
                                                                              ramp(2 * hidden, 0.5f, 9.0f - static_cast<float>(s)))));
        }
    }
    const auto model = MLModel::load(writeStackedDecoder(dir.path() / "given.mlmodelc", true, hidden, {rows, true}));
    const auto reference = MLModel::load(byRows);
    const Vec h(2 * hidden, 0.25f), c(2 * hidden, -0.25f);
    for (const int shift : {0, 3, 0}) {
        SCOPED_TRACE("table of rows " + std::to_string(shift) + " on");
        Vec table;
        for (int r = 0; r < rows; ++r) {
            const Vec row = tokenRow(r + shift);
            table.insert(table.end(), row.begin(), row.end());
        }
        expectSame(*model->prediction(*tokenStep(7, h, c, &table)), *reference->prediction(*decoderStep(7 + shift, h, c)));
    }
}
