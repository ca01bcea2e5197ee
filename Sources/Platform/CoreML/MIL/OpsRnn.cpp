// rnn over [seq, batch, features]: h' = act(W_ih x + W_hh h + b), forward or reverse (y written at the original
// time index). The input projections of all steps are one sgemm, each step one small sgemm. Outputs: y ([seq, batch,
// H] with output_sequence, else the last step [1, batch, H]) and the final h.
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/OpHelpers.hpp"

#include <cmath>
#include <cstring>

namespace coreml::mil {

namespace {

// Holds one activation function: alpha and beta are read only by linear, hardSigmoid and
// scaledTanh, so the other kinds keep the defaults unused; hardSigmoid with 0.2 and 0.5 maps v = 1
// to 0.7 and v = 3 to min(1, 1.1) = 1.
struct Activation {
    enum class Kind { sigmoid, tanh, relu, linear, hardSigmoid, scaledTanh };
    Kind kind = Kind::sigmoid;
    float alpha = 1, beta = 0;
    float operator()(float v) const {
        switch (kind) {
        case Kind::sigmoid: return 1.0f / (1.0f + std::exp(-v));
        case Kind::tanh: return std::tanh(v);
        case Kind::relu: return v > 0 ? v : 0;
        case Kind::linear: return alpha * v + beta;
        case Kind::hardSigmoid: return std::min(1.0f, std::max(0.0f, alpha * v + beta));
        case Kind::scaledTanh: return alpha * std::tanh(beta * v);
        }
        return v;
    }
};

// Reads the string parameter, falling back to `def`, and sets the kind plus the fixed alpha and
// beta for that name; any other name goes to ctx.unsupported.
Activation activation(const OpContext& ctx, const char* param, const char* def) {
    const std::string name = ctx.stringParam(param, def);
    Activation a;
    if (name == "sigmoid") a.kind = Activation::Kind::sigmoid;
    else if (name == "tanh") a.kind = Activation::Kind::tanh;
    else if (name == "relu") a.kind = Activation::Kind::relu;
    else if (name == "linear") a = {Activation::Kind::linear, 1, 0};
    else if (name == "hard_sigmoid") a = {Activation::Kind::hardSigmoid, 0.2f, 0.5f};
    else if (name == "scaled_tanh") a = {Activation::Kind::scaledTanh, 1, 1};
    else ctx.unsupported(std::string(param) + " " + name);
    return a;
}


struct Sequence {
    Tensor x; // [S, B, I] as floats
    std::int64_t S = 0, B = 0, I = 0;
};

// x is converted to floats once here, so every later sgemm reads fp32 whatever the input's dtype.
Sequence sequenceInput(const OpContext& ctx) {
    Sequence s{asFloat(ctx.in("x"))};
    if (s.x.rank() != 3) ctx.fail("x must be [seq, batch, features], got " + shapeString(s.x.shape));
    s.S = s.x.shape[0];
    s.B = s.x.shape[1];
    s.I = s.x.shape[2];
    return s;
}


// Only the element count is compared: any shape holding rows * cols values passes and is then read
// as a row-major [rows, cols] matrix.
Tensor weight(const OpContext& ctx, const char* name, std::int64_t rows, std::int64_t cols) {
    Tensor w = asFloat(ctx.in(name));
    if (w.count() != rows * cols)
        ctx.fail(std::string(name) + " has shape " + shapeString(w.shape) + ", expected [" + std::to_string(rows) + ", " +
                 std::to_string(cols) + "]");
    return w;
}

// Empty when the input is absent, which callers take as "none"; a present input must hold exactly
// n values after conversion to float.
std::vector<float> optionalVector(const OpContext& ctx, const char* name, std::int64_t n) {
    std::vector<float> v;
    if (const Tensor* t = ctx.opt(name)) {
        const Tensor f = asFloat(*t);
        if (f.count() != n) ctx.fail(std::string(name) + " must hold " + std::to_string(n) + " values");
        v.assign(f.f(), f.f() + n);
    }
    return v;
}

std::vector<float> initialState(const OpContext& ctx, const char* name, std::int64_t count) {
    auto v = optionalVector(ctx, name, count);
    // A missing initial state starts from zeros, so the first step adds nothing from W_hh.
    if (v.empty()) v.assign(static_cast<std::size_t>(count), 0.0f);
    return v;
}

// x is [S, B, I] row-major, so it reads as S * B rows of I; the sgemm flags transpose w ([G, I])
// to give p = x w^T as [S * B, G], beta 0 overwriting p. The bias is then added to every row, so S
// = 2 and B = 3 give 6 rows each taking the same G biases.
std::vector<float> projectInputs(const Sequence& s, const Tensor& w, std::int64_t G, const std::vector<float>& bias) {
    std::vector<float> p(static_cast<std::size_t>(s.S * s.B * G));
    sgemm(false, true, s.S * s.B, G, s.I, s.x.f(), s.I, w.f(), s.I, 0.0f, p.data(), G);
    if (!bias.empty())
        for (std::int64_t r = 0; r < s.S * s.B; ++r)
            for (std::int64_t g = 0; g < G; ++g) p[static_cast<std::size_t>(r * G + g)] += bias[static_cast<std::size_t>(g)];
    return p;
}

// Returns the number of directions; reverse becomes true only for "reverse", and "bidirectional"
// yields 2 only when the caller allows it.
int directions(const OpContext& ctx, bool allowBidirectional, bool& reverse) {
    const std::string dir = ctx.stringParam("direction", "forward");
    reverse = dir == "reverse";
    if (dir == "forward" || dir == "reverse") return 1;
    if (dir == "bidirectional" && allowBidirectional) return 2;
    ctx.unsupported("direction " + dir);
}

// Output 0 is all of y as [S, B, DH] with output_sequence, otherwise states[0] as [1, B, DH],
// which is the state left after the last step; the states then fill outputs 1, 2, ... as [B, DH].
void setOutputs(OpContext& ctx, const std::vector<float>& y, std::int64_t S, std::int64_t B, std::int64_t DH,
                const std::vector<std::vector<float>*>& states) {
    const bool sequence = ctx.boolParam("output_sequence", false);
    Tensor out = Tensor::make(DType::fp32, {sequence ? S : 1, B, DH});
    if (sequence) std::copy(y.begin(), y.end(), out.f());
    else std::copy(states[0]->begin(), states[0]->end(), out.f());
    ctx.set(0, std::move(out));
    // Stops at the op's declared output count, so an op with just one output gets only y.
    for (std::size_t i = 0; i < states.size() && i + 1 < ctx.outputCount(); ++i) {
        Tensor t = Tensor::make(DType::fp32, {B, DH});
        std::copy(states[i]->begin(), states[i]->end(), t.f());
        ctx.set(i + 1, std::move(t));
    }
}

void rnnOp(OpContext& ctx) {
    const Sequence s = sequenceInput(ctx);
    bool reverse = false;
    directions(ctx, false, reverse);
    const Tensor& wih0 = ctx.in("weight_ih");
    if (wih0.rank() != 2) ctx.fail("weight_ih must be [H, input]");
    // H comes from weight_ih's first dimension, read only after its rank is checked.
    const std::int64_t H = wih0.shape[0], B = s.B, S = s.S;
    const Activation act = activation(ctx, "activation", "tanh");
    const Tensor wih = weight(ctx, "weight_ih", H, s.I);
    const Tensor whh = weight(ctx, "weight_hh", H, H);
    // All steps' input projections, bias included, come from one sgemm here instead of one per
    // step.
    const auto xp = projectInputs(s, wih, H, optionalVector(ctx, "bias", H));
    auto h = initialState(ctx, "initial_h", B * H);
    std::vector<float> y(static_cast<std::size_t>(S * B * H)), pre(static_cast<std::size_t>(B * H));
    for (std::int64_t step = 0; step < S; ++step) {
        // Reverse walks t = S - 1 down to 0 (S = 3: 2, 1, 0) and still writes y at t, so y stays
        // in input time order while the final h is the one for t = 0.
        const std::int64_t t = reverse ? S - 1 - step : step;
        // pre gets this step's B * H projected inputs (4 bytes each) as its own buffer, because
        // the next sgemm accumulates into it while still reading the previous h.
        std::memcpy(pre.data(), xp.data() + t * B * H, pre.size() * 4);
        // beta 1 adds h W_hh^T onto the projection: pre[b, j] += sum over k of h[b, k] * whh[j,
        // k].
        sgemm(false, true, B, H, H, h.data(), H, whh.f(), H, 1.0f, pre.data(), H);
        // h is overwritten only after the sgemm has finished reading the previous state.
        for (std::size_t k = 0; k < pre.size(); ++k) h[k] = act(pre[k]);
        std::copy(h.begin(), h.end(), y.begin() + t * B * H);
    }
    setOutputs(ctx, y, S, B, H, {&h});
}

} // namespace

void registerRnnOps(KernelTable& t) { t["rnn"] = rnnOp; }

} // namespace coreml::mil
