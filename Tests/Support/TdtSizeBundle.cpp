/*
 * Builds a full-size TDT model bundle with seeded weights and writes it into a folder. The five
 * files are a preprocessor graph that turns raw audio into normalised log-mel features, an encoder
 * graph of subsampling plus a chosen number of conformer layers, decoder and joint step graphs,
 * and a filler vocabulary JSON. Each model comes from a Writer given the options' seed and its own
 * model index, 1 to 4. writeTdtSizeBundle checks the layer count, creates the folder and writes
 * the files in order. writeTdtSizeBundleCommand parses arguments into the options, reports any
 * std::invalid_argument as a usage error, then writes the bundle and prints the weight bytes.
 */
#include "Support/TdtSizeBundle.hpp"

#include "Support/FixtureFamilies.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

namespace ondrel::test {
namespace {

using namespace sizegraph;
using solvane::AsrModelVersion;

// The window length that every shape here derives from, including the mel frame count and the
// convolution's output frames.
constexpr std::int64_t kWindowSamples = 240000;
constexpr std::int64_t kHop = 160;
constexpr std::int64_t kFft = 512;
constexpr std::int64_t kWindowLength = 400;
// Bins 0 through 256 of a 512-point real spectrum, from DC to Nyquist.
constexpr std::int64_t kBins = kFft / 2 + 1;
constexpr std::int64_t kMelBands = 128;
constexpr std::int64_t kMelFrames = kWindowSamples / kHop + 1; // 1,501
constexpr std::int64_t kConvKernel = 9;
constexpr std::int64_t kDecoderLayers = 2;
// Taken from TdtStepWidths' default, so the vocabulary lists exactly the ids that the default
// decoder and joint score before the blank.
constexpr std::int64_t kVocabulary = TdtStepWidths{}.tokens; // the blank is the next id
constexpr std::int64_t kDurations = 5;
constexpr std::int64_t kTopK = 4;
// Bounds both the check in writeTdtSizeBundle and the accepted range of --layers in the command.
constexpr int kMaxLayers = 24;
// The decoder's weight in the joint, so that an emitted token moves the scores on; the blank's lead over the
// largest of 8,192 random scores, so that most frames are blanks as in speech with pauses.
constexpr float kDecoderGain = 4.0f;
constexpr float kBlankLead = 3.0f;

// The static frame count the encoder declares. For a full window, writeEncoder's runtime length
// stages also reach 188: 1501 → 751 → 376 → 188.
std::int64_t encoderFrames() { return halved(halved(halved(kMelFrames))); }

void writePreprocessor(const std::filesystem::path& folder, const TdtSizeBundleOptions& options) {
    // Model index 1. The encoder, decoder and joint pass 2, 3 and 4 with the same seed.
    Writer w(options.seed, 1);
    auto& b = w.b;
    const Var audio = b.input("audio_signal", "fp32", {1, kWindowSamples});
    const Var audioLength = b.input("audio_length", "int32", {1});
    // Cosine and sine rows of a Hann-windowed 512-point DFT, the window centred in the frame.
    std::vector<float> kernels(static_cast<std::size_t>(2 * kBins * kFft), 0.0f);
    // Centres the 400-tap window in the 512-tap kernel: (512 − 400) / 2 = 56, so taps 56..455
    // carry the window and the rest stay zero.
    const std::int64_t offset = (kFft - kWindowLength) / 2;
    for (std::int64_t k = 0; k < kBins; ++k)
        for (std::int64_t n = 0; n < kWindowLength; ++n) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                     static_cast<double>(kWindowLength - 1));
            // The phase counts from the start of the 512-tap frame, not from the start of the
            // window, as a DFT of the zero-padded frame does.
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(k * (n + offset)) / kFft;
            // Rows 0..256 hold the cosine kernels and rows 257..513 the sine kernels. The reshape
            // after squaring depends on this split.
            kernels[static_cast<std::size_t>(k * kFft + n + offset)] = static_cast<float>(hann * std::cos(angle));
            kernels[static_cast<std::size_t>((kBins + k) * kFft + n + offset)] =
                static_cast<float>(hann * std::sin(angle));
        }
    const Var signal = w.reshape(audio, {1, 1, kWindowSamples});
    // One strided convolution gives every frame's DFT. Stride 160 with 256 padding on each side
    // gives (240000 + 512 − 512) / 160 + 1 = 1,501 frames of 514 channels.
    const Var spectrum =
        w.conv(signal, b.constant("dft", "fp32", {2 * kBins, 1, kFft}, kernels), w.filled("dft_b", {2 * kBins}, 0.0f),
               2 * kBins, {kHop}, {kFft / 2, kFft / 2}, 1, {kMelFrames});
    // Splitting the squared 514 channels into [2, 257] lines up each cosine part with its sine
    // part. Summing axis 1 then gives re² + im², the power per bin.
    const Var parts = w.reshape(w.unary("square", spectrum), {1, 2, kBins, kMelFrames});
    const Var power = b.op("reduce_sum", "power", {{"x", parts}, {"axes", b.ints({1})}, {"keep_dims", b.b(false)}},
                           "fp32", {1, kBins, kMelFrames});
    // Triangular filters evenly spaced over 0-8 kHz on the Slaney mel scale (linear below 1 kHz, logarithmic
    // above): its lowest bands are wide enough to hold a bin of the 512-point spectrum, which the HTK scale's
    // are not (a band with no bin would be a constant, normalised to zeros).
    const double logStep = std::log(6.4) / 27.0;
    const auto mel = [&](double hz) { return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) / logStep; };
    const auto hz = [&](double m) { return m < 15.0 ? m * 200.0 / 3.0 : 1000.0 * std::exp(logStep * (m - 15.0)); };
    std::vector<float> filters(static_cast<std::size_t>(kMelBands * kBins), 0.0f);
    for (std::int64_t m = 0; m < kMelBands; ++m) {
        // About 45.2 mels at 8 kHz. The 128 bands split 0..top into 129 steps, and band m spans
        // steps m to m + 2.
        const double top = mel(8000.0);
        const double lo = hz(top * static_cast<double>(m) / (kMelBands + 1)),
                     mid = hz(top * static_cast<double>(m + 1) / (kMelBands + 1)),
                     hi = hz(top * static_cast<double>(m + 2) / (kMelBands + 1));
        for (std::int64_t k = 0; k < kBins; ++k) {
            // Bins sit 31.25 Hz apart. Band 0 has edges 0, ≈23.4 and ≈46.8 Hz, so bin 1 at 31.25
            // Hz lands on its falling side with weight (46.8 − 31.25) / 23.4 ≈ 0.66.
            const double f = 8000.0 * static_cast<double>(k) / (kBins - 1);
            const double weight = f <= mid ? (f - lo) / (mid - lo) : (hi - f) / (hi - mid);
            // Bins outside lo..hi give negative weights, which clamp to 0. The filters are not
            // area-normalised.
            filters[static_cast<std::size_t>(m * kBins + k)] = static_cast<float>(std::max(0.0, weight));
        }
    }
    const Var frames = w.transpose(power, {0, 2, 1});
    const Var bands =
        b.op("linear", "mel_power", {{"x", frames}, {"weight", b.constant("filters", "fp32", {kMelBands, kBins}, filters)}},
             "fp32", {1, kMelFrames, kMelBands});
    const Var logMel = b.op("log", "log_mel", {{"x", bands}, {"epsilon", b.f(5.96e-8f)}}, "fp32", bands.shape);
    // Averages over axis 1, the 1,501 frames, separately for each band. The kept [1, 1, 128] shape
    // broadcasts against [1, 1501, 128].
    const auto mean = [&](const Var& x, const std::string& name) {
        return b.op("reduce_mean", name, {{"x", x}, {"axes", b.ints({1})}, {"keep_dims", b.b(true)}}, "fp32",
                    {1, 1, kMelBands});
    };
    const Var centred = b.op("sub", "centred", {{"x", logMel}, {"y", mean(logMel, "band_mean")}}, "fp32", bands.shape);
    const Var variance = mean(w.unary("square", centred), "band_variance");
    const Var deviation = b.op("sqrt", "band_deviation",
                               {{"x", b.op("add", "band_variance_floor", {{"x", variance}, {"y", b.f(1e-5f)}}, "fp32",
                                           variance.shape)}},
                               "fp32", variance.shape);
    const Var normalised =
        b.op("real_div", "normalised", {{"x", centred}, {"y", deviation}}, "fp32", bands.shape);
    b.output(b.op("transpose", "mel", {{"x", normalised}, {"perm", b.ints({0, 2, 1})}}, "fp32",
                  {1, kMelBands, kMelFrames}));
    // Matches the convolution's frame count: 16,000 samples give 16000 / 160 + 1 = 101. The
    // minimum clamps any length over 240,000 to 1,501.
    const Var frameCount = b.op("add", "mel_frames",
                                {{"x", b.op("floor_div", "hops", {{"x", audioLength}, {"y", b.i(kHop)}}, "int32", {1})},
                                 {"y", b.i(1)}},
                                "int32", {1});
    b.output(b.op("minimum", "mel_length", {{"x", frameCount}, {"y", b.i(kMelFrames)}}, "int32", {1}));
    b.write(folder);
}

// One full-context conformer layer over x [1, T, 1024].
Var conformerLayer(Writer& w, Var x, std::int64_t T, SizeBundleWeights form) {
    x = feedForward(w, x, form);

    const Var normed = w.layerNorm(x);
    // Attention reads the normed x as both query and key/value source, and its result is added to
    // the un-normed x.
    x = w.binary("add", x, selfAttention(w, normed, normed, form));

    // Convolution module: gated pointwise, depthwise over the whole window, pointwise.
    const Var gated = gatedPointwise(w, x, form);
    // Setting groups to kModel makes the convolution depthwise, one 9-tap filter per channel.
    // Stride 1 with 4 frames of padding on each side keeps all T frames.
    const Var depthwise = w.conv(
        w.transpose(gated, {0, 2, 1}), w.constant("conv_dw_w", {kModel, 1, kConvKernel}, std::sqrt(3.0f / kConvKernel)),
        w.constant("conv_dw_b", {kModel}, 0.02f), kModel, {1}, {kConvKernel / 2, kConvKernel / 2}, kModel, {T});
    x = w.binary("add", x, convolutionOutput(w, depthwise, form));

    x = feedForward(w, x, form);
    return w.layerNorm(x);
}

void writeEncoder(const std::filesystem::path& folder, const TdtSizeBundleOptions& options) {
    Writer w(options.seed, 2);
    auto& b = w.b;
    const std::int64_t T = encoderFrames();
    const Var mel = b.input("mel", "fp32", {1, kMelBands, kMelFrames});
    const Var melLength = b.input("mel_length", "int32", {1});
    // Produces the [1, T, kModel] frames that every conformer layer takes and returns.
    Var x = subsample(w, mel, kMelBands, kMelFrames, T, options.weights);
    for (int layer = 0; layer < options.layers; ++layer)
        x = conformerLayer(w, x, T, options.weights);
    b.output(b.op("transpose", "encoder", {{"x", x}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, kModel, T}));
    // The runtime length follows mel_length, not T, as floor((n + 1) / 2) per stage. So 1,501
    // gives 751, 376, 188, and 101 gives 51, 26, 13.
    Var length = melLength;
    for (int stage = 0; stage < 3; ++stage) // (n - 1) / 2 + 1 three times
        length = b.op("floor_div", w.name("halved"),
                      {{"x", b.op("add", w.name("rounded"), {{"x", length}, {"y", b.i(1)}}, "int32", {1})},
                       {"y", b.i(2)}},
                      "int32", {1});
    b.output(b.op("identity", "encoder_length", {{"x", length}}, "int32", {1}));
    b.write(folder);
}

void decoderModel(const std::filesystem::path& folder, const TdtStepWidths& widths, SizeBundleWeights weights,
                  std::uint64_t seed) {
    const std::int64_t width = widths.hidden;
    Writer w(seed, 3);
    auto& b = w.b;
    const Var targets = b.input("targets", "int32", {1, 1});
    b.input("target_length", "int32", {1});
    const Var hIn = b.input("h_in", "fp32", {kDecoderLayers, 1, width});
    const Var cIn = b.input("c_in", "fp32", {kDecoderLayers, 1, width});
    // Uses tokens + 1 embedding rows so that the blank, whose id is tokens, can be fed as a
    // target.
    const PredictionNetwork net =
        predictionNetwork(w, targets, hIn, cIn, widths.tokens + 1, width, kDecoderLayers, weights);
    b.output(b.op("reshape", "decoder", {{"x", net.out}, {"shape", b.ints({1, width, 1})}}, "fp32",
                  {1, width, 1}));
    // Concatenates the per-layer states along axis 0 into the shape of h_in and c_in, so the
    // outputs can be fed back as the next step's inputs.
    const auto stack = [&](const std::vector<Var>& parts, const std::string& output) {
        return b.op("concat", output, {{"values", Builder::list(parts)}, {"axis", b.i(0)}, {"interleave", b.b(false)}},
                    "fp32", {kDecoderLayers, 1, width});
    };
    b.output(stack(net.h, "h_out"));
    b.output(stack(net.c, "c_out"));
    b.write(folder);
}

void jointModel(const std::filesystem::path& folder, const TdtStepWidths& widths, SizeBundleWeights weights,
                std::uint64_t seed) {
    const std::int64_t width = widths.hidden;
    Writer w(seed, 4);
    auto& b = w.b;
    // With the defaults there are 8,193 token scores (the blank at 8,192) followed by 5 duration
    // scores, 8,198 in all.
    const std::int64_t tokenCount = widths.tokens + 1, scoreCount = tokenCount + kDurations;
    const Var encoder = w.reshape(b.input("encoder_step", "fp32", {1, widths.encoder, 1}), {1, widths.encoder});
    const Var decoder = w.reshape(b.input("decoder_step", "fp32", {1, width, 1}), {1, width});
    const Var hidden =
        w.unary("relu", w.binary("add", w.linear(encoder, width, weights, "joint_enc"),
                                 w.linear(decoder, width, weights, "joint_dec", kDecoderGain)));
    std::vector<float> bias(static_cast<std::size_t>(scoreCount), 0.0f);
    // Only the blank's score carries a bias; every other bias is 0.
    bias[static_cast<std::size_t>(widths.tokens)] = kBlankLead;
    const Var scores = b.op("linear", "joint_scores",
                            {{"x", hidden},
                             {"weight", w.weight("joint_out_w", scoreCount, width, weights)},
                             {"bias", b.constant("joint_out_b", "fp32", {scoreCount}, bias)}},
                            "fp32", {1, scoreCount});
    const Var tokens = w.slice(scores, {0, 0}, {1, tokenCount});
    const Var durations = w.slice(scores, {0, tokenCount}, {1, scoreCount});
    const auto argmax = [&](const Var& x, const std::string& name) {
        return b.op("reduce_argmax", name, {{"x", x}, {"axis", b.i(-1)}, {"keep_dims", b.b(true)}}, "int32", {1, 1});
    };
    const auto cube = [&](const Var& x, const std::string& name, const Shape& shape) {
        return b.op("reshape", name, {{"x", x}, {"shape", b.ints(shape)}}, x.dtype, shape);
    };
    b.output(cube(argmax(tokens, "best_token"), "token_id", {1, 1, 1}));
    // The softmax spans only the token columns, so token_prob ignores the duration scores.
    const Var shares = b.op("softmax", "token_shares", {{"x", tokens}, {"axis", b.i(-1)}}, "fp32", {1, tokenCount});
    b.output(cube(b.op("reduce_max", "best_share", {{"x", shares}, {"axes", b.ints({-1})}, {"keep_dims", b.b(true)}},
                       "fp32", {1, 1}),
                  "token_prob", {1, 1, 1}));
    b.output(cube(argmax(durations, "best_duration"), "duration", {1, 1, 1}));
    // The top 4 are taken over the token scores, blank included. top[0] holds the values and
    // top[1] the ids, in the order the outputs are listed.
    const auto top = b.ops("topk", {{"top_values", "fp32", {1, kTopK}}, {"top_ids", "int32", {1, kTopK}}},
                           {{"x", tokens}, {"k", b.i(kTopK)}, {"axis", b.i(-1)}});
    b.output(cube(top[1], "top_k_ids", {1, 1, 1, kTopK}));
    b.output(cube(top[0], "top_k_logits", {1, 1, 1, kTopK}));
    b.write(folder);
}

void writeVocabulary(const std::filesystem::path& file) {
    // Written piece by piece: an ordered JSON object of thousands of members is slow to build.
    std::string json = "{";
    // Ids 0..8191 are keyed by their decimal string. Every third id starts with the word marker,
    // so id 3 reads ▁p3 and id 4 reads p4; no piece needs escaping.
    for (std::int64_t id = 0; id < kVocabulary; ++id) {
        if (id > 0) json += ",";
        json.append("\"").append(std::to_string(id)).append("\":\"");
        if (id % 3 == 0) json += "\u2581";
        json.append("p").append(std::to_string(id)).append("\"");
    }
    json += "}\n";
    writeText(file, json);
}

} // namespace

// Exposed with adjustable widths so that callers can write a decoder or joint smaller than the
// bundle's.
void writeTdtDecoder(const std::filesystem::path& folder, const TdtStepWidths& widths, SizeBundleWeights weights,
                     std::uint64_t seed) {
    decoderModel(folder, widths, weights, seed);
}

void writeTdtJoint(const std::filesystem::path& folder, const TdtStepWidths& widths, SizeBundleWeights weights,
                   std::uint64_t seed) {
    jointModel(folder, widths, weights, seed);
}

void writeTdtSizeBundle(const std::filesystem::path& folder, const TdtSizeBundleOptions& options) {
    if (options.layers < 1 || options.layers > kMaxLayers)
        throw std::invalid_argument("the layer count must lie in 1..24");
    constexpr AsrModelVersion v3 = AsrModelVersion::v3;
    std::filesystem::create_directories(folder);
    writePreprocessor(folder / solvane::preprocessorFile(v3), options);
    // The file is named as the int8 encoder whatever options.weights holds. The optional name is
    // dereferenced without a check, so v3 with int8 must yield one.
    writeEncoder(folder / *solvane::encoderFile(v3, solvane::ParakeetEncoderPrecision::int8), options);
    // Empty widths take the defaults, so the decoder and joint score the same 8,192 ids that the
    // vocabulary lists.
    writeTdtDecoder(folder / solvane::decoderFile(v3), {}, options.weights, options.seed);
    writeTdtJoint(folder / solvane::jointFile(v3), {}, options.weights, options.seed);
    writeVocabulary(folder / solvane::vocabularyFile(v3));
}

void writeTdtSizeBundleCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    TdtSizeBundleOptions options;
    try {
        // An absent option keeps its default. An invalid value throws std::invalid_argument, which
        // the catch turns into a usage error.
        if (const auto weights = read.value("--weights")) options.weights = parseSizeBundleWeights(*weights);
        if (const auto seed = read.number("--seed", 0, 9007199254740992.0, true))
            options.seed = static_cast<std::uint64_t>(*seed);
        if (const auto layers = read.number("--layers", 1, kMaxLayers, true))
            options.layers = static_cast<int>(*layers);
        read.finish();
        if (options.layers < 1 || options.layers > kMaxLayers) throw std::invalid_argument("--layers must lie in 1..24");
    } catch (const std::invalid_argument& error) {
        throw FixtureUsageError(error.what());
    }
    std::printf("Writing a %d-layer TDT v3 bundle with %s weights to %s ...\n", options.layers,
                sizeBundleWeightsName(options.weights), folder.c_str());
    // Flushed so the line appears before the long write of the files.
    std::fflush(stdout);
    writeTdtSizeBundle(folder, options);
    // Reports the weight bytes found in the folder, in megabytes of 10^6 bytes.
    std::printf("Wrote %.1f MB of weights\n", static_cast<double>(sizeBundleWeightBytes(folder)) / 1e6);
}

} // namespace ondrel::test
