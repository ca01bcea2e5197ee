/*
 * Writes a small multilingual tone-transcription bundle for tests: a compiled encoder that turns
 * mel energy at fixed tone frequencies into per-frame channel values; decoder, joint and fused
 * decoder-joint models that score those channels; optional metadata and tokenizer JSON; and speech
 * made of matching tone bursts. Every model is built from the same tones() table. A tone's id is
 * its encoder channel, its decoder channel and its logit index, while index 0 scores as unknown
 * and index kC as blank. writeMultilingualToneBundle picks the models to write from the options.
 * writeMultilingualToneBundleCommand parses the flags, synthesizes the speech before writing so
 * that a bad word fails early, and then writes the bundle and the WAV.
 */
#include "Support/MultilingualToneBundle.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"
#include "Support/MLPackageWriter.hpp"

#include "Platform/Foundation/Json.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace ondrel::test {
namespace {

constexpr double kSampleRate = 16000.0;
constexpr std::int64_t kMelBands = 128;
// chunk_ms in the metadata is derived from this as 56 × 10 = 560, at ten milliseconds per mel
// frame.
constexpr std::int64_t kChunkMelFrames = 56;
constexpr std::int64_t kPreEncodeCache = 9;
// The mel input carries 9 cached frames ahead of the 56 new ones, so it is 65 frames wide.
constexpr std::int64_t kTotalMelFrames = kChunkMelFrames + kPreEncodeCache;
constexpr std::int64_t kPool = 8;
// Each chunk yields 56 / 8 = 7 encoder frames. The reshape in writeEncoder needs kChunkMelFrames
// to stay a multiple of kPool.
constexpr std::int64_t kFrames = kChunkMelFrames / kPool;
constexpr std::int64_t kC = multilingualToneChannels;
// Logit index 0 is unknown and index kC is blank; the tone ids in between index every kC-wide and
// kLogits-wide table below, so they must stay under kC.
constexpr std::int64_t kLogits = kC + 1;
constexpr std::int64_t kHidden = 640;
// Only the pass-through outputs, the stateful cache and the metadata use these shapes; no other op
// reads the caches.
const std::vector<std::int64_t> kCacheChannelShape{1, 1, 4, 8};
const std::vector<std::int64_t> kCacheTimeShape{1, 1, 8, 2};
constexpr float kBlankScore = -5.0f;
constexpr float kUnknownScore = -1000.0f;

using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;

// `id` is the token id and channel, `piece` the tokenizer text, and `hz` the burst frequency that
// the encoder's band selection listens for.
struct Tone {
    std::int32_t id;
    std::string piece;
    double hz;
};

const std::vector<Tone>& tones() {
    static const std::vector<Tone> t{
        {1, "\u2581do", 406.25}, {2, "\u2581re", 593.75}, {3, "\u2581mi", 906.25}, {4, "\u2581fa", 1343.75},
        {5, "\u2581sol", 2000.0}, {6, "\u2581la", 3000.0}, {7, "\u2581ti", 4500.0}, {8, "<en-US>", 5500.0},
        {9, "<fr-FR>", 6500.0},
    };
    return t;
}

// Uses the Slaney-style mel scale: linear at 200/3 Hz per mel below 1000 Hz, and logarithmic above
// with ln(6.4)/27 per mel. For example, 1000 Hz → 15 mel and 8000 Hz → about 45.25 mel.
double hzToMel(double hz) {
    constexpr double fSp = 200.0 / 3.0;
    const double minLogMel = 1000.0 / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return hz < 1000.0 ? hz / fSp : minLogMel + std::log(hz / 1000.0) / logStep;
}

// Band centres lie at top·(m+1)/129. For 406.25 Hz the target is about 6.09 mel and the spacing
// about 0.3507, so m+1 ≈ 17.4, which rounds to 17 and gives band 16. The strict < keeps the lower
// band on a tie.
int nearestMelBand(double hz) {
    const double top = hzToMel(kSampleRate / 2), target = hzToMel(hz);
    int best = 0;
    double bestDistance = INFINITY;
    for (int m = 0; m < kMelBands; ++m) {
        const double d = std::abs(top * (m + 1) / (kMelBands + 1) - target);
        if (d < bestDistance) bestDistance = d, best = m;
    }
    return best;
}

// The identity gives the output a chosen name apart from the inner op's name. It also lets a graph
// input, such as a cache, be returned as an output.
Var out(Builder& b, const Var& v, const std::string& name) {
    Var o = b.op("identity", name, {{"x", v}}, v.dtype, v.shape);
    b.output(o);
    return o;
}

void writeEncoder(const std::filesystem::path& folder, const MultilingualToneBundleOptions& o) {
    // The state ops used below need the program13 dialect; the stateless encoder uses program10.
    Builder b(o.statefulEncoder ? Builder::Dialect::program13 : Builder::Dialect::program10);
    const Var mel = b.input("mel", "fp32", {1, kMelBands, kTotalMelFrames});
    b.input("mel_length", "int32", {1});
    Var cacheChannel, cacheTime;
    if (!o.statefulEncoder) {
        cacheChannel = b.input("cache_channel", "fp32", kCacheChannelShape);
        cacheTime = b.input("cache_time", "fp32", kCacheTimeShape);
    }
    const Var cacheLen = b.input("cache_len", "int32", {1});
    b.input("prompt_id", "int32", {1});
    // Each prediction reads the state, adds 1 to every element and writes it back, so tests can
    // count encoder calls through the state.
    if (o.statefulEncoder) {
        const Var st = b.state("cache_channel_state", "fp32", kCacheChannelShape);
        const Var r = b.op("read_state", "cache_channel_read", {{"input", st}}, "fp32", kCacheChannelShape);
        const Var n = b.op("add", "cache_channel_next", {{"x", r}, {"y", b.f(1.0f)}}, "fp32", kCacheChannelShape);
        b.call("write_state", {{"data", n}, {"input", st}});
    }
    // Drops the 9 pre-encode cache frames and keeps frames 9 to 64.
    const Var chunk = b.op("slice_by_index", "chunk_frames",
                           {{"x", mel}, {"begin", b.ints({0, 0, kPreEncodeCache})}, {"end", b.ints({1, kMelBands, kTotalMelFrames})}},
                           "fp32", {1, kMelBands, kChunkMelFrames});
    const Var grouped = b.op("reshape", "grouped", {{"x", chunk}, {"shape", b.ints({1, kMelBands, kFrames, kPool})}}, "fp32",
                             {1, kMelBands, kFrames, kPool});
    // Encoder frame f is the mean of chunk frames 8f to 8f+7.
    const Var pooled = b.op("reduce_mean", "pooled", {{"x", grouped}, {"axes", b.ints({-1})}, {"keep_dims", b.b(false)}},
                            "fp32", {1, kMelBands, kFrames});
    std::vector<float> select(kC * kMelBands, 0.0f);
    // Row t.id has a single 1 at the band nearest its tone, so channel t reads that band's pooled
    // energy. Channels 0 and kC have no tone and stay zero.
    for (const Tone& t : tones()) select[t.id * kMelBands + nearestMelBand(t.hz)] = 1.0f;
    const Var selection = b.constant("tone_bands", "fp32", {1, kC, kMelBands}, select);
    // [1, kC, 128] × [1, 128, 7] → [1, kC, 7].
    const Var encoded = b.op("matmul", "encoded_values", {{"x", selection}, {"y", pooled}}, "fp32", {1, kC, kFrames});
    out(b, encoded, "encoded");
    // The projection turns the values time-major and copies channel i into hidden slot i, with the
    // rest zero. projectedRows slices the first kC slots back, which requires kC ≤ 640.
    if (o.encoderProjection) {
        const Var tm = b.op("transpose", "encoded_time_major", {{"x", encoded}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, kFrames, kC});
        std::vector<float> pad(kC * kHidden, 0.0f);
        for (std::int64_t i = 0; i < kC; ++i) pad[i * kHidden + i] = 1.0f;
        const Var p = b.constant("projection", "fp32", {1, kC, kHidden}, pad);
        out(b, b.op("matmul", "projected", {{"x", tm}, {"y", p}}, "fp32", {1, kFrames, kHidden}), "encoder_proj");
    }
    if (!o.statefulEncoder) {
        out(b, cacheChannel, "cache_channel_out");
        out(b, cacheTime, "cache_time_out");
    }
    out(b, cacheLen, "cache_len_out");
    b.write(folder);
}

struct DecoderInputs {
    Var token, hIn, cIn;
};

DecoderInputs decoderInputs(Builder& b) {
    DecoderInputs in{b.input("token", "int32", {1, 1}), {}, {}};
    b.input("token_length", "int32", {1});
    in.hIn = b.input("h_in", "fp32", {1, 1, kHidden});
    in.cIn = b.input("c_in", "fp32", {1, 1, kHidden});
    return in;
}

// [1, 640, 1]: the repeat penalty on the last token's channel.
Var decoderOut(Builder& b, const Var& token, float penalty) {
    // Row t.id holds `penalty` at column t.id. decoder_out for a last token t therefore carries
    // the penalty on channel t only, and tokens 0 and kC give all zeros.
    std::vector<float> table(kLogits * kHidden, 0.0f);
    for (const Tone& t : tones()) table[t.id * kHidden + t.id] = penalty;
    const Var e = b.constant("token_embedding", "fp32", {kLogits, kHidden}, table);
    const Var g = b.op("gather", "token_vector", {{"x", e}, {"indices", token}, {"axis", b.i(0)}}, "fp32", {1, 1, kHidden});
    return b.op("transpose", "token_column", {{"x", g}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, kHidden, 1});
}

// h_out is h_in + 1, so each decoder call visibly advances the state; c_out passes through.
void stateOutputs(Builder& b, const DecoderInputs& in) {
    out(b, b.op("add", "h_next", {{"x", in.hIn}, {"y", b.f(1.0f)}}, "fp32", {1, 1, kHidden}), "h_out");
    out(b, in.cIn, "c_out");
}

// Scores [rows, 11] from encoder values [rows, 10] and the decoder column [1, 640, 1].
Var scores(Builder& b, const Var& encoderRows, const Var& decoder, std::int64_t rows) {
    // Keeps the first kC of the 640 decoder channels and adds them to every encoder row,
    // broadcasting [1, kC] over [rows, kC].
    const Var dc = b.op("slice_by_index", "decoder_channels",
                        {{"x", decoder}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, kC, 1})}}, "fp32", {1, kC, 1});
    const Var dr = b.op("reshape", "decoder_row", {{"x", dc}, {"shape", b.ints({1, kC})}}, "fp32", {1, kC});
    const Var sum = b.op("add", "joint_sum", {{"x", encoderRows}, {"y", dr}}, "fp32", {rows, kC});
    // linear gives out[j] = Σ w[j][i]·x[i] + bias[j], so each tone copies its own channel, index 0
    // scores −1000 and blank scores −5. For example, encoder channel 3 at 2.0 with penalty −10 on
    // last token 3 gives −8, so blank wins.
    std::vector<float> w(kLogits * kC, 0.0f), bias(kLogits, 0.0f);
    for (const Tone& t : tones()) w[t.id * kC + t.id] = 1.0f;
    bias[0] = kUnknownScore;
    bias[kC] = kBlankScore;
    return b.op("linear", "joint_scores",
                {{"x", sum}, {"weight", b.constant("joint_weight", "fp32", {kLogits, kC}, w)},
                 {"bias", b.constant("joint_bias", "fp32", {kLogits}, bias)}},
                "fp32", {rows, kLogits});
}

Var columnRows(Builder& b, const Var& encoderColumn) {
    return b.op("reshape", "encoder_row", {{"x", encoderColumn}, {"shape", b.ints({1, kC})}}, "fp32", {1, kC});
}

// The inverse of the encoder projection: it takes the first kC of the 640 hidden values for each
// of `rows` frames.
Var projectedRows(Builder& b, const Var& proj, std::int64_t rows) {
    const Var s = b.op("slice_by_index", "proj_channels",
                       {{"x", proj}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, rows, kC})}}, "fp32", {1, rows, kC});
    return b.op("reshape", "proj_rows", {{"x", s}, {"shape", b.ints({rows, kC})}}, "fp32", {rows, kC});
}

// Reshapes [rows, kLogits] into the four-axis logits layout [1, rows, 1, kLogits].
Var logits4(Builder& b, const Var& s, std::int64_t rows) {
    return b.op("reshape", "logits_values", {{"x", s}, {"shape", b.ints({1, rows, 1, kLogits})}}, "fp32", {1, rows, 1, kLogits});
}

void writeDecoder(const std::filesystem::path& folder, float penalty) {
    Builder b;
    const DecoderInputs in = decoderInputs(b);
    out(b, decoderOut(b, in.token, penalty), "decoder_out");
    stateOutputs(b, in);
    b.write(folder);
}

void writeJoint(const std::filesystem::path& folder) {
    Builder b;
    const Var e = b.input("encoder", "fp32", {1, kC, 1});
    const Var d = b.input("decoder", "fp32", {1, kHidden, 1});
    out(b, logits4(b, scores(b, columnRows(b, e), d, 1), 1), "logits");
    b.write(folder);
}

enum class Fused { plain, argmax, noEncProj };

void writeFused(const std::filesystem::path& folder, Fused kind, float penalty) {
    Builder b;
    const DecoderInputs in = decoderInputs(b);
    // The noEncProj variant reads the projected form [1, 1, 640]; the others read the encoder
    // column [1, kC, 1]. Both reduce to the same [1, kC] row.
    const Var rows = kind == Fused::noEncProj ? projectedRows(b, b.input("encoder_proj", "fp32", {1, 1, kHidden}), 1)
                                              : columnRows(b, b.input("encoder", "fp32", {1, kC, 1}));
    const Var s = scores(b, rows, decoderOut(b, in.token, penalty), 1);
    // Reduces over the kLogits axis to a single int32 token_id instead of returning logits.
    if (kind == Fused::argmax) {
        out(b, b.op("reduce_argmax", "token_index", {{"x", s}, {"axis", b.i(-1)}, {"keep_dims", b.b(false)}}, "int32", {1}),
            "token_id");
    } else {
        out(b, logits4(b, s, 1), "logits");
    }
    stateOutputs(b, in);
    b.write(folder);
}

// The k frames share one decoder column, which scores() broadcasts over the k rows.
void writeBatchedJoint(const std::filesystem::path& folder, std::int64_t k) {
    Builder b;
    const Var p = b.input("encoder_proj", "fp32", {1, k, kHidden});
    const Var d = b.input("decoder", "fp32", {1, kHidden, 1});
    out(b, logits4(b, scores(b, projectedRows(b, p, k), d, k), k), "logits");
    b.write(folder);
}

// The bare joint as an uncompiled package (ML Program protobuf), the same graph as writeJoint.
void writeJointPackage(const std::filesystem::path& package) {
    using namespace mlpackage;
    // The inputs here must keep the names and shapes of the description's features below. The
    // program uses the CoreML6 opset, and the Model protobuf is written with specification version
    // 7.
    Function f{"main", "CoreML6",
               {{"encoder", tensorType(MILType::fp32, {1, kC, 1})}, {"decoder", tensorType(MILType::fp32, {1, kHidden, 1})}}};
    // These weights and biases are identical to those in scores(), so the package scores like the
    // compiled joint.
    std::vector<float> w(kLogits * kC, 0.0f), bias(kLogits, 0.0f);
    for (const Tone& t : tones()) w[t.id * kC + t.id] = 1.0f;
    bias[0] = kUnknownScore;
    bias[kC] = kBlankScore;
    f.ops.push_back(constOp("w", floatsValue(MILType::fp32, {kLogits, kC}, w), tensorType(MILType::fp32, {kLogits, kC})));
    f.ops.push_back(constOp("b", floatsValue(MILType::fp32, {kLogits}, bias), tensorType(MILType::fp32, {kLogits})));
    // intsValue takes int32 values, hence the casts of the int64 constants.
    f.ops.push_back(Operation("slice_by_index").input("x", "decoder").inputValue("begin", intsValue({3}, {0, 0, 0}))
                        .inputValue("end", intsValue({3}, {1, static_cast<std::int32_t>(kC), 1}))
                        .output("dc", tensorType(MILType::fp32, {1, kC, 1})));
    f.ops.push_back(Operation("reshape").input("x", "dc").inputValue("shape", intsValue({2}, {1, static_cast<std::int32_t>(kC)}))
                        .output("dr", tensorType(MILType::fp32, {1, kC})));
    f.ops.push_back(Operation("reshape").input("x", "encoder").inputValue("shape", intsValue({2}, {1, static_cast<std::int32_t>(kC)}))
                        .output("er", tensorType(MILType::fp32, {1, kC})));
    f.ops.push_back(Operation("add").input("x", "er").input("y", "dr").output("s", tensorType(MILType::fp32, {1, kC})));
    f.ops.push_back(Operation("linear").input("x", "s").input("weight", "w").input("bias", "b")
                        .output("scores", tensorType(MILType::fp32, {1, kLogits})));
    f.ops.push_back(Operation("reshape").input("x", "scores")
                        .inputValue("shape", intsValue({4}, {1, 1, 1, static_cast<std::int32_t>(kLogits)}))
                        .output("logits", tensorType(MILType::fp32, {1, 1, 1, kLogits})));
    // This name must match the last op's output and the description's output feature.
    f.outputs = {"logits"};
    writePackage(package, model(7,
                                description({multiArrayFeature("encoder", ArrayType::float32, {1, kC, 1}),
                                             multiArrayFeature("decoder", ArrayType::float32, {1, kHidden, 1})},
                                            {multiArrayFeature("logits", ArrayType::float32, {1, 1, 1, kLogits})}),
                                program({f})));
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    ondrel::test::writeFixtureFile(file, text);
}

} // namespace

void writeMultilingualToneBundle(const std::filesystem::path& folder, const MultilingualToneBundleOptions& o) {
    std::filesystem::create_directories(folder);
    if (o.metadata) {
        const foundation::OrderedJson metadata{
            {"sample_rate", 16000},
            {"mel_features", kMelBands},
            {"chunk_mel_frames", kChunkMelFrames},
            {"chunk_ms", kChunkMelFrames * 10},
            {"pre_encode_cache", kPreEncodeCache},
            {"total_mel_frames", kTotalMelFrames},
            {"vocab_size", kC},
            {"blank_idx", kC},
            {"encoder_dim", kC},
            {"decoder_hidden", kHidden},
            {"decoder_layers", 1},
            {"cache_channel_shape", kCacheChannelShape},
            {"cache_time_shape", kCacheTimeShape},
            {"num_prompts", 3},
            {"default_prompt_id", 0},
            {"prompt_dictionary", {{"auto", 0}, {"en-US", 1}, {"fr", 2}}},
            {"lang_tag_token_ids", {multilingualToneEnglishTag, multilingualToneFrenchTag}},
        };
        writeText(folder / "metadata.json", metadata.dump(2) + "\n");
    }
    if (o.tokenizer) {
        foundation::OrderedJson vocabulary{{"0", "<unk>"}};
        // Keys are decimal id strings. OrderedJson keeps insertion order: "0", then the tone ids,
        // then kC.
        for (const Tone& t : tones()) vocabulary[std::to_string(t.id)] = t.piece;
        vocabulary[std::to_string(kC)] = "<blank>";
        writeText(folder / "tokenizer.json", vocabulary.dump(2) + "\n");
    }
    writeEncoder(folder / "encoder.mlmodelc", o);
    if (o.bareDecoder) writeDecoder(folder / "decoder.mlmodelc", o.repeatPenalty);
    // When both flags are set, the package form takes the place of the compiled joint.
    if (o.bareJoint && o.jointAsPackage) writeJointPackage(folder / "joint.mlpackage");
    else if (o.bareJoint) writeJoint(folder / "joint.mlmodelc");
    if (o.decoderJoint) writeFused(folder / "decoder_joint.mlmodelc", Fused::plain, o.repeatPenalty);
    if (o.decoderJointArgmax) writeFused(folder / "decoder_joint_argmax.mlmodelc", Fused::argmax, o.repeatPenalty);
    if (o.decoderJointNoEncProj) writeFused(folder / "decoder_joint_noencproj.mlmodelc", Fused::noEncProj, o.repeatPenalty);
    if (o.batchedJoint) writeBatchedJoint(folder / "joint_noencproj_batched.mlmodelc", o.batchedWidth);
}

std::vector<float> synthesizeMultilingualToneSpeech(std::string_view text, float amplitude) {
    std::vector<const Tone*> script;
    std::istringstream words{std::string(text)};
    for (std::string w; words >> w;) {
        const Tone* found = nullptr;
        for (const Tone& t : tones()) {
            // Matches the exact piece or "▁" + word, so "do" finds "▁do" and "<en-US>" finds
            // itself.
            if (t.piece == w || t.piece == "\u2581" + w) found = &t;
        }
        // An unknown word throws before any sample is produced.
        if (!found) throw std::invalid_argument("no tone for \"" + w + "\"");
        script.push_back(found);
    }
    // Converts seconds to rounded sample counts: 0.40 s → 6400, 0.24 s → 3840, 0.32 s → 5120 and
    // 0.005 s → 80.
    const auto n = [](double s) { return static_cast<std::size_t>(std::llround(s * kSampleRate)); };
    const std::size_t burst = n(0.40), fade = n(0.005);
    std::vector<float> samples;
    samples.reserve(2 * n(0.32) + script.size() * (burst + n(0.24)));
    // The layout is 0.32 s of silence, the bursts with 0.24 s gaps between them, and 0.32 s more.
    // For "<en-US> do re mi": 5120 + 4·6400 + 3·3840 + 5120 = 47360 samples, or 2.96 s. Empty text
    // gives 10240 zeros.
    samples.assign(n(0.32), 0.0f);
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (i > 0) samples.insert(samples.end(), n(0.24), 0.0f);
        const double omega = 2.0 * std::numbers::pi * script[i]->hz / kSampleRate;
        for (std::size_t k = 0; k < burst; ++k) {
            // Applies a raised-cosine fade over the first and last 80 samples of each burst: edge
            // 0 → gain 0, edge 40 → 0.5, and 80 or more → 1.
            const std::size_t edge = std::min(k, burst - 1 - k);
            const double gain = edge < fade ? 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fade) : 1.0;
            // The phase restarts at k = 0 for every burst.
            samples.push_back(static_cast<float>(amplitude * gain * std::sin(omega * k)));
        }
    }
    samples.insert(samples.end(), n(0.32), 0.0f);
    return samples;
}

void writeMultilingualToneBundleCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    const std::optional<std::string> wav = read.value("--wav");
    const std::string text = read.value("--text").value_or("<en-US> do re mi");
    MultilingualToneBundleOptions options;
    // A --batched-joint value from 1 to 64 turns on the batched joint and sets its width.
    if (const std::optional<double> width = read.number("--batched-joint", 1, 64, true)) {
        options.batchedJoint = true;
        options.batchedWidth = static_cast<std::int64_t>(*width);
    }
    // Without --repeat-penalty, the option's own default is kept.
    options.repeatPenalty =
        static_cast<float>(read.number("--repeat-penalty", -1e6, 1e6).value_or(options.repeatPenalty));
    options.jointAsPackage = read.flag("--joint-package");
    options.decoderJoint = read.flag("--decoder-joint");
    options.decoderJointArgmax = read.flag("--decoder-joint-argmax");
    options.decoderJointNoEncProj = read.flag("--decoder-joint-noencproj");
    options.statefulEncoder = read.flag("--stateful-encoder");
    read.finish();

    // The text is checked before anything is written, its length first (the timing of the speech below).
    if (wav) checkToneSpeechText(text, 0.40, 0.24, 0.64);
    // Speech is synthesized before the bundle is written, so an unknown word throws while nothing
    // is on disk yet.
    const std::vector<float> speech = wav ? synthesizeMultilingualToneSpeech(text) : std::vector<float>{};
    writeMultilingualToneBundle(folder, options);
    std::printf("Wrote the multilingual tone bundle to %s\n", folder.c_str());
    if (wav) {
        writeFixtureWav(*wav, speech);
        // The duration printed is the sample count divided by 16000.
        std::printf("Wrote %s (%.2f s), which transcribes to \"%s\"\n", wav->c_str(),
                    static_cast<double>(speech.size()) / kSampleRate, text.c_str());
    }
}

} // namespace ondrel::test
