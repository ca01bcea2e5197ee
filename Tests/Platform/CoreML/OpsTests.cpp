// Every op against a plain reference loop, through a real one-op model.
#include "OpReferenceCases.hpp"

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using namespace coreml;
using namespace ondrel::test::opcases;
using ondrel::test::MILModelBuilder;

namespace {

// Broadcast reference for binary ops.
T broadcast2(const T& a, const T& b, const std::function<float(float, float)>& f) {
    // The result's rank is the larger input rank; shapes are aligned at their last axes, as in
    // numpy-style broadcasting.
    const std::size_t r = std::max(a.shape.size(), b.shape.size());
    Shape out(r);
    // An axis that a lower-rank shape lacks counts as size 1. For example, with a {2,3,4} and b
    // {3,1}, r is 3 and b reads as {1,3,1}. Each output axis then takes the larger of the two
    // sizes, giving {2,3,4}. Sizes that disagree and are not 1 are not checked here.
    auto dimOf = [&](const Shape& s, std::size_t i) { return i < r - s.size() ? 1 : s[i - (r - s.size())]; };
    for (std::size_t i = 0; i < r; ++i) out[i] = std::max(dimOf(a.shape, i), dimOf(b.shape, i));
    T o{out, {}};
    // Values are appended as each visits out's indices. For o.v to line up with o.shape, that
    // visit order has to be the row-major order flat uses.
    each(out, [&](const Shape& idx) {
        auto pick = [&](const T& t) {
            Shape j;
            // Takes the trailing coordinates of idx that belong to t, and uses 0 on any axis where
            // t has size 1. For t {3,1} at output index {1,2,3}, j is {2,0}.
            for (std::size_t i = r - t.shape.size(); i < r; ++i) j.push_back(t.shape[i - (r - t.shape.size())] == 1 ? 0 : idx[i]);
            return t.v[static_cast<std::size_t>(flat(t.shape, j))];
        };
        o.v.push_back(f(pick(a), pick(b)));
    });
    return o;
}


// Builds a case with one {2,5} input named x and one fp32 output y of the same shape. Extra
// attributes such as alpha or mode ride along in the op call. The reference applies f to each
// element, with a tolerance of 1e-5.
OpCase unaryCase(const std::string& op, std::function<float(float)> f, MILModelBuilder::Args extra = {}, float scale = 2) {
    return {op,
            {{"x", {{2, 5}, ramp(10, scale)}}},
            [op, extra](MILModelBuilder& b, const std::vector<V>& in) {
                // The caller's extra arguments are copied so that each build starts from them. x
                // is then put in front of them.
                auto args = extra;
                args.insert(args.begin(), {"x", in[0]});
                // The declared output shape is fixed at {2,5}. Cases that later replace the input
                // values must keep exactly ten of them.
                return std::vector<V>{b.op(op, "y", args, "fp32", {2, 5})};
            },
            [f](const std::vector<T>& in) {
                T o{in[0].shape, {}};
                for (float v : in[0].v) o.v.push_back(f(v));
                return std::vector<T>{o};
            },
            1e-5f};
}

// Builds a case whose two inputs, x and y, broadcast together. The defaults, {2,3,4} against
// {3,1}, give a {2,3,4} result. A bool outType is for comparisons, whose reference yields 1 or 0.
OpCase binaryCase(const std::string& op, std::function<float(float, float)> f, Shape xs = {2, 3, 4}, Shape ys = {3, 1},
                  std::string outType = "fp32") {
    // Each input is filled with as many values as its shape holds.
    T x{xs, ramp(T{xs, {}}.n(), 3)}, y{ys, ramp(T{ys, {}}.n(), 2, 1)};
    for (auto& v : y.v)
        if (std::fabs(v) < 0.25f) v = 0.5f; // keep divisions tame
    return {op,
            {{"x", x}, {"y", y}},
            [op, outType, x, y](MILModelBuilder& b, const std::vector<V>& in) {
                // The build runs broadcast2 with a dummy function only to learn the output shape
                // the op must declare. It uses the x and y captured when the case was made.
                const auto shape = broadcast2(x, y, [](float, float) { return 0.0f; }).shape;
                return std::vector<V>{b.op(op, "z", {{"x", in[0]}, {"y", in[1]}}, outType, shape)};
            },
            [f](const std::vector<T>& in) { return std::vector<T>{broadcast2(in[0], in[1], f)}; },
            1e-5f};
}

float sigmoidRef(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Multiplies the last two axes as matrices and broadcasts the leading batch axes. With tx, x is
// stored as [K, M]; with ty, y is stored as [N, K]. For example, x {2,1,4,3} with tx and y {3,4,5}
// give M 3, K 4, N 5 and batch {2,1} against {3}, so the result is {2,3,3,5}.
T matmulRef(const T& x, const T& y, bool tx, bool ty) {
    const std::size_t xr = x.shape.size(), yr = y.shape.size();
    const std::int64_t M = tx ? x.shape[xr - 1] : x.shape[xr - 2], K = tx ? x.shape[xr - 2] : x.shape[xr - 1];
    const std::int64_t N = ty ? y.shape[yr - 2] : y.shape[yr - 1];
    // These are the batch prefixes, everything but the last two axes. They are empty for rank-2
    // operands.
    Shape xb(x.shape.begin(), x.shape.end() - 2), yb(y.shape.begin(), y.shape.end() - 2);
    // Zero-filled tensors of the batch shapes exist only so broadcast2 can work out the broadcast
    // batch shape.
    T bx{xb, Vec(static_cast<std::size_t>(T{xb, {}}.n()), 0)}, by{yb, Vec(static_cast<std::size_t>(T{yb, {}}.n()), 0)};
    T shapeOnly = broadcast2(bx, by, [](float, float) { return 0.0f; });
    Shape out = shapeOnly.shape;
    out.push_back(M);
    out.push_back(N);
    T o{out, {}};
    each(out, [&](const Shape& idx) {
        const std::size_t r = out.size();
        auto batchOffset = [&](const Shape& b) {
            Shape j;
            // Aligns b at the end of the output's batch axes and uses coordinate 0 where b has
            // size 1. flat then gives the linear batch number within that operand.
            for (std::size_t i = r - 2 - b.size(); i < r - 2; ++i) j.push_back(b[i - (r - 2 - b.size())] == 1 ? 0 : idx[i]);
            return flat(b, j);
        };
        // A batch number becomes an element offset when multiplied by the matrix size: M*K for x
        // and K*N for y.
        const std::int64_t xo = batchOffset(xb) * M * K, yo = batchOffset(yb) * K * N;
        const std::int64_t m = idx[r - 2], n = idx[r - 1];
        double s = 0;
        for (std::int64_t k = 0; k < K; ++k)
            s += x.v[static_cast<std::size_t>(xo + (tx ? k * M + m : m * K + k))] * y.v[static_cast<std::size_t>(yo + (ty ? n * K + k : k * N + n))];
        o.v.push_back(static_cast<float>(s));
    });
    return o;
}

// Naive conv over [N, C, H, W] (1-D: H = 1).
T convRef(const T& x, const T& w, const Vec& bias, std::int64_t sH, std::int64_t sW, std::int64_t dH, std::int64_t dW,
          std::int64_t pT, std::int64_t pB, std::int64_t pL, std::int64_t pR, std::int64_t groups, bool oneD) {
    // For 1-D, H and kH count as 1 and W is the last axis, so [N, C, W] data is read as [N, C, 1,
    // W]. The weight is [Co, Cg, kH, kW], where Cg is the number of input channels per group.
    const std::int64_t N = x.shape[0], C = x.shape[1], H = oneD ? 1 : x.shape[2], W = x.shape.back();
    const std::int64_t Co = w.shape[0], Cg = w.shape[1], kH = oneD ? 1 : w.shape[2], kW = w.shape.back();
    // The effective kernel span is (k-1)*dilation+1. For example, W 9, kernel 3, stride 1,
    // dilation 1 and no padding give (9-3)/1+1 = 7 output frames.
    const std::int64_t Ho = (H + pT + pB - ((kH - 1) * dH + 1)) / sH + 1, Wo = (W + pL + pR - ((kW - 1) * dW + 1)) / sW + 1;
    T o{oneD ? Shape{N, Co, Wo} : Shape{N, Co, Ho, Wo}, {}};
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t co = 0; co < Co; ++co)
            for (std::int64_t oh = 0; oh < Ho; ++oh)
                for (std::int64_t ow = 0; ow < Wo; ++ow) {
                    // The bias is optional. An empty Vec starts each sum at zero.
                    double s = bias.empty() ? 0 : bias[static_cast<std::size_t>(co)];
                    // Output channels are split into groups of Co/groups, and group g reads input
                    // channels g*Cg onwards. In the depthwise case, Co 3 with 3 groups, g equals
                    // co.
                    const std::int64_t g = co / (Co / groups);
                    for (std::int64_t c = 0; c < Cg; ++c)
                        for (std::int64_t kh = 0; kh < kH; ++kh)
                            for (std::int64_t kw = 0; kw < kW; ++kw) {
                                const std::int64_t ih = oh * sH - pT + kh * dH, iw = ow * sW - pL + kw * dW;
                                // Taps that fall in the padding are skipped, which is the same as
                                // zero padding.
                                if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                                // With H 1 and ih 0 in 1-D, this offset reduces to the [N, C, W]
                                // layout.
                                s += x.v[static_cast<std::size_t>(((n * C + g * Cg + c) * H + ih) * W + iw)] *
                                     w.v[static_cast<std::size_t>(((co * Cg + c) * kH + kh) * kW + kw)];
                            }
                    o.v.push_back(static_cast<float>(s));
                }
    return o;
}

std::vector<OpCase> cases() {
    // Cases run in the order they are pushed. Several cases change c.back() right after pushing
    // it.
    std::vector<OpCase> c;
    // Element-wise.
    c.push_back(binaryCase("add", [](float a, float b) { return a + b; }));
    // A rank-1 x against a rank-3 y broadcasts to {2,1,4}.
    c.push_back(binaryCase("sub", [](float a, float b) { return a - b; }, {4}, {2, 1, 4}));
    // An empty shape makes x rank 0, a single value broadcast over the {2,2} y.
    c.push_back(binaryCase("mul", [](float a, float b) { return a * b; }, {}, {2, 2}));
    c.push_back(binaryCase("real_div", [](float a, float b) { return a / b; }));
    c.push_back(binaryCase("floor_div", [](float a, float b) { return std::floor(a / b); }));
    // Floored modulo: the result takes the sign of the divisor. For a -1 and b 3, fmod gives -1;
    // the signs differ, so the result is -1+3 = 2.
    c.push_back(binaryCase("mod", [](float a, float b) { float m = std::fmod(a, b); return (m != 0 && ((m < 0) != (b < 0))) ? m + b : m; }));
    c.push_back(binaryCase("maximum", [](float a, float b) { return std::max(a, b); }));
    c.push_back(binaryCase("minimum", [](float a, float b) { return std::min(a, b); }));
    // The reference uses |a| so fractional exponents never meet a negative base. The x values are
    // then replaced by positive ones, six for the {2,3} shape.
    c.push_back(binaryCase("pow", [](float a, float b) { return std::pow(std::fabs(a), b); }, {2, 3}, {3}));
    c.back().inputs[0].second.v = {0.5f, 1, 2, 3, 1.5f, 0.25f};
    // Comparison outputs are declared bool, and the reference gives 1 for true and 0 for false.
    c.push_back(binaryCase("less", [](float a, float b) { return a < b ? 1.0f : 0.0f; }, {2, 3, 4}, {3, 1}, "bool"));
    c.push_back(binaryCase("greater_equal", [](float a, float b) { return a >= b ? 1.0f : 0.0f; }, {2, 3, 4}, {3, 1}, "bool"));
    c.push_back(binaryCase("not_equal", [](float a, float b) { return a != b ? 1.0f : 0.0f; }, {3}, {3}, "bool"));

    c.push_back(unaryCase("relu", [](float v) { return std::max(v, 0.0f); }));
    c.push_back(unaryCase("sigmoid", sigmoidRef));
    c.push_back(unaryCase("silu", [](float v) { return v * sigmoidRef(v); }));
    c.push_back(unaryCase("tanh", [](float v) { return std::tanh(v); }));
    c.push_back(unaryCase("exp", [](float v) { return std::exp(v); }));
    c.push_back(unaryCase("erf", [](float v) { return std::erf(v); }));
    c.push_back(unaryCase("abs", [](float v) { return std::fabs(v); }));
    c.push_back(unaryCase("square", [](float v) { return v * v; }));
    c.push_back(unaryCase("sign", [](float v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); }));
    c.push_back(unaryCase("softplus", [](float v) { return std::log(1 + std::exp(v)); }));
    c.push_back(unaryCase("floor", [](float v) { return std::floor(v); }));
    {
        // tmp only makes the attribute values handed to unaryCase as extra. Those values go into
        // the other builder's op call when each case is built.
        MILModelBuilder tmp;
        // Halfway inputs check that ties round to even, which is what nearbyint gives under the
        // default rounding mode. For example, 0.5 gives 0, 1.5 gives 2, 2.5 gives 2 and -2.5 gives
        // -2. The ten values fill the {2,5} input.
        c.push_back(unaryCase("round", [](float v) { return std::nearbyint(v); }, {}, 2));
        c.back().inputs[0].second.v = {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, 0.49f, 2.51f, -2.5f, 3, 0};
        // With mode TANH_APPROXIMATION the reference uses the tanh form of GELU. The next case
        // leaves mode unset and expects the erf form.
        c.push_back(unaryCase("gelu", [](float v) { return 0.5f * v * (1 + std::tanh(0.7978845608f * (v + 0.044715f * v * v * v))); },
                              {{"mode", tmp.s("TANH_APPROXIMATION")}}));
        c.push_back(unaryCase("gelu", [](float v) { return 0.5f * v * (1 + std::erf(v / std::sqrt(2.0f))); }));
        c.push_back(unaryCase("leaky_relu", [](float v) { return v >= 0 ? v : 0.1f * v; }, {{"alpha", tmp.f(0.1f)}}));
        c.push_back(unaryCase("elu", [](float v) { return v > 0 ? v : 0.5f * (std::exp(v) - 1); }, {{"alpha", tmp.f(0.5f)}}));
        c.push_back(unaryCase("clip", [](float v) { return std::min(std::max(v, -0.5f), 0.75f); }, {{"alpha", tmp.f(-0.5f)}, {"beta", tmp.f(0.75f)}}));
        c.push_back(unaryCase("log", [](float v) { return std::log(std::fabs(v) + 1.0f); }, {{"epsilon", tmp.f(1.0f)}}));
        // The build is replaced so the log input is never negative: abs first, then log with
        // epsilon 1. The reference therefore computes log(|v|+1).
        c.back().build = [](MILModelBuilder& b, const std::vector<V>& in) {
            auto a = b.op("abs", "a", {{"x", in[0]}}, "fp32", {2, 5});
            return std::vector<V>{b.op("log", "y", {{"x", a}, {"epsilon", b.f(1.0f)}}, "fp32", {2, 5})};
        };
        c.push_back(unaryCase("rsqrt", [](float v) { return 1.0f / std::sqrt(v * v + 1e-12f); }));
        // rsqrt is fed the square of x, so the result is 1/|x|. The reference adds 1e-12 under the
        // root, and this case gets a looser 1e-3 tolerance.
        c.back().build = [](MILModelBuilder& b, const std::vector<V>& in) {
            auto a = b.op("square", "a", {{"x", in[0]}}, "fp32", {2, 5});
            return std::vector<V>{b.op("rsqrt", "y", {{"x", a}}, "fp32", {2, 5})};
        };
        c.back().tolerance = 1e-3f;
    }
    // select, cast
    c.push_back({"select", {{"x", {{2, 3}, ramp(6, 2)}}, {"y", {{3}, ramp(3, 2, 1)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // The condition is computed inside the model as x > 0. select then takes x
                     // where it holds and the {3} y, broadcast over rows, where it does not.
                     auto cond = b.op("greater", "cond", {{"x", in[0]}, {"y", b.f(0)}}, "bool", {2, 3});
                     return std::vector<V>{b.op("select", "z", {{"cond", cond}, {"a", in[0]}, {"b", in[1]}}, "fp32", {2, 3})};
                 },
                 [](const std::vector<T>& in) {
                     return std::vector<T>{broadcast2(in[0], in[1], [](float a, float b) { return a > 0 ? a : b; })};
                 }});
    // A single fp32 input is cast two ways, giving two outputs that are compared in order.
    c.push_back({"cast", {{"x", {{5}, {1.7f, -1.7f, 2.5f, -0.2f, 3}}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     auto i = b.op("cast", "i", {{"x", in[0]}, {"dtype", b.s("int32")}}, "int32", {5});
                     return std::vector<V>{i, b.op("cast", "h", {{"x", in[0]}, {"dtype", b.s("fp16")}}, "fp16", {5})};
                 },
                 [](const std::vector<T>&) {
                     // int32 casting truncates toward zero: 1.7 gives 1, -1.7 gives -1 and -0.2
                     // gives 0. The fp16 outputs are the nearest half-precision values, such as
                     // 1.7001953125 for 1.7.
                     return std::vector<T>{{{5}, {1, -1, 2, 0, 3}}, {{5}, {1.7001953125f, -1.7001953125f, 2.5f, -0.199951171875f, 3}}};
                 }});

    // Linear algebra.
    c.push_back({"linear", {{"x", {{2, 3, 5}, ramp(30)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // The weight is [out features, in features], so the result is x times the
                     // transposed weight plus the bias, per feature.
                     auto w = b.constant("w", "fp32", {4, 5}, ramp(20, 0.5f, 2));
                     auto bias = b.constant("bias", "fp32", {4}, {0.1f, -0.2f, 0.3f, 0.4f});
                     return std::vector<V>{b.op("linear", "y", {{"x", in[0]}, {"weight", w}, {"bias", bias}}, "fp32", {2, 3, 4})};
                 },
                 [](const std::vector<T>& in) {
                     // These values must stay the same as the constants the build writes into the
                     // model.
                     const Vec w = ramp(20, 0.5f, 2), bias{0.1f, -0.2f, 0.3f, 0.4f};
                     T o{{2, 3, 4}, {}};
                     // The {2,3} leading axes are walked as six rows of five inputs. w[j*5+k] is
                     // feature j's weight for input k.
                     for (int r = 0; r < 6; ++r)
                         for (int j = 0; j < 4; ++j) {
                             double s = bias[j];
                             for (int k = 0; k < 5; ++k) s += in[0].v[r * 5 + k] * w[j * 5 + k];
                             o.v.push_back(static_cast<float>(s));
                         }
                     return std::vector<T>{o};
                 }});
    struct Mm {
        Shape x, y;
        bool tx, ty;
    };
    // Four shape cases. Case 1 is batched x against a rank-2 y. Case 2 is transposed x with batch
    // {2,1} against {3}. Case 3 is rank-2 x against batched y transposed, {3,4} with {2,5,4}
    // giving {2,3,5}. Case 4 is equal batches with y transposed, {2,2,3} twice giving {2,2,2}.
    for (const Mm& m : {Mm{{2, 3, 4}, {4, 5}, false, false}, Mm{{2, 1, 4, 3}, {3, 4, 5}, true, false},
                        Mm{{3, 4}, {2, 5, 4}, false, true}, Mm{{2, 2, 3}, {2, 2, 3}, false, true}}) {
        T x{m.x, ramp(T{m.x, {}}.n())}, y{m.y, ramp(T{m.y, {}}.n(), 1, 1)};
        // The reference's own output shape becomes the op's declared output shape.
        const Shape out = matmulRef(x, y, m.tx, m.ty).shape;
        c.push_back({"matmul", {{"x", x}, {"y", y}},
                     [m, out](MILModelBuilder& b, const std::vector<V>& in) {
                         return std::vector<V>{b.op("matmul", "z", {{"x", in[0]}, {"y", in[1]}, {"transpose_x", b.b(m.tx)}, {"transpose_y", b.b(m.ty)}}, "fp32", out)};
                     },
                     [m](const std::vector<T>& in) { return std::vector<T>{matmulRef(in[0], in[1], m.tx, m.ty)}; },
                     1e-4f});
    }

    // Shapes and layout.
    const T x234{{2, 3, 4}, ramp(24)};
    auto same = [](const std::vector<T>& in) { return in; };
    // The -1 axis is inferred as 24/4 = 6. Reshape keeps the row-major order, so the values pass
    // through unchanged.
    c.push_back({"reshape", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) { return std::vector<V>{b.op("reshape", "y", {{"x", in[0]}, {"shape", b.ints({4, -1})}}, "fp32", {4, 6})}; },
                 [](const std::vector<T>& in) { return std::vector<T>{{{4, 6}, in[0].v}}; }});
    c.push_back({"expand_dims+squeeze", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // Axes 0 and -1 add leading and trailing size-1 axes. squeeze without axes
                     // then removes every size-1 axis, giving back {2,3,4}. Both the expanded and
                     // the squeezed values are checked.
                     auto e = b.op("expand_dims", "e", {{"x", in[0]}, {"axes", b.ints({0, -1})}}, "fp32", {1, 2, 3, 4, 1});
                     return std::vector<V>{e, b.op("squeeze", "s", {{"x", e}}, "fp32", {2, 3, 4})};
                 },
                 [](const std::vector<T>& in) { return std::vector<T>{{{1, 2, 3, 4, 1}, in[0].v}, in[0]}; }});
    c.push_back({"transpose", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) { return std::vector<V>{b.op("transpose", "y", {{"x", in[0]}, {"perm", b.ints({2, 0, 1})}}, "fp32", {4, 2, 3})}; },
                 [](const std::vector<T>& in) {
                     T o{{4, 2, 3}, {}};
                     // With perm {2,0,1}, output axis d is input axis perm[d]. Output index
                     // (i0,i1,i2) therefore reads input (i1,i2,i0).
                     each(o.shape, [&](const Shape& i) { o.v.push_back(in[0].v[static_cast<std::size_t>(flat({2, 3, 4}, {i[1], i[2], i[0]}))]); });
                     return std::vector<T>{o};
                 }});
    // The input's last axis second to last: planes transposed by tiles, whole and part ones, under two outer axes.
    c.push_back({"transpose of planes", {{"x", {{2, 20, 3, 35}, ramp(2 * 20 * 3 * 35, 1, 0.5f)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) { return std::vector<V>{b.op("transpose", "y", {{"x", in[0]}, {"perm", b.ints({0, 2, 3, 1})}}, "fp32", {2, 3, 35, 20})}; },
                 [](const std::vector<T>& in) {
                     T o{{2, 3, 35, 20}, {}};
                     // With perm {0,2,3,1}, output index (i0,i1,i2,i3) reads input (i0,i3,i1,i2).
                     each(o.shape, [&](const Shape& i) { o.v.push_back(in[0].v[static_cast<std::size_t>(flat({2, 20, 3, 35}, {i[0], i[3], i[1], i[2]}))]); });
                     return std::vector<T>{o};
                 }});
    // Narrow planes (a few frames of many channels, and back): part tiles; a plane of one row stays a plain copy.
    for (const auto& [rows, cols] : {std::pair<std::int64_t, std::int64_t>{7, 40}, {40, 7}, {2, 17}, {17, 2}, {1, 40}}) {
        const Shape in{2, rows, cols}, out{2, cols, rows};
        c.push_back({"transpose of narrow planes", {{"x", {in, ramp(T{in, {}}.n(), 1, 0.25f)}}},
                     [out](MILModelBuilder& b, const std::vector<V>& v) { return std::vector<V>{b.op("transpose", "y", {{"x", v[0]}, {"perm", b.ints({0, 2, 1})}}, "fp32", out)}; },
                     [in, out](const std::vector<T>& v) {
                         T o{out, {}};
                         // Output index (batch, column, row) reads input (batch, row, column).
                         each(o.shape, [&](const Shape& i) { o.v.push_back(v[0].v[static_cast<std::size_t>(flat(in, {i[0], i[2], i[1]}))]); });
                         return std::vector<T>{o};
                     }});
    }
    c.push_back({"concat+split", {{"x", x234}, {"y", {{2, 1, 4}, ramp(8, 1, 3)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // x {2,3,4} and y {2,1,4} joined on axis 1 give {2,4,4}. That result is split
                     // on the last axis into widths 1 and 3.
                     auto cat = b.op("concat", "c", {{"values", MILModelBuilder::list({in[0], in[1]})}, {"axis", b.i(1)}, {"interleave", b.b(false)}}, "fp32", {2, 4, 4});
                     auto parts = b.ops("split", {{"p0", "fp32", {2, 4, 1}}, {"p1", "fp32", {2, 4, 3}}}, {{"x", cat}, {"split_sizes", b.ints({1, 3})}, {"axis", b.i(-1)}});
                     // b.ops returns the split parts. The concat result is put first so the
                     // outputs come in the reference's order: cat, p0, p1.
                     parts.insert(parts.begin(), cat);
                     return parts;
                 },
                 [](const std::vector<T>& in) {
                     T cat{{2, 4, 4}, {}}, p0{{2, 4, 1}, {}}, p1{{2, 4, 3}, {}};
                     each(cat.shape, [&](const Shape& i) {
                         // Rows 0 to 2 of axis 1 come from x; row 3 comes from y's only row.
                         const float v = i[1] < 3 ? in[0].v[static_cast<std::size_t>(flat({2, 3, 4}, i))] : in[1].v[static_cast<std::size_t>(flat({2, 1, 4}, {i[0], 0, i[2]}))];
                         cat.v.push_back(v);
                         (i[2] < 1 ? p0 : p1).v.push_back(v);
                     });
                     return std::vector<T>{cat, p0, p1};
                 }});
    // Values that are each one run of the result (a decoder's states joined along their first axis).
    c.push_back({"concat of whole values", {{"h", {{1, 1, 4}, ramp(4, 1, 0.2f)}}, {"g", {{2, 1, 4}, ramp(8, 1, 0.6f)}}, {"a", {{1, 2, 3}, ramp(6, 1, 0.4f)}},
                                            {"z", {{1, 3, 3}, ramp(9, 1, 0.8f)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     return std::vector<V>{
                         b.op("concat", "states", {{"values", MILModelBuilder::list({in[0], in[1]})}, {"axis", b.i(0)}, {"interleave", b.b(false)}}, "fp32", {3, 1, 4}),
                         b.op("concat", "rows", {{"values", MILModelBuilder::list({in[2], in[3], in[2]})}, {"axis", b.i(1)}, {"interleave", b.b(false)}}, "fp32", {1, 7, 3})};
                 },
                 [](const std::vector<T>& in) {
                     // Because the runs are unbroken, the reference only appends whole inputs in
                     // list order, with a repeated after z.
                     T states{{3, 1, 4}, in[0].v}, rows{{1, 7, 3}, in[2].v};
                     states.v.insert(states.v.end(), in[1].v.begin(), in[1].v.end());
                     rows.v.insert(rows.v.end(), in[3].v.begin(), in[3].v.end());
                     rows.v.insert(rows.v.end(), in[2].v.begin(), in[2].v.end());
                     return std::vector<T>{states, rows};
                 }});
    // Results large enough to copy in pieces shared among the threads: long rows cut into pieces, short rows
    // taken many to a piece.
    c.push_back({"concat in pieces", {{"x", {{3, 5, 12000}, ramp(180000, 1, 0.1f)}}, {"y", {{3, 3, 12000}, ramp(108000, 1, 0.7f)}},
                                      {"s", {{400, 300, 2}, ramp(240000, 1, 0.3f)}}, {"t", {{400, 300, 1}, ramp(120000, 1, 0.9f)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     return std::vector<V>{
                         b.op("concat", "long", {{"values", MILModelBuilder::list({in[0], in[1]})}, {"axis", b.i(1)}, {"interleave", b.b(false)}}, "fp32", {3, 8, 12000}),
                         b.op("concat", "short", {{"values", MILModelBuilder::list({in[2], in[3]})}, {"axis", b.i(2)}, {"interleave", b.b(false)}}, "fp32", {400, 300, 3})};
                 },
                 [](const std::vector<T>& in) {
                     T joined{{3, 8, 12000}, {}}, narrow{{400, 300, 3}, {}};
                     each(joined.shape, [&](const Shape& i) {
                         // Positions 0 to 4 of axis 1 come from x, and positions 5 to 7 from y at
                         // i[1]-5.
                         joined.v.push_back(i[1] < 5 ? in[0].v[static_cast<std::size_t>(flat({3, 5, 12000}, i))]
                                                     : in[1].v[static_cast<std::size_t>(flat({3, 3, 12000}, {i[0], i[1] - 5, i[2]}))]);
                     });
                     each(narrow.shape, [&](const Shape& i) {
                         // Columns 0 and 1 of the last axis come from s, and column 2 from t's
                         // only column.
                         narrow.v.push_back(i[2] < 2 ? in[2].v[static_cast<std::size_t>(flat({400, 300, 2}, i))]
                                                     : in[3].v[static_cast<std::size_t>(flat({400, 300, 1}, {i[0], i[1], 0}))]);
                     });
                     return std::vector<T>{joined, narrow};
                 }});
    c.push_back({"slice_by_index", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // Axis 0 takes 0 and 1. Axis 1 starts at -1, which is 2, and steps -1; its
                     // end is masked, so it runs back to 0 and takes 2, 1, 0. Axis 2 takes 1 and 3
                     // with stride 2. The result is {2,3,2}.
                     auto s = b.op("slice_by_index", "s", {{"x", in[0]}, {"begin", b.ints({0, -1, 1})}, {"end", b.ints({2, 0, 4})}, {"stride", b.ints({1, -1, 2})},
                                                          {"begin_mask", b.bools({false, false, false})}, {"end_mask", b.bools({false, true, false})},
                                                          {"squeeze_mask", b.bools({false, false, false})}}, "fp32", {2, 3, 2});
                     // Taking row 1 of axis 0 and squeezing that axis leaves {3,4}: the second
                     // half of x.
                     auto q = b.op("slice_by_index", "q", {{"x", in[0]}, {"begin", b.ints({1, 0, 0})}, {"end", b.ints({2, 3, 4})},
                                                          {"squeeze_mask", b.bools({true, false, false})}}, "fp32", {3, 4});
                     return std::vector<V>{s, q};
                 },
                 [](const std::vector<T>& in) {
                     T s{{2, 3, 2}, {}}, q{{3, 4}, {}};
                     // Output (i0,i1,i2) reads x at (i0, 2-i1, 1+2*i2), matching the reversed
                     // middle axis and the stride-2 last axis.
                     each(s.shape, [&](const Shape& i) { s.v.push_back(in[0].v[static_cast<std::size_t>(flat({2, 3, 4}, {i[0], 2 - i[1], 1 + 2 * i[2]}))]); });
                     // The second half of the {2,3,4} input starts at element 12.
                     q.v.assign(in[0].v.begin() + 12, in[0].v.end());
                     return std::vector<T>{s, q};
                 }});
    c.push_back({"slice_by_size", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) { return std::vector<V>{b.op("slice_by_size", "y", {{"x", in[0]}, {"begin", b.ints({1, 1, 0})}, {"size", b.ints({1, -1, 2})}}, "fp32", {1, 2, 2})}; },
                 [](const std::vector<T>& in) {
                     T o{{1, 2, 2}, {}};
                     each(o.shape, [&](const Shape& i) { o.v.push_back(in[0].v[static_cast<std::size_t>(flat({2, 3, 4}, {1, 1 + i[1], i[2]}))]); });
                     return std::vector<T>{o};
                 }});
    for (std::string mode : {"constant", "reflect", "replicate"}) {
        // pad {2,1} applies to the last axis only: two before and one after, so width 4 becomes 7.
        // constant_val 9 only matters in constant mode.
        c.push_back({"pad " + mode, {{"x", {{2, 4}, ramp(8)}}},
                     [mode](MILModelBuilder& b, const std::vector<V>& in) { return std::vector<V>{b.op("pad", "y", {{"x", in[0]}, {"pad", b.ints({2, 1})}, {"mode", b.s(mode)}, {"constant_val", b.f(9)}}, "fp32", {2, 7})}; },
                     [mode](const std::vector<T>& in) {
                         T o{{2, 7}, {}};
                         each(o.shape, [&](const Shape& i) {
                             // s is the source column. Columns 0 and 1 of the output fall before
                             // the data, and column 6 falls after it.
                             std::int64_t s = i[1] - 2;
                             if (s < 0 || s >= 4) {
                                 if (mode == "constant") { o.v.push_back(9); return; }
                                 // Reflect mirrors without repeating the edge: s -1 reads 1, s -2
                                 // reads 2, and s 4 reads 6-4 = 2. Replicate clamps to column 0 or
                                 // 3.
                                 s = mode == "reflect" ? (s < 0 ? -s : 6 - s) : (s < 0 ? 0 : 3);
                             }
                             o.v.push_back(in[0].v[static_cast<std::size_t>(i[0] * 4 + s)]);
                         });
                         return std::vector<T>{o};
                     }});
    }
    c.push_back({"tile", {{"x", {{2, 3}, ramp(6)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) { return std::vector<V>{b.op("tile", "y", {{"x", in[0]}, {"reps", b.ints({2, 2})}}, "fp32", {4, 6})}; },
                 [](const std::vector<T>& in) {
                     T o{{4, 6}, {}};
                     // Each output position reads the source at its row mod 2 and its column mod
                     // 3.
                     each(o.shape, [&](const Shape& i) { o.v.push_back(in[0].v[static_cast<std::size_t>((i[0] % 2) * 3 + i[1] % 3)]); });
                     return std::vector<T>{o};
                 }});
    c.push_back({"gather", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // The index -1 counts from the end of axis 1, so with size 3 it means 2. The
                     // reference table writes it that way.
                     auto idx = b.constant("idx", "int32", {2, 2}, {2, 0, -1, 1});
                     // The output shape is x's axes before the gather axis, then the {2,2} index
                     // shape, then the axes after it: {2,2,2,4}.
                     return std::vector<V>{b.op("gather", "y", {{"x", in[0]}, {"indices", idx}, {"axis", b.i(1)}}, "fp32", {2, 2, 2, 4})};
                 },
                 [](const std::vector<T>& in) {
                     const int idx[] = {2, 0, 2, 1};
                     T o{{2, 2, 2, 4}, {}};
                     each(o.shape, [&](const Shape& i) { o.v.push_back(in[0].v[static_cast<std::size_t>(flat({2, 3, 4}, {i[0], idx[i[1] * 2 + i[2]], i[3]}))]); });
                     return std::vector<T>{o};
                 }});
    c.push_back({"gather_along_axis", {{"x", {{2, 3}, ramp(6)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     auto idx = b.constant("idx", "int32", {2, 2}, {2, 0, 1, 1});
                     return std::vector<V>{b.op("gather_along_axis", "y", {{"x", in[0]}, {"indices", idx}, {"axis", b.i(1)}}, "fp32", {2, 2})};
                 },
                 [](const std::vector<T>& in) { return std::vector<T>{{{2, 2}, {in[0].v[2], in[0].v[0], in[0].v[4], in[0].v[4]}}}; }});
    c.push_back({"fill+range_1d+shape", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     auto s = b.op("shape", "s", {{"x", in[0]}}, "int32", {3});
                     auto f = b.op("fill", "f", {{"shape", s}, {"value", b.f(1.5f)}}, "fp32", {2, 3, 4});
                     // The range stops before end: from 1 by 0.5 it gives 1, 1.5 and 2, since 2.5
                     // passes 2.1. That is three values.
                     auto r = b.op("range_1d", "r", {{"start", b.f(1)}, {"end", b.f(2.1f)}, {"step", b.f(0.5f)}}, "fp32", {3});
                     return std::vector<V>{s, f, r};
                 },
                 [](const std::vector<T>&) { return std::vector<T>{{{3}, {2, 3, 4}}, {{2, 3, 4}, Vec(24, 1.5f)}, {{3}, {1, 1.5f, 2}}}; }});

    // Reductions and normalisation.
    c.push_back({"reductions", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     // Each reduction shows a different form. reduce_sum with axes and keep_dims
                     // gives {1,3,1}. reduce_mean on -1 drops that axis, giving {2,3}. reduce_max
                     // with no axes reduces everything to rank 0. reduce_argmax gives int32
                     // indices along axis 1.
                     return std::vector<V>{
                         b.op("reduce_sum", "s", {{"x", in[0]}, {"axes", b.ints({0, 2})}, {"keep_dims", b.b(true)}}, "fp32", {1, 3, 1}),
                         b.op("reduce_mean", "m", {{"x", in[0]}, {"axes", b.ints({-1})}}, "fp32", {2, 3}),
                         b.op("reduce_max", "mx", {{"x", in[0]}}, "fp32", {}),
                         b.op("reduce_argmax", "am", {{"x", in[0]}, {"axis", b.i(1)}}, "int32", {2, 4}),
                         b.op("reduce_l2_norm", "l2", {{"x", in[0]}, {"axes", b.ints({1})}}, "fp32", {2, 4}),
                         b.op("reduce_log_sum_exp", "lse", {{"x", in[0]}, {"axes", b.ints({2})}}, "fp32", {2, 3})};
                 },
                 [](const std::vector<T>& in) {
                     const Vec& v = in[0].v;
                     auto at = [&](std::int64_t a, std::int64_t b2, std::int64_t c2) { return v[static_cast<std::size_t>(flat({2, 3, 4}, {a, b2, c2}))]; };
                     // The maximum starts at -1e9, so it assumes every input value is above that.
                     T s{{1, 3, 1}, {}}, m{{2, 3}, {}}, mx{{}, {-1e9f}}, am{{2, 4}, {}}, l2{{2, 4}, {}}, lse{{2, 3}, {}};
                     for (int j = 0; j < 3; ++j) {
                         double acc = 0;
                         for (int a = 0; a < 2; ++a)
                             for (int k = 0; k < 4; ++k) acc += at(a, j, k);
                         s.v.push_back(static_cast<float>(acc));
                     }
                     for (int a = 0; a < 2; ++a)
                         for (int j = 0; j < 3; ++j) {
                             double acc = 0, e = 0;
                             // log-sum-exp is taken directly as the log of the summed
                             // exponentials, with no shift by the row maximum.
                             for (int k = 0; k < 4; ++k) acc += at(a, j, k), e += std::exp(at(a, j, k));
                             m.v.push_back(static_cast<float>(acc / 4));
                             lse.v.push_back(static_cast<float>(std::log(e)));
                         }
                     for (float x : v) mx.v[0] = std::max(mx.v[0], x);
                     for (int a = 0; a < 2; ++a)
                         for (int k = 0; k < 4; ++k) {
                             int best = 0;
                             double sq = 0;
                             for (int j = 0; j < 3; ++j) {
                                 // A strict comparison keeps the first index on a tie, so argmax
                                 // reports the lowest equal position.
                                 if (at(a, j, k) > at(a, best, k)) best = j;
                                 sq += at(a, j, k) * at(a, j, k);
                             }
                             am.v.push_back(static_cast<float>(best));
                             l2.v.push_back(static_cast<float>(std::sqrt(sq)));
                         }
                     return std::vector<T>{s, m, mx, am, l2, lse};
                 }});
    c.push_back({"softmax axis 1", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) { return std::vector<V>{b.op("softmax", "y", {{"x", in[0]}, {"axis", b.i(1)}}, "fp32", {2, 3, 4})}; },
                 [](const std::vector<T>& in) {
                     // The output is presized because results are written by flat index, column by
                     // column across axis 1, not appended.
                     T o{{2, 3, 4}, Vec(24)};
                     for (int a = 0; a < 2; ++a)
                         for (int k = 0; k < 4; ++k) {
                             double sum = 0;
                             for (int j = 0; j < 3; ++j) sum += std::exp(in[0].v[static_cast<std::size_t>(flat({2, 3, 4}, {a, j, k}))]);
                             for (int j = 0; j < 3; ++j) {
                                 const auto i = static_cast<std::size_t>(flat({2, 3, 4}, {a, j, k}));
                                 o.v[i] = static_cast<float>(std::exp(in[0].v[i]) / sum);
                             }
                         }
                     return std::vector<T>{o};
                 }});
    c.push_back({"layer_norm", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     auto g = b.constant("g", "fp32", {3, 4}, ramp(12, 1, 5));
                     // The norm runs over the last two axes, with a {3,4} gamma and no beta. The
                     // reference takes epsilon 1e-3 from this call.
                     return std::vector<V>{b.op("layer_norm", "y", {{"x", in[0]}, {"axes", b.ints({1, 2})}, {"gamma", g}, {"epsilon", b.f(1e-3f)}}, "fp32", {2, 3, 4})};
                 },
                 [](const std::vector<T>& in) {
                     const Vec g = ramp(12, 1, 5);
                     T o{{2, 3, 4}, {}};
                     for (int a = 0; a < 2; ++a) {
                         double mean = 0, var = 0;
                         // For each batch entry, axes 1 and 2 are the twelve contiguous values at
                         // a*12. The variance divides by 12, not 11.
                         for (int k = 0; k < 12; ++k) mean += in[0].v[a * 12 + k] / 12.0;
                         for (int k = 0; k < 12; ++k) var += std::pow(in[0].v[a * 12 + k] - mean, 2) / 12.0;
                         // gamma's {3,4} values line up with the twelve flattened positions, so
                         // g[k] scales position k.
                         for (int k = 0; k < 12; ++k) o.v.push_back(static_cast<float>((in[0].v[a * 12 + k] - mean) / std::sqrt(var + 1e-3) * g[k]));
                     }
                     return std::vector<T>{o};
                 },
                 1e-4f});

    // Over the last axis with a shift alone, and over a middle axis (its rows strided: not the last axes' rows).
    c.push_back({"layer_norm over one axis", {{"x", x234}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     auto be = b.constant("be", "fp32", {4}, ramp(4, 0.5f, -1));
                     auto g = b.constant("g", "fp32", {3}, ramp(3, 2, 1));
                     // last normalises each row of four with beta only, so its scale is 1. middle
                     // normalises along axis 1 with gamma only, so its shift is 0. Neither call
                     // passes epsilon, and the reference uses 1e-5 for both.
                     return std::vector<V>{b.op("layer_norm", "last", {{"x", in[0]}, {"axes", b.ints({-1})}, {"beta", be}}, "fp32", {2, 3, 4}),
                                           b.op("layer_norm", "middle", {{"x", in[0]}, {"axes", b.ints({1})}, {"gamma", g}}, "fp32", {2, 3, 4})};
                 },
                 [](const std::vector<T>& in) {
                     const Vec be = ramp(4, 0.5f, -1), g = ramp(3, 2, 1);
                     T last{{2, 3, 4}, Vec(24)}, middle{{2, 3, 4}, Vec(24)};
                     // Each row of the values x holds at `at(i)`, i < n, normalised into `out` (times scale(i), plus shift(i)).
                     const auto norm = [&](int n, auto at, auto scale, auto shift, Vec& out) {
                         double mean = 0, var = 0;
                         // at maps a row position to a flat index. For the middle axis the
                         // positions are 4 apart, so one row is a strided column of the {2,3,4}
                         // values.
                         for (int i = 0; i < n; ++i) mean += in[0].v[at(i)] / static_cast<double>(n);
                         for (int i = 0; i < n; ++i) var += std::pow(in[0].v[at(i)] - mean, 2) / n;
                         for (int i = 0; i < n; ++i)
                             out[at(i)] = static_cast<float>((in[0].v[at(i)] - mean) / std::sqrt(var + 1e-5) * scale(i) + shift(i));
                     };
                     for (int a = 0; a < 2; ++a)
                         for (int j = 0; j < 3; ++j)
                             norm(4, [&](int k) { return static_cast<std::size_t>(flat({2, 3, 4}, {a, j, k})); }, [](int) { return 1.0; },
                                  [&](int k) { return be[static_cast<std::size_t>(k)]; }, last.v);
                     for (int a = 0; a < 2; ++a)
                         for (int k = 0; k < 4; ++k)
                             norm(3, [&](int j) { return static_cast<std::size_t>(flat({2, 3, 4}, {a, j, k})); },
                                  [&](int j) { return g[static_cast<std::size_t>(j)]; }, [](int) { return 0.0; }, middle.v);
                     return std::vector<T>{last, middle};
                 },
                 1e-4f});
    // Values stacked along a new axis, and joined taking one slice of each in turn.
    c.push_back({"stack and interleaved concat", {{"x", {{2, 3}, ramp(6, 1, 0.5f)}}, {"y", {{2, 3}, ramp(6, -1, 0.25f)}}, {"z", {{2, 3}, ramp(6, 3, 1)}}},
                 [](MILModelBuilder& b, const std::vector<V>& in) {
                     const auto values = MILModelBuilder::list({in[0], in[1], in[2]});
                     return std::vector<V>{b.op("stack", "stacked", {{"values", values}, {"axis", b.i(1)}}, "fp32", {2, 3, 3}),
                                           b.op("concat", "interleaved", {{"values", values}, {"axis", b.i(1)}, {"interleave", b.b(true)}}, "fp32", {2, 9})};
                 },
                 [](const std::vector<T>& in) {
                     T stacked{{2, 3, 3}, {}}, interleaved{{2, 9}, {}};
                     // Stacking on new axis 1 gives {2,3,3}. Element (i0,i1,i2) is input i1 at row
                     // i0, column i2.
                     each(stacked.shape, [&](const Shape& i) { stacked.v.push_back(in[static_cast<std::size_t>(i[1])].v[static_cast<std::size_t>(i[0] * 3 + i[2])]); });
                     each(interleaved.shape, [&](const Shape& i) {
                         // Interleaved concat on axis 1 cycles through the inputs: column i1 is
                         // input i1%3 at column i1/3. Each row reads x0, y0, z0, x1 and so on.
                         interleaved.v.push_back(in[static_cast<std::size_t>(i[1] % 3)].v[static_cast<std::size_t>(i[0] * 3 + i[1] / 3)]);
                     });
                     return std::vector<T>{stacked, interleaved};
                 }});
    // Convolutions: 1-D and 2-D, groups, dilation, every pad type. With one group the constant kernel is
    // prepared at load (its compressed forms kept) and the windows multiplied by it; with several groups, or a
    // form it does not take (int8 scaled per input channel), the kernel stays a dense constant.
    struct Cv {
        std::string name;
        Shape x, w;
        std::int64_t groups, stride, dil;
        std::string padType;
        std::vector<std::int64_t> pad; // before/after per spatial dim (custom)
        std::string form = "fp32";     // fp32, fp16, int8 (per output channel), int8 per input channel, lut4
        bool relu = false;             // followed by a relu
    };
    // Each entry gives: name, input shape, weight shape [Co, Cg, taps...], groups, stride,
    // dilation, pad type, custom pads, and optionally the weight form and a following relu. Stride
    // and dilation are the same on every spatial axis.
    for (const Cv& cv : {Cv{"conv1d valid", {1, 4, 9}, {6, 4, 3}, 1, 1, 1, "valid", {}},
                         Cv{"conv1d same stride 2", {2, 4, 9}, {4, 2, 4}, 2, 2, 1, "same", {}},
                         Cv{"conv1d same_lower dil 2", {1, 2, 8}, {2, 2, 2}, 1, 1, 2, "same_lower", {}},
                         Cv{"conv1d custom", {1, 3, 7}, {2, 3, 3}, 1, 1, 1, "custom", {2, 1}},
                         Cv{"conv1d depthwise", {1, 3, 10}, {3, 1, 5}, 3, 1, 1, "same", {}},
                         Cv{"conv1d depthwise stride 2 dil 2, padded apart", {2, 21, 12}, {21, 1, 3}, 21, 2, 2, "custom", {4, 1}},
                         Cv{"conv1d pointwise", {2, 3, 5}, {4, 3, 1}, 1, 1, 1, "valid", {}},
                         Cv{"conv2d stride 2", {1, 4, 7, 6}, {4, 2, 3, 3}, 2, 2, 1, "same", {}},
                         // Depthwise rows of more than one vector, the last one part full.
                         Cv{"conv2d depthwise stride 2", {2, 3, 9, 37}, {3, 1, 3, 3}, 3, 2, 1, "custom", {1, 1, 1, 0}},
                         Cv{"conv2d depthwise", {1, 2, 5, 20}, {2, 1, 2, 3}, 2, 1, 1, "same", {}},
                         // Over time, more channels than one tile of the transposes and a part one: 37 x 15 -> 37 x 7.
                         Cv{"conv1d depthwise 37 channels, kernel 9", {2, 37, 15}, {37, 1, 9}, 37, 1, 1, "valid", {}},
                         Cv{"conv2d custom dil", {1, 2, 6, 6}, {3, 2, 2, 3}, 1, 1, 2, "custom", {1, 0, 0, 2}},
                         Cv{"conv1d stride 3 dil 2", {2, 5, 16}, {3, 5, 3}, 1, 3, 2, "same", {}},
                         Cv{"conv2d stride 2 + relu", {2, 3, 7, 6}, {5, 3, 3, 3}, 1, 2, 1, "same", {}, "fp32", true},
                         Cv{"conv2d same_lower dil 2 pointwise stride", {1, 3, 7, 7}, {4, 3, 1, 1}, 1, 2, 2, "same_lower", {}},
                         Cv{"conv1d fp16", {1, 4, 9}, {6, 4, 3}, 1, 1, 1, "same", {}, "fp16"},
                         Cv{"conv2d int8", {2, 3, 6, 5}, {4, 3, 2, 3}, 1, 1, 1, "custom", {1, 0, 2, 1}, "int8"},
                         Cv{"conv1d 4-bit lut + relu", {1, 4, 9}, {6, 4, 3}, 1, 2, 1, "valid", {}, "lut4", true},
                         Cv{"conv1d int8 per input channel", {1, 4, 9}, {6, 4, 3}, 1, 1, 1, "same", {}, "int8 per input channel"},
                         // Many rows (the tile kernels), in more than one block of windows, one crossing batch entries.
                         Cv{"conv1d long", {3, 64, 2500}, {20, 64, 5}, 1, 1, 1, "same", {}},
                         // Few input channels and long taps (frames read where they lie, blocks of 4 frames and up to
                         // 6 output channels): part blocks of frames and of taps.
                         Cv{"conv1d long taps", {2, 1, 700}, {6, 1, 100}, 1, 27, 1, "valid", {}},
                         // Padding at both ends next to frames inside, a stride longer than the taps.
                         Cv{"conv1d long taps padded", {1, 1, 720}, {5, 1, 70}, 1, 83, 1, "custom", {40, 75}},
                         // A prepared fp16 weight of two input channels: read packed by the windows path.
                         Cv{"conv1d long taps fp16, two channels", {1, 2, 720}, {5, 2, 70}, 1, 83, 1, "custom", {40, 75}, "fp16"},
                         // Dilated taps longer than the input, two groups of 7 output channels (blocks of 4 and 3).
                         Cv{"conv1d long taps dil 2 groups 2", {1, 4, 50}, {14, 2, 64}, 2, 3, 2, "same", {}},
                         Cv{"conv1d long taps one frame + relu", {3, 1, 64}, {8, 1, 64}, 1, 1, 1, "valid", {}, "fp32", true}}) {
        // Rank 3 inputs are 1-D convolutions; rank 4 are 2-D.
        const bool oneD = cv.x.size() == 3;
        const T x{cv.x, ramp(T{cv.x, {}}.n())};
        // positions is the number of taps per input and output channel pair: kW in 1-D, kH*kW in
        // 2-D.
        const std::int64_t Co = cv.w[0], Cg = cv.w[1], count = T{cv.w, {}}.n(), positions = count / (Co * Cg);
        T w{cv.w, ramp(count, 0.7f, 2)}; // the values the model's weight holds
        Vec codes, scale, zero, table;
        if (cv.form == "fp16") {
            // For fp16, the reference uses the weights as rounded to half precision, so it
            // computes with exactly what the model stores.
            for (auto& v : w.v) v = roundToHalf(v);
        } else if (cv.form == "int8" || cv.form == "int8 per input channel") {
            // Per-output-channel scales have one entry per Co on axis 0. Per-input-channel scales
            // have one entry per Cg on axis 1.
            const std::int64_t per = cv.form == "int8" ? Co : Cg;
            scale = ramp(per, 0.004f, 0.01f);
            // Zero points cycle through -1, 0 and 1.
            for (std::int64_t i = 0; i < per; ++i) zero.push_back(static_cast<float>(i % 3 - 1));
            for (std::int64_t i = 0; i < count; ++i) {
                // The codes stay within -127 to 127, so they fit int8. For example, i 0 gives
                // -127, and i 5 gives (185+1)%255-127 = 59.
                codes.push_back(static_cast<float>((i * 37 + i / 5) % 255 - 127));
                // Finds the channel of weight element i in [Co, Cg, taps] order: i/(Cg*positions)
                // is the output channel, and i/positions%Cg is the input channel.
                const auto at = static_cast<std::size_t>(cv.form == "int8" ? i / (Cg * positions) : i / positions % Cg);
                // The reference weight is the dequantised value, scale*(code-zero), so it matches
                // what the model expands the codes to.
                w.v[static_cast<std::size_t>(i)] = scale[at] * (codes.back() - zero[at]);
            }
        } else if (cv.form == "lut4") {
            table = ramp(16, 0.6f, 0.3f);
            for (std::int64_t i = 0; i < count; ++i) {
                // Each code is a table index from 0 to 15, and the reference weight is the table
                // entry it selects.
                codes.push_back(static_cast<float>((i * 5 + i / 7) % 16));
                w.v[static_cast<std::size_t>(i)] = table[static_cast<std::size_t>(codes.back())];
            }
        }
        const Vec bias = ramp(cv.w[0], 0.3f, 4);
        const int sp = oneD ? 1 : 2;
        std::vector<std::int64_t> pads(2 * sp, 0);
        // Works out padding for each spatial axis. Custom cases copy their own before/after list,
        // and valid cases keep zeros.
        for (int d = 0; d < sp; ++d) {
            const std::int64_t in = cv.x[2 + d], k = cv.w[2 + d];
            if (cv.padType == "custom") {
                pads = cv.pad;
            } else if (cv.padType != "valid") {
                // same pads so the output has ceil(in/stride) frames. For in 9, kernel 4, stride
                // 2: out 5, total (5-1)*2+4-9 = 3, split 1 before and 2 after. same_lower puts the
                // odd extra pad before, so the split becomes 2 and 1.
                const std::int64_t keff = (k - 1) * cv.dil + 1, out = (in + cv.stride - 1) / cv.stride;
                const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * cv.stride + keff - in);
                pads[2 * d] = cv.padType == "same_lower" ? (total + 1) / 2 : total / 2;
                pads[2 * d + 1] = total - pads[2 * d];
            }
        }
        // A 1-D case runs as a height-1 2-D convolution with height stride and dilation 1 and no
        // height padding.
        const std::int64_t sH = oneD ? 1 : cv.stride, dH = oneD ? 1 : cv.dil;
        // pads holds before/after pairs per spatial axis. In 2-D, entries 0 and 1 are top and
        // bottom and entries 2 and 3 are left and right; in 1-D, entries 0 and 1 are left and
        // right.
        T ref = convRef(x, w, bias, sH, cv.stride, dH, cv.dil, oneD ? 0 : pads[0], oneD ? 0 : pads[1], pads[2 * sp - 2], pads[2 * sp - 1], cv.groups, oneD);
        if (cv.relu)
            for (auto& v : ref.v) v = std::max(v, 0.0f);
        c.push_back({cv.name, {{"x", x}},
                     [cv, w, codes, scale, zero, table, bias, ref, sp](MILModelBuilder& b, const std::vector<V>& in) {
                         V W;
                         if (cv.form == "fp32" || cv.form == "fp16") {
                             W = b.constant("w", cv.form, w.shape, w.v);
                         } else if (cv.form == "lut4") {
                             // Two 4-bit codes share a byte: an even-index code goes in the low
                             // four bits and the next code in the high four. For example, codes 3
                             // and 5 give 3+5*16 = 83.
                             Vec packed(codes.size() / 2, 0);
                             for (std::size_t i = 0; i < codes.size(); ++i) packed[i / 2] += codes[i] * (i % 2 ? 16.0f : 1.0f);
                             auto idx = b.constant("idx", "uint8", {static_cast<std::int64_t>(packed.size())}, packed);
                             auto lut = b.constant("lut", "fp32", {16}, table, true);
                             Vec dims;
                             for (auto d : w.shape) dims.push_back(static_cast<float>(d));
                             auto shape = b.constant("shape", "uint32", {static_cast<std::int64_t>(dims.size())}, dims, true);
                             // The model expands the packed indices, through the table, into a
                             // dense fp32 weight of w's shape.
                             W = b.op("constexpr_lut_to_dense", "w", {{"indices", idx}, {"lut", lut}, {"shape", shape}}, "fp32", w.shape);
                         } else {
                             auto q = b.constant("q", "int8", w.shape, codes);
                             const auto per = static_cast<std::int64_t>(scale.size());
                             auto s = b.constant("s", "fp32", {per}, scale, true);
                             auto z = b.constant("z", "int8", {per}, zero, true);
                             // Axis 0 scales each output channel and axis 1 each input channel,
                             // matching how the reference weights were dequantised.
                             W = b.op("constexpr_affine_dequantize", "w",
                                      {{"quantized_data", q}, {"scale", s}, {"zero_point", z}, {"axis", b.i(cv.form == "int8" ? 0 : 1)}}, "fp32",
                                      w.shape);
                         }
                         auto B = b.constant("b", "fp32", {cv.w[0]}, bias);
                         MILModelBuilder::Args args{{"x", in[0]}, {"weight", W}, {"bias", B}, {"groups", b.i(cv.groups)},
                                                    {"strides", b.ints(std::vector<std::int64_t>(static_cast<std::size_t>(sp), cv.stride))},
                                                    {"dilations", b.ints(std::vector<std::int64_t>(static_cast<std::size_t>(sp), cv.dil))},
                                                    {"pad_type", b.s(cv.padType)}};
                         // Explicit pads are sent only with pad_type custom.
                         if (cv.padType == "custom") args.push_back({"pad", b.ints(cv.pad)});
                         // When a relu follows, the conv output is named c so that the model's
                         // final output is still called y.
                         V y = b.op("conv", cv.relu ? "c" : "y", args, "fp32", ref.shape);
                         if (cv.relu) y = b.op("relu", "y", {{"x", y}}, "fp32", ref.shape);
                         return std::vector<V>{y};
                     },
                     [ref](const std::vector<T>&) { return std::vector<T>{ref}; },
                     1e-4f});
    }
    (void)same;
    return c;
}

} // namespace

TEST(MILOps, MatchReferenceLoops) {
    // Runs every case as its own model in the program10 dialect and compares each output with its
    // reference.
    expectCasesMatchReference(cases(), MILModelBuilder::Dialect::program10, 1e-5f);
}

TEST(MILOps, RuntimeErrorsNameTheOp) {
    foundation::ScopedTemporaryDirectory dir;
    // A one-op model is built by hand here: gather of a runtime index tensor on axis 0 of a {2,3}
    // x.
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {2, 3});
    auto idx = b.input("i", "int32", {1});
    b.output(b.op("gather", "y", {{"x", x}, {"indices", idx}, {"axis", b.i(0)}}, "fp32", {1, 3}));
    // The compiled model is written inside the scoped temporary directory and loaded from there.
    auto model = MLModel::load(b.write(dir.path() / "g.mlmodelc"));
    try {
        // The index 5 is outside axis 0, which has size 2, so prediction has to fail. The x
        // array's contents do not matter.
        model->prediction(MLDictionaryFeatureProvider({{"x", MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32)},
                                                       {"i", makeArray({1}, MLMultiArrayDataType::int32, Vec{5})}}));
        // Reaching this line means prediction returned normally, which fails the test.
        FAIL();
    } catch (const MLModelError& e) {
        // The error must be a prediction failure. Its context must name the gather op and a
        // positive line, and its message must say the index was out of range.
        EXPECT_EQ(e.kind(), MLModelError::Kind::predictionFailed);
        EXPECT_EQ(e.context().op, "gather");
        EXPECT_GT(e.context().line, 0);
        EXPECT_NE(std::string(e.what()).find("out of range"), std::string::npos) << e.what();
    }
}
