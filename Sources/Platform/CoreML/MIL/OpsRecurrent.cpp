// lstm and gru over x [seq, batch, input]. Stacked gate order: lstm i, f, o, z (cell); gru r, o (new), z.
// The input projection of all steps is one product; each step adds h·W_hhᵀ with another. An lstm whose weights
// were prepared at load (PackedWeight, in their stored form) runs both through weightProduct, whose few-row
// kernels read them as stored: a decoder's step is a single row.
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/OpHelpers.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"
#include "Platform/CoreML/MIL/StepMemo.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/Accelerate/VectorMath.hpp"

#include <cmath>
#include <cstring>
#include <optional>

namespace coreml::mil {

namespace {

using Act = float (*)(float);

float sigm(float v) { return 1.0f / (1.0f + std::exp(-v)); }
float tanhAct(float v) { return std::tanh(v); }
float reluAct(float v) { return v > 0 ? v : 0.0f; }
float linearAct(float v) { return v; }
float hardSigmoid(float v) { return std::min(1.0f, std::max(0.0f, 0.2f * v + 0.5f)); }

Act activation(OpContext& ctx, const char* name, const char* def) {
    const std::string a = ctx.stringParam(name, def);
    if (a == "sigmoid") return sigm;
    if (a == "tanh") return tanhAct;
    if (a == "relu") return reluAct;
    if (a == "linear") return linearAct;
    if (a == "hard_sigmoid") return hardSigmoid;
    ctx.unsupported(std::string(name) + " " + a);
}

} // namespace

// The lstm's settings, as read from its inputs.
struct LstmSettings {
    bool bidirectional = false, reverse = false, outputSequence = false;
    Act recurrentAct = sigm, cellAct = tanhAct, outAct = tanhAct;
    bool clipped = false;
    float clip = 0.0f;
    // Sigmoid gates, tanh cell and output, no clip.
    bool usualCell() const { return recurrentAct == sigm && cellAct == tanhAct && outAct == tanhAct && !clipped; }
};

namespace {

LstmSettings readSettings(OpContext& ctx) {
    LstmSettings s;
    const std::string direction = ctx.stringParam("direction", "forward");
    s.bidirectional = direction == "bidirectional";
    s.reverse = direction == "reverse";
    if (!s.bidirectional && !s.reverse && direction != "forward") ctx.unsupported("direction " + direction);
    s.outputSequence = ctx.boolParam("output_sequence", false);
    s.recurrentAct = activation(ctx, "recurrent_activation", "sigmoid");
    s.cellAct = activation(ctx, "cell_activation", "tanh");
    s.outAct = activation(ctx, "activation", "tanh");
    if (const Tensor* clipT = ctx.opt("clip")) {
        s.clipped = true;
        s.clip = static_cast<float>(clipT->number(0));
    }
    return s;
}

Tensor floatParam(OpContext& ctx, const char* name) {
    const Tensor* t = ctx.opt(name);
    return t ? asFloat(*t) : Tensor{};
}

// `t` when it holds floats, else its values as floats in `converted`: read in place, not copied, at every step.
const Tensor& asFloatIn(const Tensor& t, Tensor& converted) {
    if (t.isFloat()) return t;
    converted = convertTo(t, DType::fp32);
    return converted;
}

// Optional input `name` as floats (asFloatIn), or an empty tensor when absent.
const Tensor& floatParam(OpContext& ctx, const char* name, Tensor& converted) {
    static const Tensor none;
    const Tensor* t = ctx.opt(name);
    return t ? asFloatIn(*t, converted) : none;
}

struct Seq {
    std::int64_t S, B, I;
};

Seq sequenceOf(OpContext& ctx, const Tensor& x) {
    if (x.rank() != 3) ctx.fail("x must be [seq, batch, input]");
    return {x.shape[0], x.shape[1], x.shape[2]};
}

// x [S*B, I] · Wᵀ [I, G] -> [S*B, G] (+ bias).
std::vector<float> projectInputs(OpContext& ctx, const Tensor& x, const Tensor& w, const Tensor& bias, std::int64_t G) {
    const std::int64_t rows = x.shape[0] * x.shape[1], I = x.shape[2];
    if (w.count() != G * I) ctx.fail("input weight must be [" + std::to_string(G) + ", " + std::to_string(I) + "]");
    std::vector<float> out(static_cast<std::size_t>(rows * G), 0.0f);
    if (bias.data) {
        if (bias.count() != G) ctx.fail("bias must have " + std::to_string(G) + " values");
        for (std::int64_t r = 0; r < rows; ++r) std::memcpy(out.data() + r * G, bias.f(), static_cast<std::size_t>(G) * 4);
    }
    sgemm(false, true, rows, G, I, x.f(), I, w.f(), I, bias.data ? 1.0f : 0.0f, out.data(), G);
    return out;
}

// The usual cell (sigmoid gates, tanh cell and output, no peepholes or clip) over one row of gates [i, f, o, z]
// (4H values, the activations written over them) in vector code: cellOut = f · cellIn + i · z, hOut = o ·
// tanh(cellOut). cellOut may be cellIn.
void usualCellRow(float* g, std::int64_t H, const float* cellIn, float* cellOut, float* hOut) {
    vdsp::vsigmoid(g, g, static_cast<std::size_t>(3 * H));
    vdsp::vtanh(g + 3 * H, g + 3 * H, static_cast<std::size_t>(H));
    for (std::int64_t k = 0; k < H; ++k) cellOut[k] = g[H + k] * cellIn[k] + g[k] * g[3 * H + k];
    vdsp::vtanh(cellOut, hOut, static_cast<std::size_t>(H));
    for (std::int64_t k = 0; k < H; ++k) hOut[k] *= g[2 * H + k];
}

// One step of the usual cell over `rows` rows: each row's gates (G = 4H values: its input products plus its
// recurrent products, written into `gates`, which may be `inputs`) make its new cell and h from cellIn; h also
// goes to y. Rows H apart in the states and y.
void usualStepRows(const float* inputs, const float* recurrent, float* gates, std::int64_t rows, std::int64_t H,
                   const float* cellIn, float* cellOut, float* hOut, float* y) {
    const std::int64_t G = 4 * H;
    for (std::int64_t b = 0; b < rows; ++b) {
        float* g = gates + b * G;
        const float* x = inputs + b * G;
        const float* r = recurrent + b * G;
        for (std::int64_t k = 0; k < G; ++k) g[k] = x[k] + r[k];
        float* hb = hOut + b * H;
        usualCellRow(g, H, cellIn + b * H, cellOut + b * H, hb);
        std::memcpy(y + b * H, hb, static_cast<std::size_t>(H) * sizeof(float));
    }
}

struct RecurrentStep {
    const float* h;
    const PackedWeight& w;
    float* out;
};
// x [S*B, I] · Wᵀ -> [S*B, G] (+ bias) with a weight prepared at load. With `step` (a single step: S = 1), the
// step's recurrent product h · W_hhᵀ into step->out as well, both in one loop.
std::vector<float> projectInputs(OpContext& ctx, const Tensor& x, const PackedWeight& w, const Tensor& bias, std::int64_t G,
                                 const std::optional<RecurrentStep>& step = std::nullopt) {
    const std::int64_t rows = x.shape[0] * x.shape[1], I = x.shape[2];
    if (w.N != G || w.K != I) ctx.fail("input weight must be [" + std::to_string(G) + ", " + std::to_string(I) + "]");
    if (bias.data && bias.count() != G) ctx.fail("bias must have " + std::to_string(G) + " values");
    std::vector<float> out(static_cast<std::size_t>(rows * G));
    if (step)
        weightProductPair(x.f(), w, bias.data ? bias.f() : nullptr, out.data(), step->h, step->w, nullptr, step->out, rows);
    else
        weightProduct(x.f(), rows, w, bias.data ? bias.f() : nullptr, out.data());
    return out;
}

void lstmOp(OpContext& ctx) {
    Tensor xFloats, h0Floats, c0Floats;
    const Tensor& x = asFloatIn(ctx.in("x"), xFloats);
    const Seq s = sequenceOf(ctx, x);
    // Read at load where they are constants.
    const LstmSettings settings = ctx.node().lstmSettings ? *ctx.node().lstmSettings : readSettings(ctx);
    const int D = settings.bidirectional ? 2 : 1;
    const PackedWeight* packedIh = ctx.node().packedWeight.get();
    const PackedWeight* packedHh = ctx.node().packedRecurrentWeight.get();
    const Tensor whh0 = packedHh ? Tensor{} : asFloat(ctx.in("weight_hh"));
    const std::int64_t H = packedHh ? packedHh->K : whh0.rank() == 2 ? whh0.shape[1] : 0;
    if (H <= 0 || (packedHh ? packedHh->N : whh0.shape[0]) != 4 * H) ctx.fail("weight_hh must be [4H, H]");
    const Tensor &h0 = asFloatIn(ctx.in("initial_h"), h0Floats), &c0 = asFloatIn(ctx.in("initial_c"), c0Floats);
    if (h0.count() != s.B * D * H || c0.count() != s.B * D * H) ctx.fail("initial_h and initial_c must be [batch, " + std::to_string(D * H) + "]");
    const bool outputSequence = settings.outputSequence;
    const Act recAct = settings.recurrentAct, cellAct = settings.cellAct, outAct = settings.outAct;
    const bool clipped = settings.clipped;
    const float clip = settings.clip;
    const bool usualCell = settings.usualCell();
    // A step asked again on the same inputs (a decoder after a blank) gives the results of the call before.
    std::optional<StepMemo::Call> memo;
    if (StepMemo* m = ctx.node().stepMemo.get()) {
        memo.emplace(*m, std::initializer_list<const Tensor*>{&x, &h0, &c0});
        if (const std::vector<Tensor>* kept = memo->found()) {
            for (std::size_t i = 0; i < ctx.outputCount() && i < kept->size(); ++i) ctx.set(i, (*kept)[i]);
            return;
        }
    }

    const std::int64_t G = 4 * H, DH = D * H;
    Tensor y = Tensor::zeros(DType::fp32, {outputSequence ? s.S : 1, s.B, DH});
    Tensor hOut = Tensor::make(DType::fp32, {s.B, DH}), cOut = Tensor::make(DType::fp32, {s.B, DH});
    for (int d = 0; d < D; ++d) {
        const bool back = d == 1 || settings.reverse;
        const std::string sfx = d == 1 ? "_back" : "";
        const bool packed = d == 0 && packedIh && packedHh;
        const Tensor whh = packed ? Tensor{} : asFloat(ctx.in("weight_hh" + sfx));
        Tensor biasFloats, peepFloats;
        const Tensor& bias = floatParam(ctx, d == 1 ? "bias_back" : "bias", biasFloats);
        const Tensor& peep = floatParam(ctx, d == 1 ? "peephole_back" : "peephole", peepFloats);
        if (!packed && whh.count() != G * H) ctx.fail("weight_hh" + sfx + " must be [4H, H]");
        if (peep.data && peep.count() != 3 * H) ctx.fail("peephole must have 3H values");
        const bool vectorGates = usualCell && !peep.data;
        if (packed && s.S == 1 && D == 1 && vectorGates) {
            // One step of the usual cell (a decoder's): both products read the inputs where they are, and the
            // new state goes straight into the outputs; the same arithmetic as the loop below.
            if (packedIh->N != G || packedIh->K != s.I) ctx.fail("input weight must be [" + std::to_string(G) + ", " + std::to_string(s.I) + "]");
            if (bias.data && bias.count() != G) ctx.fail("bias must have " + std::to_string(G) + " values");
            thread_local std::vector<float> products;
            if (products.size() < static_cast<std::size_t>(3 * s.B * G)) products.resize(static_cast<std::size_t>(3 * s.B * G));
            float* const xw = products.data();
            float* const recurrent = xw + s.B * G;
            float* const gates = recurrent + s.B * G;
            // An input that is a row of a table whose products were made at load (a decoder's token embedding)
            // takes that row's, and one seen before (a decoder's token again) its kept input products, the bias in
            // both; a state whose recurrent products were made ahead (see below) takes those, all read where they are.
            InputProducts* const kept = memo ? memo->inputProducts() : nullptr;
            RecurrentAhead* const ahead = memo ? memo->recurrentAhead() : nullptr;
            const auto inputCount = static_cast<std::size_t>(s.B * s.I), productCount = static_cast<std::size_t>(s.B * G);
            const TableProducts* const table = ctx.node().tableProducts.get();
            const float* known = table ? table->find(x.f(), s.B * s.I) : nullptr;
            if (!known && kept) known = kept->find(x.f(), inputCount, productCount);
            const float* const madeAhead = ahead ? ahead->find(h0.f(), static_cast<std::size_t>(s.B * H), productCount) : nullptr;
            // This step's input is the next state of the node before (Planner::linkStackedLstms): that node's next
            // recurrent products, and this node's own for its new state, are made once this step's cell is done, on
            // the pool's workers while the caller goes on (to what reads this step's output: a transducer's joint);
            // the next steps take them. On one thread (nothing to overlap) and on a machine that holds loops up, the
            // node before's go into this step's loop instead (one loop a step, shared on any machine), and this node's
            // own into its next step's.
            const PackedWeight* const nextWeight = ctx.node().aheadWeight.get();
            std::optional<StepMemo::Call> next;
            RecurrentAhead* before = nullptr;
            if (ahead && nextWeight && nextWeight->K == s.I && groupTakes(*nextWeight, s.B, false) && groupTakes(*packedHh, s.B, false)) {
                next.emplace(*ctx.node().aheadMemo, std::initializer_list<const Tensor*>{});
                before = next->recurrentAhead();
            }
            const bool detach = before && parallelThreads() > 1 && !parallelLoopsHeldUp();
            const bool beforeInLoop = before && !detach && before->wanted() && groupTakes(*packedIh, s.B, false);
            GroupedProduct group[3];
            std::size_t parts = 0;
            if (!known) group[parts++] = {x.f(), s.B, packedIh, bias.data ? bias.f() : nullptr, xw};
            if (!madeAhead) group[parts++] = {h0.f(), s.B, packedHh, nullptr, recurrent};
            if (beforeInLoop)
                group[parts++] = {x.f(), s.B, nextWeight, nullptr, before->room(inputCount, static_cast<std::size_t>(s.B * nextWeight->N))};
            if (parts == 2 && !beforeInLoop)
                weightProductPair(x.f(), *packedIh, bias.data ? bias.f() : nullptr, xw, h0.f(), *packedHh, nullptr, recurrent, s.B);
            else if (parts > 1)
                weightProducts(std::vector<GroupedProduct>(group, group + parts));
            else if (parts == 1)
                weightProduct(group[0].x, group[0].M, *group[0].w, group[0].bias, group[0].y);
            if (!known && kept) kept->keep(x.f(), xw);
            if (beforeInLoop) before->made(x.f());
            usualStepRows(known ? known : xw, madeAhead ? madeAhead : recurrent, gates, s.B, H, c0.f(), cOut.f(), hOut.f(), y.f());
            if (detach) {
                const bool forBefore = before->wanted(), forThis = ahead->wanted();
                GroupedProduct later[2];
                std::size_t laterParts = 0;
                if (forBefore)
                    later[laterParts++] = {x.f(), s.B, nextWeight, nullptr, before->room(inputCount, static_cast<std::size_t>(s.B * nextWeight->N))};
                if (forThis)
                    later[laterParts++] = {hOut.f(), s.B, packedHh, nullptr, ahead->room(static_cast<std::size_t>(s.B * H), productCount)};
                if (laterParts > 0) {
                    const std::shared_ptr<DetachedProducts>& making = memo->detachedProducts();
                    making->start({later, laterParts}, {ctx.node().aheadWeight, ctx.node().packedRecurrentWeight});
                    if (forBefore) before->made(x.f(), making);
                    if (forThis) ahead->made(hOut.f(), making);
                }
            }
            continue;
        }
        std::vector<float> h(static_cast<std::size_t>(s.B * H)), c(static_cast<std::size_t>(s.B * H)), gates(static_cast<std::size_t>(s.B * G));
        std::vector<float> recurrent(packed ? gates.size() : 0);
        for (std::int64_t b = 0; b < s.B; ++b)
            for (std::int64_t k = 0; k < H; ++k) {
                h[static_cast<std::size_t>(b * H + k)] = h0.f()[b * DH + d * H + k];
                c[static_cast<std::size_t>(b * H + k)] = c0.f()[b * DH + d * H + k];
            }
        // A single step (a decoder's) takes its recurrent product with the input one.
        const bool oneStep = packed && s.S == 1;
        const std::vector<float> xw =
            packed ? projectInputs(ctx, x, *packedIh, bias, G,
                                   oneStep ? std::optional<RecurrentStep>({h.data(), *packedHh, recurrent.data()}) : std::nullopt)
                   : projectInputs(ctx, x, asFloat(ctx.in("weight_ih" + sfx)), bias, G);
        for (std::int64_t step = 0; step < s.S; ++step) {
            const std::int64_t t = back ? s.S - 1 - step : step;
            std::memcpy(gates.data(), xw.data() + t * s.B * G, gates.size() * 4);
            if (packed) {
                if (!oneStep) weightProduct(h.data(), s.B, *packedHh, nullptr, recurrent.data());
                for (std::size_t k = 0; k < gates.size(); ++k) gates[k] += recurrent[k];
            } else {
                sgemm(false, true, s.B, G, H, h.data(), H, whh.f(), H, 1.0f, gates.data(), G);
            }
            if (vectorGates) {
                // The usual cell: the activations over whole rows of gates (i, f and o together) in vector code.
                for (std::int64_t b = 0; b < s.B; ++b)
                    usualCellRow(gates.data() + b * G, H, c.data() + b * H, c.data() + b * H, h.data() + b * H);
            } else {
                for (std::int64_t b = 0; b < s.B; ++b) {
                    float* g = gates.data() + b * G;
                    for (std::int64_t k = 0; k < H; ++k) {
                        float gi = g[k], gf = g[H + k], go = g[2 * H + k], gz = g[3 * H + k];
                        float& cell = c[static_cast<std::size_t>(b * H + k)];
                        if (peep.data) {
                            gi += peep.f()[k] * cell;
                            gf += peep.f()[H + k] * cell;
                        }
                        if (clipped) {
                            gi = std::clamp(gi, -clip, clip);
                            gf = std::clamp(gf, -clip, clip);
                            go = std::clamp(go, -clip, clip);
                            gz = std::clamp(gz, -clip, clip);
                        }
                        const float i = recAct(gi), f = recAct(gf), z = cellAct(gz);
                        cell = f * cell + i * z;
                        if (peep.data) go += peep.f()[2 * H + k] * cell;
                        const float o = recAct(go);
                        h[static_cast<std::size_t>(b * H + k)] = o * outAct(cell);
                    }
                }
            }
            if (outputSequence)
                for (std::int64_t b = 0; b < s.B; ++b)
                    std::memcpy(y.f() + (t * s.B + b) * DH + d * H, h.data() + b * H, static_cast<std::size_t>(H) * 4);
        }
        for (std::int64_t b = 0; b < s.B; ++b) {
            std::memcpy(hOut.f() + b * DH + d * H, h.data() + b * H, static_cast<std::size_t>(H) * 4);
            std::memcpy(cOut.f() + b * DH + d * H, c.data() + b * H, static_cast<std::size_t>(H) * 4);
            if (!outputSequence) std::memcpy(y.f() + b * DH + d * H, h.data() + b * H, static_cast<std::size_t>(H) * 4);
        }
    }
    if (memo && memo->keeping()) memo->keep({&y, &hOut, &cOut});
    ctx.set(0, std::move(y));
    if (ctx.outputCount() > 1) ctx.set(1, std::move(hOut));
    if (ctx.outputCount() > 2) ctx.set(2, std::move(cOut));
}

// The rows of every context's x read whole: an input that converts or holds codes is left to the node's kernel.
bool plainFloats(const Tensor& t) { return t.dtype == DType::fp32 && t.data && !quantizedInput(t.data); }

void gruOp(OpContext& ctx) {
    const Tensor x = asFloat(ctx.in("x"));
    const Seq s = sequenceOf(ctx, x);
    const std::string direction = ctx.stringParam("direction", "forward");
    if (direction != "forward" && direction != "reverse") ctx.unsupported("direction " + direction);
    const Tensor whh = asFloat(ctx.in("weight_hh"));
    const std::int64_t H = whh.rank() == 2 ? whh.shape[1] : 0;
    if (H <= 0 || whh.shape[0] != 3 * H) ctx.fail("weight_hh must be [3H, H]");
    const Tensor h0 = asFloat(ctx.in("initial_h"));
    if (h0.count() != s.B * H) ctx.fail("initial_h must be [batch, H]");
    const bool outputSequence = ctx.boolParam("output_sequence", false);
    const bool resetAfter = ctx.boolParam("reset_after", false);
    const Act recAct = activation(ctx, "recurrent_activation", "sigmoid");
    const Act act = activation(ctx, "activation", "tanh");
    const std::int64_t G = 3 * H;
    // bias holds the recurrent biases; input_bias (when given) the input ones.
    const Tensor bias = floatParam(ctx, "bias"), inputBias = floatParam(ctx, "input_bias");
    if (bias.data && bias.count() != G) ctx.fail("bias must have 3H values");
    const std::vector<float> xw = projectInputs(ctx, x, asFloat(ctx.in("weight_ih")), inputBias, G);
    std::vector<float> h(h0.f(), h0.f() + s.B * H), hw(static_cast<std::size_t>(s.B * G)), rh(static_cast<std::size_t>(s.B * H));
    Tensor y = Tensor::zeros(DType::fp32, {outputSequence ? s.S : 1, s.B, H});
    const float* bh = bias.data ? bias.f() : nullptr;
    for (std::int64_t step = 0; step < s.S; ++step) {
        const std::int64_t t = direction == "reverse" ? s.S - 1 - step : step;
        const float* xt = xw.data() + t * s.B * G;
        // r and z from h·W_hhᵀ (all three rows; the o rows are recomputed below when the reset comes first).
        sgemm(false, true, s.B, G, H, h.data(), H, whh.f(), H, 0.0f, hw.data(), G);
        std::vector<float> r(static_cast<std::size_t>(s.B * H)), z(static_cast<std::size_t>(s.B * H));
        for (std::int64_t b = 0; b < s.B; ++b)
            for (std::int64_t k = 0; k < H; ++k) {
                const std::size_t i = static_cast<std::size_t>(b * H + k);
                r[i] = recAct(xt[b * G + k] + hw[static_cast<std::size_t>(b * G + k)] + (bh ? bh[k] : 0));
                z[i] = recAct(xt[b * G + 2 * H + k] + hw[static_cast<std::size_t>(b * G + 2 * H + k)] + (bh ? bh[2 * H + k] : 0));
                rh[i] = r[i] * h[i];
            }
        std::vector<float> oRec(static_cast<std::size_t>(s.B * H));
        if (!resetAfter) {
            // W_ho · (r ⊙ h)
            sgemm(false, true, s.B, H, H, rh.data(), H, whh.f() + H * H, H, 0.0f, oRec.data(), H);
        }
        for (std::int64_t b = 0; b < s.B; ++b)
            for (std::int64_t k = 0; k < H; ++k) {
                const std::size_t i = static_cast<std::size_t>(b * H + k);
                const float rec = resetAfter ? r[i] * (hw[static_cast<std::size_t>(b * G + H + k)] + (bh ? bh[H + k] : 0))
                                             : oRec[i] + (bh ? bh[H + k] : 0);
                const float o = act(xt[b * G + H + k] + rec);
                h[i] = (1 - z[i]) * o + z[i] * h[i];
            }
        if (outputSequence) std::memcpy(y.f() + t * s.B * H, h.data(), h.size() * 4);
    }
    if (!outputSequence) std::memcpy(y.f(), h.data(), h.size() * 4);
    ctx.set(0, std::move(y));
    if (ctx.outputCount() > 1) {
        Tensor hOut = Tensor::make(DType::fp32, {s.B, H});
        std::memcpy(hOut.f(), h.data(), h.size() * 4);
        ctx.set(1, std::move(hOut));
    }
}

} // namespace

bool lstmTogether(std::vector<OpContext>& contexts) {
    if (contexts.size() < 2) return false;
    const Node& node = contexts.front().node();
    const PackedWeight* wih = node.packedWeight.get();
    const PackedWeight* whh = node.packedRecurrentWeight.get();
    if (node.type != "lstm" || !wih || !whh || !wih->int8Arithmetic() || !whh->int8Arithmetic() || !node.lstmSettings ||
        node.lstmSettings->bidirectional || !node.lstmSettings->usualCell())
        return false;
    const std::int64_t H = whh->K, G = 4 * H, I = wih->K;
    if (whh->N != G || wih->N != G) return false;
    // The one step of the usual cell that lstmOp takes in one pass, for every context, with one bias for all.
    const Tensor* bias = contexts.front().opt("bias");
    if (bias && (!plainFloats(*bias) || bias->count() != G)) return false;
    std::int64_t rows = 0;
    for (OpContext& c : contexts) {
        const Tensor &x = c.in("x"), &h0 = c.in("initial_h"), &c0 = c.in("initial_c");
        const Tensor* b = c.opt("bias");
        if ((b == nullptr) != (bias == nullptr) || (b && b->data != bias->data) || c.opt("peephole")) return false;
        if (!plainFloats(x) || !plainFloats(h0) || !plainFloats(c0) || x.rank() != 3 || x.shape[0] != 1 || x.shape[2] != I)
            return false;
        const std::int64_t B = x.shape[1];
        if (h0.count() != B * H || c0.count() != B * H) return false;
        rows += B;
    }
    // Each row's products have the bits they have alone only while the rows together stay few (see weightProduct).
    if (rows > kFewRows) return false;

    // Scratch: the inputs, the states, the input and the recurrent products, [rows, I | H | G | G].
    thread_local std::vector<float> scratch;
    const auto need = static_cast<std::size_t>(rows * (I + H + 2 * G));
    if (scratch.size() < need) scratch.resize(need);
    float* const xs = scratch.data();
    float* const hs = xs + rows * I;
    float* const xw = hs + rows * H;
    float* const recurrent = xw + rows * G;
    // An input that is a row of a table whose products were made at load, or one seen before (a decoder's token
    // again), takes its products as it does alone; the rest are multiplied together.
    std::optional<StepMemo::Call> memo;
    if (node.stepMemo) memo.emplace(*node.stepMemo, std::initializer_list<const Tensor*>{});
    InputProducts* const kept = memo ? memo->inputProducts() : nullptr;
    const TableProducts* const table = node.tableProducts.get();
    std::vector<std::int64_t> missing; // contexts whose input products are made here
    std::int64_t missingRows = 0, at = 0;
    for (std::size_t e = 0; e < contexts.size(); ++e) {
        const Tensor &x = contexts[e].in("x"), &h0 = contexts[e].in("initial_h");
        const std::int64_t B = x.shape[1];
        const float* known = table ? table->find(x.f(), B * I) : nullptr;
        if (!known && kept) known = kept->find(x.f(), static_cast<std::size_t>(B * I), static_cast<std::size_t>(B * G));
        if (known) {
            std::memcpy(xw + at * G, known, static_cast<std::size_t>(B * G) * sizeof(float));
        } else {
            std::memcpy(xs + missingRows * I, x.f(), static_cast<std::size_t>(B * I) * sizeof(float));
            missing.push_back(static_cast<std::int64_t>(e));
            missingRows += B;
        }
        std::memcpy(hs + at * H, h0.f(), static_cast<std::size_t>(B * H) * sizeof(float));
        at += B;
    }
    const float* const b = bias ? bias->f() : nullptr;
    if (missingRows == rows) {
        weightProductPair(xs, *wih, b, xw, hs, *whh, nullptr, recurrent, rows);
    } else {
        if (missingRows > 0) {
            // The missing rows' products made apart, then put in their contexts' places.
            float* const made = recurrent; // free until the recurrent product below
            weightProduct(xs, missingRows, *wih, b, made);
            std::int64_t from = 0, row = 0;
            std::size_t next = 0;
            for (std::size_t e = 0; e < contexts.size(); ++e) {
                const std::int64_t B = contexts[e].in("x").shape[1];
                if (next < missing.size() && missing[next] == static_cast<std::int64_t>(e)) {
                    std::memmove(xw + row * G, made + from * G, static_cast<std::size_t>(B * G) * sizeof(float));
                    from += B;
                    ++next;
                }
                row += B;
            }
        }
        weightProduct(hs, rows, *whh, nullptr, recurrent);
    }
    if (kept) {
        // Each new input kept (once, however many contexts brought it: keep takes an input it holds as kept).
        std::int64_t row = 0;
        std::size_t next = 0;
        for (std::size_t e = 0; e < contexts.size(); ++e) {
            const Tensor& x = contexts[e].in("x");
            if (next < missing.size() && missing[next] == static_cast<std::int64_t>(e)) {
                kept->keep(x.f(), xw + row * G);
                ++next;
            }
            row += x.shape[1];
        }
    }
    std::int64_t row = 0;
    for (OpContext& c : contexts) {
        const std::int64_t B = c.in("x").shape[1];
        const Tensor& c0 = c.in("initial_c");
        Tensor y = Tensor::make(DType::fp32, {1, B, H});
        Tensor hOut = Tensor::make(DType::fp32, {B, H}), cOut = Tensor::make(DType::fp32, {B, H});
        usualStepRows(xw + row * G, recurrent + row * G, xw + row * G, B, H, c0.f(), cOut.f(), hOut.f(), y.f());
        row += B;
        c.set(0, std::move(y));
        if (c.outputCount() > 1) c.set(1, std::move(hOut));
        if (c.outputCount() > 2) c.set(2, std::move(cOut));
    }
    return true;
}

std::shared_ptr<const LstmSettings> prepareLstmSettings(OpContext& ctx) {
    return std::make_shared<const LstmSettings>(readSettings(ctx));
}

void registerRecurrentOps(KernelTable& t) {
    t["lstm"] = lstmOp;
    t["gru"] = gruOp;
}

} // namespace coreml::mil
