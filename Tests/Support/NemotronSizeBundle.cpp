/*
 * Writes a Nemotron-style streaming bundle, English or multilingual, whose graphs carry the
 * bundle's input and output names and cache shapes with seeded weights, sized by a layer count and
 * a weight form. writeNemotronSizeBundle checks the options, writes metadata.json and
 * tokenizer.json, then the encoder, decoder and joint, each through a sizegraph Writer and its
 * Builder. The encoder chains cache-aware conformer layers; each reads its own slice of the
 * stacked caches and hands back new ones, which are stacked again as outputs. The command wrappers
 * parse flags, turn invalid_argument into FixtureUsageError and report the weight size written.
 */
#include "Support/NemotronSizeBundle.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/SizeBundleGraph.hpp"

#include "Platform/Foundation/Json.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace ondrel::test {
namespace {

using namespace sizegraph;

constexpr std::int64_t kMelBands = 128;
constexpr std::int64_t kPreEncodeCache = 9;
constexpr std::int64_t kConvKernel = 9;
// With a kernel of 9 the cache holds 8 frames, just enough that a chunk of T new frames yields T
// outputs.
constexpr std::int64_t kConvContext = kConvKernel - 1; // past frames the convolution cache keeps
constexpr std::int64_t kDecoderHidden = 640;
constexpr std::int64_t kDecoderLayers = 2;
constexpr std::int64_t kPrompts = 128; // multilingual: language prompts the encoder knows
// Written as "default_prompt_id" and as the "auto" entry; it indexes the prompt table, so it must
// stay below kPrompts.
constexpr std::int64_t kDefaultPrompt = 101;
// How far the blank leads the other scores: the largest of many random scores grows with their count.
// The decoder's weight in the joint: strong enough that an emitted token moves the scores on, so that a
// token is not emitted again and again on one frame.
constexpr float kDecoderGain = 4.0f;
// Used as the blank's bias in the joint; the multilingual lead is larger because 13087 non-blank
// scores compete with it instead of 1024.
constexpr float kEnglishBlankLead = 2.6f, kMultilingualBlankLead = 3.0f;

// What the English and the multilingual bundles differ in.
struct Geometry {
    // The blank takes id `vocabulary`, so the joint scores vocabulary + 1 logits.
    std::int64_t vocabulary;       // token ids; the blank is the next id
    std::int64_t attentionContext; // past frames the attention cache keeps
    std::int64_t logits() const { return vocabulary + 1; }
};

// English: 1024 tokens and 70 cached attention frames; multilingual: 13087 tokens and 56 frames.
Geometry geometryOf(const NemotronSizeBundleOptions& options) {
    return options.multilingual ? Geometry{13087, 56} : Geometry{1024, 70};
}
// Bounds the layer count both in writeNemotronSizeBundle and in the command's flag.
constexpr int kMaxLayers = 24;

struct LayerCaches {
    // The third dimension is the geometry's attentionContext, so 56 rather than 70 in the
    // multilingual bundle.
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
    // Takes row `layer` of the stacked cache [1, L, C, kModel] and drops the layer axis.
    const Var past =
        w.reshape(w.slice(cacheChannel, {0, layer, 0, 0}, {1, layer + 1, kAttentionContext, kModel}),
                  {1, kAttentionContext, kModel});
    const Var context = w.concat({past, normed}, 1);
    // The new cache is the context without its oldest T frames; with C = 70 and T = 7 the context
    // has 77 frames and frames 7..76 are kept.
    caches.attention =
        w.reshape(w.slice(context, {0, T, 0}, {1, S, kModel}), {1, 1, kAttentionContext, kModel});
    // Residual add: the chunk is updated by attention from its normed frames over the cached and
    // new context.
    x = w.binary("add", x, selfAttention(w, normed, context, form));

    // Convolution module: gated pointwise, causal depthwise over the cached frames, pointwise.
    const Var gated = gatedPointwise(w, x, form);
    const Var pastTime = w.reshape(w.slice(cacheTime, {0, layer, 0, 0}, {1, layer + 1, kModel, kConvContext}),
                                   {1, kModel, kConvContext});
    // Transposed to channel-major so the past 8 frames and the T new ones line up as [1, kModel, 8
    // + T].
    const Var timeline = w.concat({pastTime, w.transpose(gated, {0, 2, 1})}, 2);
    // Keeps the last 8 frames of the timeline for the next chunk, matching kConvContext.
    caches.convolution =
        w.reshape(w.slice(timeline, {0, 0, T}, {1, kModel, kConvContext + T}), {1, 1, kModel, kConvContext});
    // One group per channel makes the convolution depthwise; with no padding 8 + T frames and a
    // kernel of 9 give exactly T outputs (T = 7: 15 frames in, 7 out).
    const Var depthwise =
        w.conv(timeline, w.constant("conv_dw_w", {kModel, 1, kConvKernel}, std::sqrt(3.0f / kConvKernel)),
               w.constant("conv_dw_b", {kModel}, 0.02f), kModel, {1}, {}, kModel, {T});
    x = w.binary("add", x, convolutionOutput(w, depthwise, form));

    x = feedForward(w, x, form);
    return w.layerNorm(x);
}

void writeEncoder(const std::filesystem::path& folder, const NemotronSizeBundleOptions& options,
                  std::int64_t chunkMelFrames) {
    Writer w(options.seed, 1);
    auto& b = w.b;
    const std::int64_t kAttentionContext = geometryOf(options).attentionContext;
    // The chunk plus 9 carried-over mel frames: 56 + 9 = 65 at 560 ms.
    const std::int64_t melFrames = chunkMelFrames + kPreEncodeCache;
    // Subsampling by 8 gives 7 encoder frames for 560 ms (56 mel frames) and 14 for 1120 ms.
    const std::int64_t T = chunkMelFrames / 8;
    const std::int64_t L = options.layers;
    const Var mel = b.input("mel", "fp32", {1, kMelBands, melFrames});
    b.input("mel_length", "int32", {1});
    const Var cacheChannel = b.input("cache_channel", "fp32", {1, L, kAttentionContext, kModel});
    const Var cacheTime = b.input("cache_time", "fp32", {1, L, kModel, kConvContext});
    const Var cacheLen = b.input("cache_len", "int32", {1});
    std::optional<Var> prompt;
    // Only the multilingual encoder takes a prompt id, so the English graph has no such input.
    if (options.multilingual) prompt = b.input("prompt_id", "int32", {1});

    Var x = subsample(w, mel, kMelBands, melFrames, T, options.weights);
    if (prompt) {
        // The language prompt: a learnt vector per prompt added to every frame.
        const Var table = w.constant("prompt_table", {kPrompts, kModel}, 0.5f);
        // Gathers the prompt's row of the table, which is then broadcast over every frame of the
        // chunk.
        const Var vector = b.op("gather", "prompt_vector",
                                {{"x", table}, {"indices", *prompt}, {"axis", b.i(0)}}, "fp32", {1, kModel});
        x = b.op("add", "prompted", {{"x", x}, {"y", w.reshape(vector, {1, 1, kModel})}}, "fp32", x.shape);
    }
    std::vector<Var> attentionCaches, convolutionCaches;
    // Layers run in order, each feeding the next; its caches are collected in layer order so that
    // stacking puts layer k at index k.
    for (int layer = 0; layer < L; ++layer) {
        LayerCaches caches;
        x = conformerLayer(w, x, cacheChannel, cacheTime, layer, T, kAttentionContext, options.weights,
                           caches);
        attentionCaches.push_back(caches.attention);
        convolutionCaches.push_back(caches.convolution);
    }
    // "encoded" is channel-major [1, kModel, T], while x stays time-major.
    b.output(b.op("transpose", "encoded", {{"x", x}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, kModel, T}));
    if (options.multilingual) {
        // The frames already projected to the decoder's width, time-major, for the joints that take them.
        const Var projected = w.linear(x, kDecoderHidden, options.weights, "encoder_proj");
        b.output(b.op("identity", "encoder_proj", {{"x", projected}}, "fp32", projected.shape));
    }
    // Concatenates per-layer caches along axis 1; a single layer goes through an identity op so
    // the output still carries its name.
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
    // The valid cache length grows by T per chunk and saturates at the context, e.g. 0, 7, 14 ...
    // up to 70 after ten 560 ms English chunks.
    const Var grown = b.op("add", "cache_len_grown", {{"x", cacheLen}, {"y", b.ints({T})}}, "int32", {1});
    b.output(
        b.op("minimum", "cache_len_out", {{"x", grown}, {"y", b.ints({kAttentionContext})}}, "int32", {1}));
    b.write(folder);
}

// Maps one token and the previous h and c states to "decoder_out" and the next states.
void writeDecoder(const std::filesystem::path& folder, const NemotronSizeBundleOptions& options) {
    Writer w(options.seed, 2);
    auto& b = w.b;
    const std::int64_t kLogits = geometryOf(options).logits();
    const Var token = b.input("token", "int32", {1, 1});
    b.input("token_length", "int32", {1});
    const Var hIn = b.input("h_in", "fp32", {kDecoderLayers, 1, kDecoderHidden});
    const Var cIn = b.input("c_in", "fp32", {kDecoderLayers, 1, kDecoderHidden});
    const PredictionNetwork net =
        predictionNetwork(w, token, hIn, cIn, kLogits, kDecoderHidden, kDecoderLayers, options.weights);
    // Reshaped to [1, 640, 1], the shape the joint's "decoder" input expects.
    b.output(b.op("reshape", "decoder_out", {{"x", net.out}, {"shape", b.ints({1, kDecoderHidden, 1})}}, "fp32",
                  {1, kDecoderHidden, 1}));
    // Stacks the per-layer states along axis 0 back into the [2, 1, 640] shape of h_in and c_in.
    const auto stack = [&](const std::vector<Var>& parts, const std::string& output) {
        return b.op("concat", output,
                    {{"values", Builder::list(parts)}, {"axis", b.i(0)}, {"interleave", b.b(false)}}, "fp32",
                    {kDecoderLayers, 1, kDecoderHidden});
    };
    b.output(stack(net.h, "h_out"));
    b.output(stack(net.c, "c_out"));
    b.write(folder);
}

void writeJoint(const std::filesystem::path& folder, const NemotronSizeBundleOptions& options) {
    Writer w(options.seed, 3);
    auto& b = w.b;
    const std::int64_t kVocabulary = geometryOf(options).vocabulary, kLogits = kVocabulary + 1;
    const Var encoder = w.reshape(b.input("encoder", "fp32", {1, kModel, 1}), {1, kModel});
    const Var decoder = w.reshape(b.input("decoder", "fp32", {1, kDecoderHidden, 1}), {1, kDecoderHidden});
    // Projects both inputs to 640 and adds them; the decoder side is scaled by kDecoderGain.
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
    // Reshaped to [1, 1, 1, vocabulary + 1] logits.
    b.output(b.op("reshape", "logits", {{"x", scores}, {"shape", b.ints({1, 1, 1, kLogits})}}, "fp32",
                  {1, 1, 1, kLogits}));
    b.write(folder);
}

} // namespace

void writeNemotronSizeBundle(const std::filesystem::path& folder, const NemotronSizeBundleOptions& options) {
    // Checked here as well, since callers may pass options without going through the command.
    if (options.chunkMs != 560 && options.chunkMs != 1120)
        throw std::invalid_argument("the chunk length must be 560 or 1120 ms");
    if (options.layers < 1 || options.layers > kMaxLayers)
        throw std::invalid_argument("the layer count must lie in 1..24");
    // 10 ms per mel frame: 560 ms gives 56 frames, 1120 ms gives 112.
    const std::int64_t chunkMelFrames = options.chunkMs / 10;
    const Geometry geometry = geometryOf(options);
    const std::int64_t kVocabulary = geometry.vocabulary;
    // The multilingual bundle keeps every file at the top of `folder`; the English encoder lives
    // under "encoder", and creating that path also creates `folder`.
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
            // The six tags overwrite the last six ids: with 13087 tokens en-US is 13081 and zh-CN
            // 13086, while their prompt ids are 0 to 5.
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
    return sizeBundleWeightBytes(folder);
}

namespace {

void writeSizeBundleCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
                            bool multilingual) {
    FixtureArguments read(arguments);
    NemotronSizeBundleOptions options;
    options.multilingual = multilingual;
    try {
        if (const auto weights = read.value("--weights")) options.weights = parseSizeBundleWeights(*weights);
        if (const auto chunk = read.number("--chunk-ms", 560, 1120, true))
            options.chunkMs = static_cast<int>(*chunk);
        // The bound is 2^53, the largest range in which a double holds every integer exactly, so
        // the cast to uint64 loses nothing.
        if (const auto seed = read.number("--seed", 0, 9007199254740992.0, true))
            options.seed = static_cast<std::uint64_t>(*seed);
        if (const auto layers = read.number("--layers", 1, kMaxLayers, true))
            options.layers = static_cast<int>(*layers);
        read.finish();
        // read.number only bounds the value to 560..1120, so values in between such as 800 are
        // rejected here.
        if (options.chunkMs != 560 && options.chunkMs != 1120)
            throw std::invalid_argument("--chunk-ms must be 560 or 1120");
        if (options.layers < 1 || options.layers > kMaxLayers)
            throw std::invalid_argument("--layers must lie in 1..24");
    } catch (const std::invalid_argument& error) {
        // Any invalid value, from parsing or from these checks, surfaces as a usage error of the
        // command.
        throw FixtureUsageError(error.what());
    }
    std::printf("Writing a %d-layer %d ms %s bundle with %s weights to %s ...\n", options.layers,
                options.chunkMs, multilingual ? "multilingual" : "English",
                options.weights == SizeBundleWeights::fp32   ? "fp32"
                : options.weights == SizeBundleWeights::fp16 ? "fp16"
                                                             : "int8",
                folder.c_str());
    // Flushed so the message shows before the write, which may take a while for large layer
    // counts.
    std::fflush(stdout);
    writeNemotronSizeBundle(folder, options);
    // Reports the weight bytes of the written folder in decimal megabytes.
    std::printf("Wrote %.1f MB of weights\n",
                static_cast<double>(nemotronSizeBundleWeightBytes(folder)) / 1e6);
}

} // namespace

void writeNemotronSizeBundleCommand(const std::filesystem::path& folder,
                                    const std::vector<std::string>& arguments) {
    // The English family: no prompt input, flat vocabulary of 1024 tokens.
    writeSizeBundleCommand(folder, arguments, false);
}

void writeNemotronMultilingualSizeBundleCommand(const std::filesystem::path& folder,
                                                const std::vector<std::string>& arguments) {
    // The multilingual family: prompt input, language tags and "encoder_proj".
    writeSizeBundleCommand(folder, arguments, true);
}

} // namespace ondrel::test
