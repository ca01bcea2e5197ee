/*
 * Supplies the fixture writers for the size bundles: it parses and names the weight precision,
 * totals the weight.bin bytes of a written bundle, and provides the Writer helpers and layer
 * builders that add operations to a graph through the Writer's builder b. Each helper works out
 * its output shape itself and passes it to b.op, so callers must give inputs whose shapes already
 * match. Random constants come from a splitmix64 stream fixed by the writer's seed_, model_ and
 * counter_. weight() chooses how a matrix is stored: as an fp32 constant, as an fp16 constant cast
 * to fp32, or as int8 codes dequantized per output channel.
 */
#include "Support/SizeBundleGraph.hpp"
#include "Support/FixtureFile.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace ondrel::test {

// Exactly three spellings are accepted; any other text throws invalid_argument with the rejected
// text quoted.
SizeBundleWeights parseSizeBundleWeights(std::string_view text) {
    if (text == "fp32") return SizeBundleWeights::fp32;
    if (text == "fp16") return SizeBundleWeights::fp16;
    if (text == "int8") return SizeBundleWeights::int8;
    throw std::invalid_argument("weights must be fp32, fp16 or int8, not \"" + std::string(text) + "\"");
}

// Inverse of parseSizeBundleWeights; any value that is neither fp32 nor fp16 is named int8.
const char* sizeBundleWeightsName(SizeBundleWeights weights) {
    return weights == SizeBundleWeights::fp32 ? "fp32" : weights == SizeBundleWeights::fp16 ? "fp16" : "int8";
}

// Only regular files named weight.bin count, at any depth, so bundles of different precisions
// compare by weight storage alone; a missing folder makes the directory iterator throw.
std::uintmax_t sizeBundleWeightBytes(const std::filesystem::path& folder) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() == "weight.bin") bytes += entry.file_size();
    return bytes;
}

namespace sizegraph {

void writeText(const std::filesystem::path& file, const std::string& text) {
    ondrel::test::writeFixtureFile(file, text);
}

namespace {

// A fast seeded source of uniform numbers (splitmix64).
class Uniform {
  public:
    // The seed and the stream are mixed with different odd multipliers, so different streams of
    // one seed start from different states.
    Uniform(std::uint64_t seed, std::uint64_t stream)
        : state_(seed * 0x9E3779B97F4A7C15ull + stream * 0xD1B54A32D192ED03ull) {}
    float next(float bound) { // in [-bound, bound)
        // Each call steps the state by a fixed increment and scrambles it; the top 24 bits become
        // a unit in [0, 1) with step 2^-24, e.g. z >> 40 = 8388608 gives unit 0.5 and returns 0.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        const float unit = static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
        return (2.0f * unit - 1.0f) * bound;
    }

  private:
    std::uint64_t state_;
};

// Product of the dimensions; an empty shape counts as one element.
std::int64_t elements(const Shape& shape) {
    std::int64_t n = 1;
    for (const auto d : shape)
        n *= d;
    return n;
}

} // namespace

// A fresh source is built on each call, so the values depend only on seed_, model_ and counter_ at
// that moment; two calls with the same three values return the same numbers.
std::vector<float> Writer::random(std::int64_t n, float bound) {
    Uniform source(seed_, model_ * 100000 + static_cast<std::uint64_t>(counter_));
    std::vector<float> values(static_cast<std::size_t>(n));
    for (float& v : values)
        v = source.next(bound);
    return values;
}

// A float32 constant drawn uniformly from [-bound, bound).
Var Writer::constant(const std::string& base, const Shape& shape, float bound) {
    return b.constant(name(base), "fp32", shape, random(elements(shape), bound));
}

// A float32 constant with every element equal to value.
Var Writer::filled(const std::string& base, const Shape& shape, float value) {
    return b.constant(name(base), "fp32", shape, std::vector<float>(static_cast<std::size_t>(elements(shape)), value));
}

// A uniform bound of gain * sqrt(3 / in) gives variance gain² / in, e.g. in = 768 and gain 1 give
// bound 0.0625; the result always has shape {out, in} and dtype fp32, whatever the storage.
Var Writer::weight(const std::string& base, std::int64_t out, std::int64_t in, SizeBundleWeights form, float gain) {
    const float bound = gain * std::sqrt(3.0f / static_cast<float>(in));
    const std::string n = name(base);
    if (form == SizeBundleWeights::fp32) return b.constant(n, "fp32", {out, in}, random(out * in, bound));
    if (form == SizeBundleWeights::fp16) {
        const Var half = b.constant(n + "_fp16", "fp16", {out, in}, random(out * in, bound));
        // The fp16 copy is what gets stored; the constexpr_cast makes every consumer see an fp32
        // tensor of the same shape.
        return b.op("constexpr_cast", n, {{"source", half}, {"output_dtype", b.s("fp32")}}, "fp32", {out, in});
    }
    // int8 codes over the whole range with one scale per output channel, zero point 0.
    std::vector<float> codes = random(out * in, 127.0f);
    // Truncation toward zero turns draws from [-127, 127) into integer codes -127 to 126, so with
    // scale bound / 127 the dequantized values stay within about [-bound, bound).
    for (float& c : codes)
        c = std::trunc(c);
    const Var data = b.constant(n + "_q", "int8", {out, in}, codes);
    const Var scale =
        b.constant(n + "_s", "fp32", {out}, std::vector<float>(static_cast<std::size_t>(out), bound / 127.0f));
    const Var zero = b.constant(n + "_z", "int8", {out}, std::vector<float>(static_cast<std::size_t>(out), 0.0f));
    return b.op("constexpr_affine_dequantize", n,
                {{"quantized_data", data}, {"scale", scale}, {"zero_point", zero}, {"axis", b.i(0)}}, "fp32",
                {out, in});
}

// Maps the last axis from in to out and keeps the leading axes, e.g. [1, 50, 256] with out 1024
// gives [1, 50, 1024]; the bias is a small random vector.
Var Writer::linear(const Var& x, std::int64_t out, SizeBundleWeights form, const std::string& base, float gain) {
    const std::int64_t in = x.shape.back();
    Shape shape = x.shape;
    shape.back() = out;
    const Var w = weight(base + "_w", out, in, form, gain);
    const Var bias = constant(base + "_b", {out}, 0.02f);
    return b.op("linear", name(base), {{"x", x}, {"weight", w}, {"bias", bias}}, "fp32", shape);
}

Var Writer::unary(const std::string& op, const Var& x) { return b.op(op, name(op), {{"x", x}}, "fp32", x.shape); }

// The result takes x's dtype and shape, so y must broadcast to x.
Var Writer::binary(const std::string& op, const Var& x, const Var& y) {
    return b.op(op, name(op), {{"x", x}, {"y", y}}, x.dtype, x.shape);
}

Var Writer::scale(const Var& x, float factor) {
    return b.op("mul", name("scale"), {{"x", x}, {"y", b.f(factor)}}, "fp32", x.shape);
}

// Normalises over the last axis with gamma 1 and beta 0, so only the normalisation itself changes
// values.
Var Writer::layerNorm(const Var& x) {
    const std::int64_t width = x.shape.back();
    return b.op("layer_norm", name("norm"),
                {{"x", x},
                 {"axes", b.ints({-1})},
                 {"gamma", filled("gamma", {width}, 1.0f)},
                 {"beta", filled("beta", {width}, 0.0f)},
                 {"epsilon", b.f(1e-5f)}},
                "fp32", x.shape);
}

Var Writer::reshape(const Var& x, const Shape& shape) {
    return b.op("reshape", name("reshape"), {{"x", x}, {"shape", b.ints(shape)}}, x.dtype, shape);
}

// Output dimension i is input dimension perm[i], e.g. {1, 80, 100} with perm {0, 2, 1} becomes {1,
// 100, 80}.
Var Writer::transpose(const Var& x, const Shape& perm) {
    Shape shape(perm.size());
    for (std::size_t i = 0; i < perm.size(); ++i)
        shape[i] = x.shape[static_cast<std::size_t>(perm[i])];
    return b.op("transpose", name("transpose"), {{"x", x}, {"perm", b.ints(perm)}}, x.dtype, shape);
}

// Unit-stride slice whose shape is end minus begin on each axis; begin and end must have one entry
// per axis.
Var Writer::slice(const Var& x, const Shape& begin, const Shape& end) {
    Shape shape(begin.size());
    for (std::size_t i = 0; i < begin.size(); ++i)
        shape[i] = end[i] - begin[i];
    return b.op("slice_by_index", name("slice"), {{"x", x}, {"begin", b.ints(begin)}, {"end", b.ints(end)}},
                x.dtype, shape);
}

// The axis length is the sum of the parts' lengths; the other dimensions and the dtype come from
// the first part, and an empty list is not allowed.
Var Writer::concat(const std::vector<Var>& parts, std::int64_t axis) {
    Shape shape = parts.front().shape;
    shape[static_cast<std::size_t>(axis)] = 0;
    for (const Var& p : parts)
        shape[static_cast<std::size_t>(axis)] += p.shape[static_cast<std::size_t>(axis)];
    return b.op("concat", name("concat"),
                {{"values", Builder::list(parts)}, {"axis", b.i(axis)}, {"interleave", b.b(false)}},
                parts.front().dtype, shape);
}

// The output spatial size is not computed here: the caller passes outSpatial to match strides and
// padding. An empty pad selects valid padding; otherwise pad is used as custom padding.
Var Writer::conv(const Var& x, const Var& w, const Var& bias, std::int64_t out, const Shape& strides,
                 const Shape& pad, std::int64_t groups, const Shape& outSpatial) {
    Shape shape{1, out};
    shape.insert(shape.end(), outSpatial.begin(), outSpatial.end());
    Builder::Args args{{"x", x},
                       {"weight", w},
                       {"bias", bias},
                       {"strides", b.ints(strides)},
                       {"dilations", b.ints(Shape(strides.size(), 1))},
                       {"groups", b.i(groups)}};
    if (pad.empty()) {
        args.push_back({"pad_type", b.s("valid")});
    } else {
        args.push_back({"pad_type", b.s("custom")});
        args.push_back({"pad", b.ints(pad)});
    }
    return b.op("conv", name("conv"), args, "fp32", shape);
}

// mel arrives as [1, bands, melFrames] and is turned into a one-channel image of time by
// frequency. One full 3x3 stride-2 conv is followed by two depthwise and pointwise stages, each
// stride 2, with the sizes taken from halved(). Time and channels are then flattened per frame,
// projected to kModel, and only the last keep frames are kept.
Var subsample(Writer& w, const Var& mel, std::int64_t bands, std::int64_t melFrames, std::int64_t keep,
              SizeBundleWeights form) {
    const Var image = w.reshape(w.transpose(mel, {0, 2, 1}), {1, 1, melFrames, bands});
    std::int64_t t = halved(melFrames), f = halved(bands);
    // The fan-in of the first conv is one channel times a 3x3 kernel, 9 in all.
    const float firstBound = std::sqrt(3.0f / 9.0f);
    Var x = w.unary("relu", w.conv(image, w.constant("sub0_w", {kSubsamplingChannels, 1, 3, 3}, firstBound),
                                   w.constant("sub0_b", {kSubsamplingChannels}, 0.02f), kSubsamplingChannels,
                                   {2, 2}, {1, 1, 1, 1}, 1, {t, f}));
    for (int stage = 1; stage <= 2; ++stage) {
        const std::int64_t t2 = halved(t), f2 = halved(f);
        const Var depthwise =
            w.conv(x, w.constant("sub_dw_w", {kSubsamplingChannels, 1, 3, 3}, std::sqrt(3.0f / 9.0f)),
                   w.constant("sub_dw_b", {kSubsamplingChannels}, 0.02f), kSubsamplingChannels, {2, 2},
                   {1, 1, 1, 1}, kSubsamplingChannels, {t2, f2});
        const Var pointwise =
            w.conv(depthwise,
                   w.constant("sub_pw_w", {kSubsamplingChannels, kSubsamplingChannels, 1, 1},
                              std::sqrt(3.0f / static_cast<float>(kSubsamplingChannels))),
                   w.constant("sub_pw_b", {kSubsamplingChannels}, 0.02f), kSubsamplingChannels, {1, 1}, {}, 1,
                   {t2, f2});
        x = w.unary("relu", pointwise);
        t = t2;
        f = f2;
    }
    // Moving channels next to frequency lets each time step flatten into kSubsamplingChannels * f
    // features.
    const Var frames = w.reshape(w.transpose(x, {0, 2, 1, 3}), {1, t, kSubsamplingChannels * f});
    const Var projected = w.linear(frames, kModel, form, "sub_out");
    if (keep == t) return projected;
    // Keeps the trailing frames, e.g. t 25 and keep 20 keep frames 5 to 24.
    return w.slice(projected, {0, t - keep, 0}, {1, t, kModel});
}

// Pre-norm SiLU feed-forward whose output is scaled by 0.5 before being added back to x.
Var feedForward(Writer& w, const Var& x, SizeBundleWeights form) {
    const Var inner = w.unary("silu", w.linear(w.layerNorm(x), kFeedForward, form, "ff_in"));
    return w.binary("add", x, w.scale(w.linear(inner, kModel, form, "ff_out"), 0.5f));
}

// Multi-head attention of queries over context with 8 heads; T and S may differ. The logits are
// q·kᵀ plus q times a random per-head, per-context-frame constant, both scaled by 1 / sqrt(head
// width), then softmaxed over the context frames.
Var selfAttention(Writer& w, const Var& queries, const Var& context, SizeBundleWeights form) {
    constexpr std::int64_t kHeads = 8, kHeadWidth = kModel / kHeads;
    const std::int64_t T = queries.shape[1], S = context.shape[1];
    // Splits [1, n, kModel] into [1, 8, n, head width] so that each head multiplies on its own.
    const auto heads = [&](const Var& v, std::int64_t n) {
        return w.transpose(w.reshape(v, {1, n, kHeads, kHeadWidth}), {0, 2, 1, 3});
    };
    const Var q = heads(w.linear(queries, kModel, form, "att_q"), T);
    const Var k = heads(w.linear(context, kModel, form, "att_k"), S);
    const Var v = heads(w.linear(context, kModel, form, "att_v"), S);
    const Var positions = w.constant("att_pos", {1, kHeads, S, kHeadWidth}, 0.05f);
    auto& b = w.b;
    const auto scores = [&](const Var& keys) {
        return b.op("matmul", w.name("att_scores"),
                    {{"x", q}, {"y", keys}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(true)}}, "fp32",
                    {1, kHeads, T, S});
    };
    const Var logits =
        w.scale(w.binary("add", scores(k), scores(positions)), 1.0f / std::sqrt(static_cast<float>(kHeadWidth)));
    const Var weights =
        b.op("softmax", w.name("att_softmax"), {{"x", logits}, {"axis", b.i(-1)}}, "fp32", logits.shape);
    const Var mixed = b.op("matmul", w.name("att_mix"),
                           {{"x", weights}, {"y", v}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(false)}},
                           "fp32", {1, kHeads, T, kHeadWidth});
    // Puts the heads back side by side as [1, T, kModel] before the output projection.
    const Var merged = w.reshape(w.transpose(mixed, {0, 2, 1, 3}), {1, T, kModel});
    return w.linear(merged, kModel, form, "att_out");
}

// Gated linear unit: the first kModel channels of the doubled projection are multiplied by the
// sigmoid of the second kModel channels.
Var gatedPointwise(Writer& w, const Var& x, SizeBundleWeights form) {
    const std::int64_t T = x.shape[1];
    const Var expanded = w.linear(w.layerNorm(x), 2 * kModel, form, "conv_in");
    const Var gate = w.unary("sigmoid", w.slice(expanded, {0, 0, kModel}, {1, T, 2 * kModel}));
    return w.binary("mul", w.slice(expanded, {0, 0, 0}, {1, T, kModel}), gate);
}

// depthwise must be channel-first, [1, kModel, T]: the {1, kModel, 1} scale and shift act per
// channel. SiLU and a transpose then bring it back to [1, T, kModel] for the output projection.
Var convolutionOutput(Writer& w, const Var& depthwise, SizeBundleWeights form) {
    const Var normalised =
        w.binary("add", w.binary("mul", depthwise, w.constant("conv_bn_scale", {1, kModel, 1}, 0.5f)),
                 w.constant("conv_bn_shift", {1, kModel, 1}, 0.05f));
    const Var activated = w.transpose(w.unary("silu", normalised), {0, 2, 1});
    return w.linear(activated, kModel, form, "conv_out");
}

// Embeds the token, then runs layers stacked single-step LSTMs. Layer l starts from row l of hIn
// and cIn, and its final h and c are appended as [1, 1, hidden], so net.h and net.c hold one entry
// per layer in order. net.out is the last layer's output.
PredictionNetwork predictionNetwork(Writer& w, const Var& token, const Var& hIn, const Var& cIn,
                                    std::int64_t tokens, std::int64_t hidden, std::int64_t layers,
                                    SizeBundleWeights form) {
    auto& b = w.b;
    const Var table = w.constant("embedding", {tokens, hidden}, 1.0f);
    PredictionNetwork net;
    net.out = b.op("gather", "embedded", {{"x", table}, {"indices", token}, {"axis", b.i(0)}}, "fp32",
                   {1, 1, hidden});
    const float bound = std::sqrt(1.0f / static_cast<float>(hidden));
    const float gain = 1.0f / std::sqrt(3.0f); // weight()'s bound sqrt(3 / in) brought to sqrt(1 / in)
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        // Takes row layer of a state shaped [layers, 1, hidden] (only index 0 of the middle axis)
        // and flattens it to the [1, hidden] the lstm op expects.
        const auto state = [&](const Var& all) {
            return w.reshape(w.slice(all, {layer, 0, 0}, {layer + 1, 1, hidden}), {1, hidden});
        };
        const auto outs = b.ops("lstm",
                                {{w.name("lstm_y"), "fp32", {1, 1, hidden}},
                                 {w.name("lstm_h"), "fp32", {1, hidden}},
                                 {w.name("lstm_c"), "fp32", {1, hidden}}},
                                {{"x", net.out},
                                 {"initial_h", state(hIn)},
                                 {"initial_c", state(cIn)},
                                 {"weight_ih", w.weight("lstm_wih", 4 * hidden, hidden, form, gain)},
                                 {"weight_hh", w.weight("lstm_whh", 4 * hidden, hidden, form, gain)},
                                 {"bias", w.constant("lstm_bias", {4 * hidden}, bound)},
                                 {"direction", b.s("forward")},
                                 {"output_sequence", b.b(true)},
                                 {"recurrent_activation", b.s("sigmoid")},
                                 {"cell_activation", b.s("tanh")},
                                 {"activation", b.s("tanh")}});
        // The next layer reads this layer's output sequence.
        net.out = outs[0];
        net.h.push_back(w.reshape(outs[1], {1, 1, hidden}));
        net.c.push_back(w.reshape(outs[2], {1, 1, hidden}));
    }
    return net;
}

} // namespace sizegraph
} // namespace ondrel::test
