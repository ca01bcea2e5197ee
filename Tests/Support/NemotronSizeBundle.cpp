#include "Support/NemotronSizeBundle.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Platform/Foundation/Json.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace ondrel::test {
namespace {

using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t kMelBands = 128;
constexpr std::int64_t kPreEncodeCache = 9;
constexpr std::int64_t kModel = 1024;
constexpr std::int64_t kHeads = 8;
constexpr std::int64_t kHeadWidth = kModel / kHeads;
constexpr std::int64_t kFeedForward = 4096;
constexpr std::int64_t kConvKernel = 9;
constexpr std::int64_t kConvContext = kConvKernel - 1; // past frames the convolution cache keeps
constexpr std::int64_t kSubsamplingChannels = 256;
constexpr std::int64_t kDecoderHidden = 640;
constexpr std::int64_t kDecoderLayers = 2;
constexpr std::int64_t kPrompts = 128; // multilingual: language prompts the encoder knows
constexpr std::int64_t kDefaultPrompt = 101;
// How far the blank leads the other scores: the largest of many random scores grows with their count.
// The decoder's weight in the joint: strong enough that an emitted token moves the scores on, so that a
// token is not emitted again and again on one frame.
constexpr float kDecoderGain = 4.0f;
constexpr float kEnglishBlankLead = 2.6f, kMultilingualBlankLead = 3.0f;

// What the English and the multilingual bundles differ in.
struct Geometry {
    std::int64_t vocabulary;       // token ids; the blank is the next id
    std::int64_t attentionContext; // past frames the attention cache keeps
    std::int64_t logits() const { return vocabulary + 1; }
};

Geometry geometryOf(const NemotronSizeBundleOptions& options) {
    return options.multilingual ? Geometry{13087, 56} : Geometry{1024, 70};
}
constexpr int kMaxLayers = 24;

// A fast seeded source of uniform numbers (splitmix64), one stream per tensor so that a tensor's values do
// not depend on which tensors were drawn before it.
class Uniform {
  public:
    Uniform(std::uint64_t seed, std::uint64_t stream)
        : state_(seed * 0x9E3779B97F4A7C15ull + stream * 0xD1B54A32D192ED03ull) {}
    float next(float bound) { // in [-bound, bound)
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

std::int64_t elements(const Shape& shape) {
    std::int64_t n = 1;
    for (const auto d : shape)
        n *= d;
    return n;
}

// Emits the graph of one model; every constant gets its own random stream.
class Writer {
  public:
    Writer(const NemotronSizeBundleOptions& options, std::uint64_t model)
        : options_(options), model_(model) {}

    Builder b{Builder::Dialect::program10};

    std::string name(const std::string& base) { return base + "_" + std::to_string(counter_++); }

    std::vector<float> random(std::int64_t n, float bound) {
        Uniform source(options_.seed, model_ * 100000 + counter_);
        std::vector<float> values(static_cast<std::size_t>(n));
        for (float& v : values)
            v = source.next(bound);
        return values;
    }

    Var constant(const std::string& base, const Shape& shape, float bound) {
        return b.constant(name(base), "fp32", shape, random(elements(shape), bound));
    }
    Var filled(const std::string& base, const Shape& shape, float value) {
        return b.constant(name(base), "fp32", shape,
                          std::vector<float>(static_cast<std::size_t>(elements(shape)), value));
    }

    // A [out, in] weight of variance 1/in, stored in the bundle's weight form.
    // `gain` scales the weights' spread.
    Var weight(const std::string& base, std::int64_t out, std::int64_t in, SizeBundleWeights form,
               float gain = 1.0f) {
        const float bound = gain * std::sqrt(3.0f / static_cast<float>(in));
        const std::string n = name(base);
        if (form == SizeBundleWeights::fp32) return b.constant(n, "fp32", {out, in}, random(out * in, bound));
        if (form == SizeBundleWeights::fp16) {
            const Var half = b.constant(n + "_fp16", "fp16", {out, in}, random(out * in, bound));
            return b.op("constexpr_cast", n, {{"source", half}, {"output_dtype", b.s("fp32")}}, "fp32",
                        {out, in});
        }
        // int8 codes over the whole range with one scale per output channel, zero point 0.
        std::vector<float> codes = random(out * in, 127.0f);
        for (float& c : codes)
            c = std::trunc(c);
        const Var data = b.constant(n + "_q", "int8", {out, in}, codes);
        const Var scale = b.constant(n + "_s", "fp32", {out},
                                     std::vector<float>(static_cast<std::size_t>(out), bound / 127.0f));
        const Var zero =
            b.constant(n + "_z", "int8", {out}, std::vector<float>(static_cast<std::size_t>(out), 0.0f));
        return b.op("constexpr_affine_dequantize", n,
                    {{"quantized_data", data}, {"scale", scale}, {"zero_point", zero}, {"axis", b.i(0)}},
                    "fp32", {out, in});
    }

    Var linear(const Var& x, std::int64_t out, SizeBundleWeights form, const std::string& base,
               float gain = 1.0f) {
        const std::int64_t in = x.shape.back();
        Shape shape = x.shape;
        shape.back() = out;
        const Var w = weight(base + "_w", out, in, form, gain);
        const Var bias = constant(base + "_b", {out}, 0.02f);
        return b.op("linear", name(base), {{"x", x}, {"weight", w}, {"bias", bias}}, "fp32", shape);
    }

    Var unary(const std::string& op, const Var& x) { return b.op(op, name(op), {{"x", x}}, "fp32", x.shape); }
    Var binary(const std::string& op, const Var& x, const Var& y) {
        return b.op(op, name(op), {{"x", x}, {"y", y}}, x.dtype, x.shape);
    }
    Var scale(const Var& x, float factor) {
        return b.op("mul", name("scale"), {{"x", x}, {"y", b.f(factor)}}, "fp32", x.shape);
    }
    Var layerNorm(const Var& x) {
        const std::int64_t width = x.shape.back();
        return b.op("layer_norm", name("norm"),
                    {{"x", x},
                     {"axes", b.ints({-1})},
                     {"gamma", filled("gamma", {width}, 1.0f)},
                     {"beta", filled("beta", {width}, 0.0f)},
                     {"epsilon", b.f(1e-5f)}},
                    "fp32", x.shape);
    }
    Var reshape(const Var& x, const Shape& shape) {
        return b.op("reshape", name("reshape"), {{"x", x}, {"shape", b.ints(shape)}}, x.dtype, shape);
    }
    Var transpose(const Var& x, const Shape& perm) {
        Shape shape(perm.size());
        for (std::size_t i = 0; i < perm.size(); ++i)
            shape[i] = x.shape[static_cast<std::size_t>(perm[i])];
        return b.op("transpose", name("transpose"), {{"x", x}, {"perm", b.ints(perm)}}, x.dtype, shape);
    }
    Var slice(const Var& x, const Shape& begin, const Shape& end) {
        Shape shape(begin.size());
        for (std::size_t i = 0; i < begin.size(); ++i)
            shape[i] = end[i] - begin[i];
        return b.op("slice_by_index", name("slice"),
                    {{"x", x}, {"begin", b.ints(begin)}, {"end", b.ints(end)}}, x.dtype, shape);
    }
    Var concat(const std::vector<Var>& parts, std::int64_t axis) {
        Shape shape = parts.front().shape;
        shape[static_cast<std::size_t>(axis)] = 0;
        for (const Var& p : parts)
            shape[static_cast<std::size_t>(axis)] += p.shape[static_cast<std::size_t>(axis)];
        return b.op("concat", name("concat"),
                    {{"values", Builder::list(parts)}, {"axis", b.i(axis)}, {"interleave", b.b(false)}},
                    parts.front().dtype, shape);
    }
    Var conv(const Var& x, const Var& w, const Var& bias, std::int64_t out, const Shape& strides,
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

  private:
    const NemotronSizeBundleOptions& options_;
    std::uint64_t model_;
    int counter_ = 0;
};

std::int64_t halved(std::int64_t n) {
    return (n - 1) / 2 + 1;
} // kernel 3, stride 2, padding 1

// 8x subsampling of the mel input (cache frames first) to [1, frames, 1024], keeping the last `keep` frames.
Var subsample(Writer& w, const Var& mel, std::int64_t melFrames, std::int64_t keep, SizeBundleWeights form) {
    const Var image = w.reshape(w.transpose(mel, {0, 2, 1}), {1, 1, melFrames, kMelBands});
    std::int64_t t = halved(melFrames), f = halved(kMelBands);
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
    const Var frames = w.reshape(w.transpose(x, {0, 2, 1, 3}), {1, t, kSubsamplingChannels * f});
    const Var projected = w.linear(frames, kModel, form, "sub_out");
    return w.slice(projected, {0, t - keep, 0}, {1, t, kModel});
}

Var feedForward(Writer& w, const Var& x, SizeBundleWeights form) {
    const Var inner = w.unary("silu", w.linear(w.layerNorm(x), kFeedForward, form, "ff_in"));
    return w.binary("add", x, w.scale(w.linear(inner, kModel, form, "ff_out"), 0.5f));
}

struct LayerCaches {
    Var attention;   // [1, 1, 70, 1024]
    Var convolution; // [1, 1, 1024, 8]
};

// One cache-aware conformer layer over x [1, T, 1024]; returns the new x and this layer's new caches.
Var conformerLayer(Writer& w, Var x, const Var& cacheChannel, const Var& cacheTime, int layer,
                   std::int64_t frames, std::int64_t kAttentionContext, SizeBundleWeights form,
                   LayerCaches& caches) {
    const std::int64_t T = frames, S = kAttentionContext + frames;
    x = feedForward(w, x, form);

    // Self-attention over the cached context and this chunk.
    const Var normed = w.layerNorm(x);
    const Var past =
        w.reshape(w.slice(cacheChannel, {0, layer, 0, 0}, {1, layer + 1, kAttentionContext, kModel}),
                  {1, kAttentionContext, kModel});
    const Var context = w.concat({past, normed}, 1);
    caches.attention =
        w.reshape(w.slice(context, {0, T, 0}, {1, S, kModel}), {1, 1, kAttentionContext, kModel});
    const auto heads = [&](const Var& v, std::int64_t n) {
        return w.transpose(w.reshape(v, {1, n, kHeads, kHeadWidth}), {0, 2, 1, 3});
    };
    const Var q = heads(w.linear(normed, kModel, form, "att_q"), T);
    const Var k = heads(w.linear(context, kModel, form, "att_k"), S);
    const Var v = heads(w.linear(context, kModel, form, "att_v"), S);
    // The relative-position term, already projected (a converter folds the position projection of the
    // constant position table into one constant per layer).
    const Var positions = w.constant("att_pos", {1, kHeads, S, kHeadWidth}, 0.05f);
    auto& b = w.b;
    const auto scores = [&](const Var& keys) {
        return b.op("matmul", w.name("att_scores"),
                    {{"x", q}, {"y", keys}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(true)}}, "fp32",
                    {1, kHeads, T, S});
    };
    const Var logits = w.scale(w.binary("add", scores(k), scores(positions)),
                               1.0f / std::sqrt(static_cast<float>(kHeadWidth)));
    const Var weights =
        b.op("softmax", w.name("att_softmax"), {{"x", logits}, {"axis", b.i(-1)}}, "fp32", logits.shape);
    const Var mixed =
        b.op("matmul", w.name("att_mix"),
             {{"x", weights}, {"y", v}, {"transpose_x", b.b(false)}, {"transpose_y", b.b(false)}}, "fp32",
             {1, kHeads, T, kHeadWidth});
    const Var merged = w.reshape(w.transpose(mixed, {0, 2, 1, 3}), {1, T, kModel});
    x = w.binary("add", x, w.linear(merged, kModel, form, "att_out"));

    // Convolution module: gated pointwise, causal depthwise over the cached frames, pointwise.
    const Var expanded = w.linear(w.layerNorm(x), 2 * kModel, form, "conv_in");
    const Var gate = w.unary("sigmoid", w.slice(expanded, {0, 0, kModel}, {1, T, 2 * kModel}));
    const Var gated = w.binary("mul", w.slice(expanded, {0, 0, 0}, {1, T, kModel}), gate);
    const Var pastTime = w.reshape(w.slice(cacheTime, {0, layer, 0, 0}, {1, layer + 1, kModel, kConvContext}),
                                   {1, kModel, kConvContext});
    const Var timeline = w.concat({pastTime, w.transpose(gated, {0, 2, 1})}, 2);
    caches.convolution =
        w.reshape(w.slice(timeline, {0, 0, T}, {1, kModel, kConvContext + T}), {1, 1, kModel, kConvContext});
    const Var depthwise =
        w.conv(timeline, w.constant("conv_dw_w", {kModel, 1, kConvKernel}, std::sqrt(3.0f / kConvKernel)),
               w.constant("conv_dw_b", {kModel}, 0.02f), kModel, {1}, {}, kModel, {T});
    // Batch norm folded to a scale and a shift per channel.
    const Var normalised =
        w.binary("add", w.binary("mul", depthwise, w.constant("conv_bn_scale", {1, kModel, 1}, 0.5f)),
                 w.constant("conv_bn_shift", {1, kModel, 1}, 0.05f));
    const Var activated = w.transpose(w.unary("silu", normalised), {0, 2, 1});
    x = w.binary("add", x, w.linear(activated, kModel, form, "conv_out"));

    x = feedForward(w, x, form);
    return w.layerNorm(x);
}

void writeEncoder(const std::filesystem::path& folder, const NemotronSizeBundleOptions& options,
                  std::int64_t chunkMelFrames) {
    Writer w(options, 1);
    auto& b = w.b;
    const std::int64_t kAttentionContext = geometryOf(options).attentionContext;
    const std::int64_t melFrames = chunkMelFrames + kPreEncodeCache;
    const std::int64_t T = chunkMelFrames / 8;
    const std::int64_t L = options.layers;
    const Var mel = b.input("mel", "fp32", {1, kMelBands, melFrames});
    b.input("mel_length", "int32", {1});
    const Var cacheChannel = b.input("cache_channel", "fp32", {1, L, kAttentionContext, kModel});
    const Var cacheTime = b.input("cache_time", "fp32", {1, L, kModel, kConvContext});
    const Var cacheLen = b.input("cache_len", "int32", {1});
    std::optional<Var> prompt;
    if (options.multilingual) prompt = b.input("prompt_id", "int32", {1});

    Var x = subsample(w, mel, melFrames, T, options.weights);
    if (prompt) {
        // The language prompt: a learnt vector per prompt added to every frame.
        const Var table = w.constant("prompt_table", {kPrompts, kModel}, 0.5f);
        const Var vector = b.op("gather", "prompt_vector",
                                {{"x", table}, {"indices", *prompt}, {"axis", b.i(0)}}, "fp32", {1, kModel});
        x = b.op("add", "prompted", {{"x", x}, {"y", w.reshape(vector, {1, 1, kModel})}}, "fp32", x.shape);
    }
    std::vector<Var> attentionCaches, convolutionCaches;
    for (int layer = 0; layer < L; ++layer) {
        LayerCaches caches;
        x = conformerLayer(w, x, cacheChannel, cacheTime, layer, T, kAttentionContext, options.weights,
                           caches);
        attentionCaches.push_back(caches.attention);
        convolutionCaches.push_back(caches.convolution);
    }
    b.output(b.op("transpose", "encoded", {{"x", x}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, kModel, T}));
    if (options.multilingual) {
        // The frames already projected to the decoder's width, time-major, for the joints that take them.
        const Var projected = w.linear(x, kDecoderHidden, options.weights, "encoder_proj");
        b.output(b.op("identity", "encoder_proj", {{"x", projected}}, "fp32", projected.shape));
    }
    const auto stack = [&](const std::vector<Var>& parts, const std::string& output) {
        if (parts.size() == 1)
            return b.op("identity", output, {{"x", parts.front()}}, "fp32", parts.front().shape);
        Shape shape = parts.front().shape;
        shape[1] = static_cast<std::int64_t>(parts.size());
        return b.op("concat", output,
                    {{"values", Builder::list(parts)}, {"axis", b.i(1)}, {"interleave", b.b(false)}}, "fp32",
                    shape);
    };
    b.output(stack(attentionCaches, "cache_channel_out"));
    b.output(stack(convolutionCaches, "cache_time_out"));
    const Var grown = b.op("add", "cache_len_grown", {{"x", cacheLen}, {"y", b.ints({T})}}, "int32", {1});
    b.output(
        b.op("minimum", "cache_len_out", {{"x", grown}, {"y", b.ints({kAttentionContext})}}, "int32", {1}));
    b.write(folder);
}

void writeDecoder(const std::filesystem::path& folder, const NemotronSizeBundleOptions& options) {
    Writer w(options, 2);
    auto& b = w.b;
    const std::int64_t kLogits = geometryOf(options).logits();
    const Var token = b.input("token", "int32", {1, 1});
    b.input("token_length", "int32", {1});
    const Var hIn = b.input("h_in", "fp32", {kDecoderLayers, 1, kDecoderHidden});
    const Var cIn = b.input("c_in", "fp32", {kDecoderLayers, 1, kDecoderHidden});
    const Var table = w.constant("embedding", {kLogits, kDecoderHidden}, 1.0f);
    Var x = b.op("gather", "embedded", {{"x", table}, {"indices", token}, {"axis", b.i(0)}}, "fp32",
                 {1, 1, kDecoderHidden});
    std::vector<Var> hs, cs;
    const float bound = std::sqrt(1.0f / kDecoderHidden);
    // The recurrent weights in the bundle's weight form, as a converter quantising the whole model writes them.
    const float gain = 1.0f / std::sqrt(3.0f); // weight()'s bound sqrt(3 / in) brought to sqrt(1 / in)
    for (int layer = 0; layer < kDecoderLayers; ++layer) {
        const auto state = [&](const Var& all) {
            return w.reshape(w.slice(all, {layer, 0, 0}, {layer + 1, 1, kDecoderHidden}),
                             {1, kDecoderHidden});
        };
        const auto outs =
            b.ops("lstm",
                  {{w.name("lstm_y"), "fp32", {1, 1, kDecoderHidden}},
                   {w.name("lstm_h"), "fp32", {1, kDecoderHidden}},
                   {w.name("lstm_c"), "fp32", {1, kDecoderHidden}}},
                  {{"x", x},
                   {"initial_h", state(hIn)},
                   {"initial_c", state(cIn)},
                   {"weight_ih", w.weight("lstm_wih", 4 * kDecoderHidden, kDecoderHidden, options.weights, gain)},
                   {"weight_hh", w.weight("lstm_whh", 4 * kDecoderHidden, kDecoderHidden, options.weights, gain)},
                   {"bias", w.constant("lstm_bias", {4 * kDecoderHidden}, bound)},
                   {"direction", b.s("forward")},
                   {"output_sequence", b.b(true)},
                   {"recurrent_activation", b.s("sigmoid")},
                   {"cell_activation", b.s("tanh")},
                   {"activation", b.s("tanh")}});
        x = outs[0];
        hs.push_back(w.reshape(outs[1], {1, 1, kDecoderHidden}));
        cs.push_back(w.reshape(outs[2], {1, 1, kDecoderHidden}));
    }
    b.output(b.op("reshape", "decoder_out", {{"x", x}, {"shape", b.ints({1, kDecoderHidden, 1})}}, "fp32",
                  {1, kDecoderHidden, 1}));
    const auto stack = [&](const std::vector<Var>& parts, const std::string& output) {
        return b.op("concat", output,
                    {{"values", Builder::list(parts)}, {"axis", b.i(0)}, {"interleave", b.b(false)}}, "fp32",
                    {kDecoderLayers, 1, kDecoderHidden});
    };
    b.output(stack(hs, "h_out"));
    b.output(stack(cs, "c_out"));
    b.write(folder);
}

void writeJoint(const std::filesystem::path& folder, const NemotronSizeBundleOptions& options) {
    Writer w(options, 3);
    auto& b = w.b;
    const std::int64_t kVocabulary = geometryOf(options).vocabulary, kLogits = kVocabulary + 1;
    const Var encoder = w.reshape(b.input("encoder", "fp32", {1, kModel, 1}), {1, kModel});
    const Var decoder = w.reshape(b.input("decoder", "fp32", {1, kDecoderHidden, 1}), {1, kDecoderHidden});
    const Var sum = w.binary("add", w.linear(encoder, kDecoderHidden, options.weights, "joint_enc"),
                             w.linear(decoder, kDecoderHidden, options.weights, "joint_dec", kDecoderGain));
    const Var hidden = w.unary("relu", sum);
    // The blank leads by a margin that most frames keep, as in speech with pauses.
    std::vector<float> bias(kLogits, 0.0f);
    bias[kVocabulary] = options.multilingual ? kMultilingualBlankLead : kEnglishBlankLead;
    const Var weight = w.weight("joint_out_w", kLogits, kDecoderHidden, options.weights);
    const Var scores = b.op(
        "linear", "joint_scores",
        {{"x", hidden}, {"weight", weight}, {"bias", b.constant("joint_out_b", "fp32", {kLogits}, bias)}},
        "fp32", {1, kLogits});
    b.output(b.op("reshape", "logits", {{"x", scores}, {"shape", b.ints({1, 1, 1, kLogits})}}, "fp32",
                  {1, 1, 1, kLogits}));
    b.write(folder);
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

} // namespace

SizeBundleWeights parseSizeBundleWeights(std::string_view text) {
    if (text == "fp32") return SizeBundleWeights::fp32;
    if (text == "fp16") return SizeBundleWeights::fp16;
    if (text == "int8") return SizeBundleWeights::int8;
    throw std::invalid_argument("weights must be fp32, fp16 or int8, not \"" + std::string(text) + "\"");
}

void writeNemotronSizeBundle(const std::filesystem::path& folder, const NemotronSizeBundleOptions& options) {
    if (options.chunkMs != 560 && options.chunkMs != 1120)
        throw std::invalid_argument("the chunk length must be 560 or 1120 ms");
    if (options.layers < 1 || options.layers > kMaxLayers)
        throw std::invalid_argument("the layer count must lie in 1..24");
    const std::int64_t chunkMelFrames = options.chunkMs / 10;
    const Geometry geometry = geometryOf(options);
    const std::int64_t kVocabulary = geometry.vocabulary;
    std::filesystem::create_directories(options.multilingual ? folder : folder / "encoder");
    foundation::OrderedJson metadata{
        {"sample_rate", 16000},
        {"mel_features", kMelBands},
        {"chunk_mel_frames", chunkMelFrames},
        {"chunk_ms", options.chunkMs},
        {"pre_encode_cache", kPreEncodeCache},
        {"total_mel_frames", chunkMelFrames + kPreEncodeCache},
        {"vocab_size", kVocabulary},
        {"blank_idx", kVocabulary},
        {"encoder_dim", kModel},
        {"decoder_hidden", kDecoderHidden},
        {"decoder_layers", kDecoderLayers},
        {"cache_channel_shape", Shape{1, options.layers, geometry.attentionContext, kModel}},
        {"cache_time_shape", Shape{1, options.layers, kModel, kConvContext}},
    };
    foundation::OrderedJson vocabulary = foundation::OrderedJson::object();
    for (std::int64_t id = 0; id < kVocabulary; ++id)
        vocabulary[std::to_string(id)] =
            (id % 3 == 0 ? "\u2581" : "") + std::string("p") + std::to_string(id);
    if (options.multilingual) {
        // The last ids are language tags, as the published vocabulary ends with them.
        const std::vector<std::string> tags{"en-US", "fr-FR", "de-DE", "es-ES", "hi-IN", "zh-CN"};
        foundation::OrderedJson dictionary{{"auto", kDefaultPrompt}};
        std::vector<std::int64_t> tagIds;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const std::int64_t id = kVocabulary - static_cast<std::int64_t>(tags.size() - i);
            vocabulary[std::to_string(id)] = "<" + tags[i] + ">";
            tagIds.push_back(id);
            dictionary[tags[i]] = static_cast<std::int64_t>(i);
        }
        metadata["num_prompts"] = kPrompts;
        metadata["default_prompt_id"] = kDefaultPrompt;
        metadata["prompt_dictionary"] = dictionary;
        metadata["lang_tag_token_ids"] = tagIds;
    }
    writeText(folder / "metadata.json", metadata.dump(2) + "\n");
    writeText(folder / "tokenizer.json", vocabulary.dump(2) + "\n");
    if (options.multilingual)
        writeEncoder(folder / "encoder.mlmodelc", options, chunkMelFrames);
    else
        writeEncoder(folder / "encoder" / "encoder_int8.mlmodelc", options, chunkMelFrames);
    writeDecoder(folder / "decoder.mlmodelc", options);
    writeJoint(folder / "joint.mlmodelc", options);
}

std::uintmax_t nemotronSizeBundleWeightBytes(const std::filesystem::path& folder) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() == "weight.bin") bytes += entry.file_size();
    return bytes;
}

namespace {

void writeSizeBundleCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
                            bool multilingual) {
    FixtureArguments read(arguments);
    NemotronSizeBundleOptions options;
    options.multilingual = multilingual;
    try {
        if (const auto weights = read.value("--weights")) options.weights = parseSizeBundleWeights(*weights);
        if (const auto chunk = read.number("--chunk-ms")) options.chunkMs = static_cast<int>(*chunk);
        if (const auto seed = read.number("--seed")) options.seed = static_cast<std::uint64_t>(*seed);
        if (const auto layers = read.number("--layers")) options.layers = static_cast<int>(*layers);
        read.finish();
        if (options.chunkMs != 560 && options.chunkMs != 1120)
            throw std::invalid_argument("--chunk-ms must be 560 or 1120");
        if (options.layers < 1 || options.layers > kMaxLayers)
            throw std::invalid_argument("--layers must lie in 1..24");
    } catch (const std::invalid_argument& error) {
        throw FixtureUsageError(error.what());
    }
    std::printf("Writing a %d-layer %d ms %s bundle with %s weights to %s ...\n", options.layers,
                options.chunkMs, multilingual ? "multilingual" : "English",
                options.weights == SizeBundleWeights::fp32   ? "fp32"
                : options.weights == SizeBundleWeights::fp16 ? "fp16"
                                                             : "int8",
                folder.c_str());
    std::fflush(stdout);
    writeNemotronSizeBundle(folder, options);
    std::printf("Wrote %.1f MB of weights\n",
                static_cast<double>(nemotronSizeBundleWeightBytes(folder)) / 1e6);
}

} // namespace

void writeNemotronSizeBundleCommand(const std::filesystem::path& folder,
                                    const std::vector<std::string>& arguments) {
    writeSizeBundleCommand(folder, arguments, false);
}

void writeNemotronMultilingualSizeBundleCommand(const std::filesystem::path& folder,
                                                const std::vector<std::string>& arguments) {
    writeSizeBundleCommand(folder, arguments, true);
}

} // namespace ondrel::test
