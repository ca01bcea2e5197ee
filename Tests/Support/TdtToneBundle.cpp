/*
 * Writes small tone bundles whose audio-to-text result is fixed by construction. The preprocessor
 * measures the energy of 8 tones in each non-overlapping frame, and the encoder copies tone k onto
 * channel k. The decoder turns the last token into a one-hot of its tone, and the joint picks the
 * token of the loudest tone not just emitted, or the blank when nothing beats its score.
 * Per-version token tables are built once by tdtToneTokens; every writer and the id and text
 * helpers read them. writeTdtToneBundle writes the files that tdtToneBundleFiles lists, and the
 * command also synthesizes a matching wav.
 */
#include "Support/TdtToneBundle.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Platform/Foundation/Json.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace ondrel::test {
namespace {

using solvane::AsrModelVersion;
using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;
namespace fs = std::filesystem;

constexpr std::int64_t kBands = 8;
constexpr std::int64_t kDecoderHidden = 640;
constexpr float kFloor = -12.0f;         // silence scores this; below the blank
constexpr float kBlankScore = -9.0f;     // wins over silence, loses to any tone above amplitude 0.011
constexpr float kRepeatPenalty = 100.0f; // on the last token's tone
// The bias of v3's extra tokens. A main token's bias lies between 0 and −0.07, so an extra token
// sits just under its tone's main token: second in the top-K, never the argmax.
constexpr float kRunnerUpOffset = -1.0f;
constexpr float kTokenOffsetStep = -0.01f; // orders the silent tokens in the top-K list, tone 0 first
// The bias of every CTC class that is neither a tone token nor the blank, so that no frame picks
// one.
constexpr float kCtcOtherScore = -1e4f;

// Durations in frames of the tones' tokens (bins of the default [0, 1, 2, 3, 4]); the blank takes bin 1.
constexpr int kDurationBins[kBands] = {1, 2, 1, 3, 1, 2, 1, 4};
constexpr int kBlankDurationBin = 1;

// Needs at least 8 ids. Tone i gets ids[i], pieces[i] and its duration bin, and none of these
// tokens is a runner-up.
std::vector<TdtToneToken> latinTokens(const std::vector<std::int64_t>& ids) {
    static const char* const pieces[kBands] = {"\u2581do",  "\u2581re", "\u2581mi", "\u2581fa",
                                               "\u2581sol", "\u2581la", "\u2581ti", "."};
    std::vector<TdtToneToken> tokens;
    for (int tone = 0; tone < kBands; ++tone)
        tokens.push_back({ids[tone], pieces[tone], tone, kDurationBins[tone], false});
    return tokens;
}

std::vector<TdtToneToken> makeTokens(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m:
        return latinTokens({35, 120, 301, 458, 512, 777, 901, 1003});
    case AsrModelVersion::v3: {
        // 506 is on the English blocklist; 7883 is a punctuation id of the recognizer.
        auto tokens = latinTokens({35, 120, 301, 458, 506, 777, 901, 7883});
        // Runner-ups on tones 2 and 4. tdtToneToken skips them, writeDecoder maps them to their
        // tone, and the joint scores them just under the tone's main token.
        tokens.push_back({5000, "\u2581\u043c\u0438", 2, kDurationBins[2], true}); // "▁ми"
        tokens.push_back({1200, "\u2581so", 4, kDurationBins[4], true});
        return tokens;
    }
    case AsrModelVersion::tdtJa: {
        static const char* const pieces[kBands] = {"\u2581\u30c9",       "\u2581\u30ec", "\u2581\u30df",
                                                   "\u2581\u30d5\u30a1", "\u2581\u30bd", "\u2581\u30e9",
                                                   "\u2581\u30b7",       "\u3002"};
        const std::int64_t ids[kBands] = {40, 140, 340, 480, 600, 800, 1000, 2000};
        std::vector<TdtToneToken> tokens;
        for (int tone = 0; tone < kBands; ++tone)
            tokens.push_back({ids[tone], pieces[tone], tone, kDurationBins[tone], false});
        return tokens;
    }
    }
    // Reached only for a version outside the listed ones, which gets an empty table.
    return {};
}

std::int64_t hiddenSize(AsrModelVersion version) {
    return solvane::encoderHiddenSize(version);
}

// ---- Preprocessor: tone energies per frame ----

struct Features {
    Var mel, melLength; // [1, 8, 187] log energies, [1] frames of real audio
};

Features toneFeatures(Builder& b) {
    const Var audio = b.input("audio_signal", "fp32", {1, tdtToneWindowSamples});
    const Var audioLength = b.input("audio_length", "int32", {1});
    const Var signal =
        b.op("reshape", "signal", {{"x", audio}, {"shape", b.ints({1, 1, tdtToneWindowSamples})}}, "fp32",
             {1, 1, tdtToneWindowSamples});
    std::vector<float> kernels(2 * kBands * toneFrameSamples);
    for (int tone = 0; tone < kBands; ++tone) {
        // The angle per sample of each tone's frequency at a 16 kHz sample rate.
        const double omega = 2.0 * std::numbers::pi * speechToneFrequencies()[tone] / 16000.0;
        for (std::int64_t n = 0; n < toneFrameSamples; ++n) {
            // Scaling by 2 / N makes a frame's sine and cosine correlations roughly A·cos φ and
            // A·sin φ for a tone of amplitude A, so their squares sum to about A².
            const double scale = 2.0 / static_cast<double>(toneFrameSamples);
            // Row 2k holds tone k's sine and row 2k + 1 its cosine. The reshape to [8, 2] below
            // depends on this order.
            kernels[(2 * tone) * toneFrameSamples + n] = static_cast<float>(scale * std::sin(omega * n));
            kernels[(2 * tone + 1) * toneFrameSamples + n] = static_cast<float>(scale * std::cos(omega * n));
        }
    }
    const Var weight = b.constant("tone_kernels", "fp32", {2 * kBands, 1, toneFrameSamples}, kernels);
    // A stride equal to the kernel length with valid padding makes each output frame cover its own
    // frame of samples, with no overlap.
    const Var projected = b.op("conv", "tone_projection",
                               {{"x", signal},
                                {"weight", weight},
                                {"strides", b.ints({toneFrameSamples})},
                                {"pad_type", b.s("valid")},
                                {"dilations", b.ints({1})},
                                {"groups", b.i(1)}},
                               "fp32", {1, 2 * kBands, tdtToneFrames});
    const Var squared =
        b.op("square", "tone_squares", {{"x", projected}}, "fp32", {1, 2 * kBands, tdtToneFrames});
    const Var pairs =
        b.op("reshape", "tone_pairs", {{"x", squared}, {"shape", b.ints({1, kBands, 2, tdtToneFrames})}},
             "fp32", {1, kBands, 2, tdtToneFrames});
    const Var energy =
        b.op("reduce_sum", "tone_energy", {{"x", pairs}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}},
             "fp32", {1, kBands, tdtToneFrames});
    Features f;
    // The log energy is about 2 ln A. Amplitude 0.011 gives about −9.02, just above the blank's
    // −9. Silence gives log(1e-12) ≈ −27.6, which the joint floors to −12.
    f.mel = b.op("log", "mel", {{"x", energy}, {"epsilon", b.f(1e-12f)}}, "fp32", {1, kBands, tdtToneFrames});
    // Rounds up, so a partial last frame counts: one sample more than a frame gives 2 frames. The
    // minimum clamps longer input to tdtToneFrames.
    const Var rounded =
        b.op("add", "audio_length_up", {{"x", audioLength}, {"y", b.i(toneFrameSamples - 1)}}, "int32", {1});
    const Var frames =
        b.op("floor_div", "audio_frames", {{"x", rounded}, {"y", b.i(toneFrameSamples)}}, "int32", {1});
    f.melLength = b.op("minimum", "mel_length", {{"x", frames}, {"y", b.i(tdtToneFrames)}}, "int32", {1});
    return f;
}

// ---- Encoder: tone k on channel k ----

enum class WeightForm { plain, int8, int4 };

// A [rows, cols] weight of 0s and 1s, stored as the form asks: fp32, int8 codes dequantized by
// `constexpr_affine_dequantize`, or 4-bit codes expanded by `constexpr_lut_to_dense`.
Var storedWeight(Builder& b, const std::string& name, const std::vector<float>& dense, std::int64_t rows,
                 std::int64_t cols, WeightForm form) {
    switch (form) {
    case WeightForm::plain:
        return b.constant(name, "fp32", {rows, cols}, dense);
    // Each 0 or 1 becomes an int8 code. With scale 1 and zero point 0, the dequantized weight
    // equals the dense one.
    case WeightForm::int8: {
        const Var data = b.constant(name + "_q", "int8", {rows, cols}, dense);
        const Var scale = b.constant(name + "_scale", "fp32", {rows}, std::vector<float>(rows, 1.0f), true);
        const Var zero = b.constant(name + "_zero", "int8", {rows}, std::vector<float>(rows, 0.0f), true);
        return b.op("constexpr_affine_dequantize", name,
                    {{"quantized_data", data}, {"scale", scale}, {"zero_point", zero}, {"axis", b.i(0)}},
                    "fp32", {rows, cols});
    }
    case WeightForm::int4: {
        // Two 4-bit indices per byte, the first in the low nibble; index 1 reads 1.0, every other 0.
        std::vector<float> packed(rows * cols / 2, 0.0f);
        for (std::int64_t i = 0; i < rows * cols; ++i) {
            if (dense[i] != 0.0f) packed[i / 2] += (i % 2 == 0) ? 1.0f : 16.0f;
        }
        std::vector<float> lut(16, 0.0f);
        lut[1] = 1.0f;
        const Var indices = b.constant(name + "_indices", "uint8", {rows * cols / 2}, packed);
        const Var table = b.constant(name + "_lut", "fp32", {16}, lut);
        const Var shape = b.constant(name + "_shape", "uint32", {2},
                                     {static_cast<float>(rows), static_cast<float>(cols)}, true);
        return b.op("constexpr_lut_to_dense", name, {{"indices", indices}, {"lut", table}, {"shape", shape}},
                    "fp32", {rows, cols});
    }
    }
    // Reached only for a WeightForm outside the three listed.
    throw std::logic_error("weight form");
}

// "encoder" and "encoder_length" from the features.
void encoderOutputs(Builder& b, const Features& f, std::int64_t hidden, WeightForm form, bool timeMajor,
                    int depth) {
    const Var frames = b.op("transpose", "frames", {{"x", f.mel}, {"perm", b.ints({0, 2, 1})}}, "fp32",
                            {1, tdtToneFrames, kBands});
    // [H, 8] with a 1 at (k, k).
    std::vector<float> bands(hidden * kBands, 0.0f);
    for (std::int64_t k = 0; k < kBands; ++k)
        bands[k * kBands + k] = 1.0f;
    Var hiddenStates =
        b.op("linear", "band_channels",
             {{"x", frames}, {"weight", storedWeight(b, "band_weight", bands, hidden, kBands, form)}}, "fp32",
             {1, tdtToneFrames, hidden});
    // Each layer is an H × H identity, so the values leave unchanged whatever the depth.
    if (depth > 0) {
        // Stored like the band weight, so that opening a deep int8 or int4 encoder does the work a real one
        // does.
        std::vector<float> identity(hidden * hidden, 0.0f);
        for (std::int64_t i = 0; i < hidden; ++i)
            identity[i * hidden + i] = 1.0f;
        for (int layer = 0; layer < depth; ++layer) {
            const std::string name = "layer_" + std::to_string(layer);
            const Var weight = storedWeight(b, name + "_weight", identity, hidden, hidden, form);
            hiddenStates = b.op("linear", name, {{"x", hiddenStates}, {"weight", weight}}, "fp32",
                                {1, tdtToneFrames, hidden});
        }
    }
    // timeMajor gives [1, T, H]; otherwise the output is [1, H, T], the layout writeCtcHead's
    // input expects.
    if (timeMajor) {
        b.output(b.op("identity", "encoder", {{"x", hiddenStates}}, "fp32", {1, tdtToneFrames, hidden}));
    } else {
        b.output(b.op("transpose", "encoder", {{"x", hiddenStates}, {"perm", b.ints({0, 2, 1})}}, "fp32",
                      {1, hidden, tdtToneFrames}));
    }
    b.output(b.op("identity", "encoder_length", {{"x", f.melLength}}, "int32", {1}));
}

void writePreprocessor(const fs::path& folder, AsrModelVersion version, const TdtToneBundleOptions& options) {
    Builder b;
    const Features f = toneFeatures(b);
    // Versions with a fused encoder get the encoder outputs straight from the preprocessor, with
    // fp32 weights. The others emit mel and mel_length for a separate encoder.
    if (solvane::hasFusedEncoder(version)) {
        encoderOutputs(b, f, hiddenSize(version), WeightForm::plain, options.timeMajor, options.encoderDepth);
    } else {
        b.output(f.mel);
        b.output(f.melLength);
    }
    b.write(folder);
}

void writeEncoder(const fs::path& folder, AsrModelVersion version, const TdtToneBundleOptions& options) {
    Builder b;
    Features f{b.input("mel", "fp32", {1, kBands, tdtToneFrames}), b.input("mel_length", "int32", {1})};
    if (!options.extraEncoderInput.empty()) b.input(options.extraEncoderInput, "int32", {1});
    // The encoder uses int4 only when asked and the version is v3; every other separate encoder is
    // int8.
    const WeightForm form =
        options.int4 && version == AsrModelVersion::v3 ? WeightForm::int4 : WeightForm::int8;
    encoderOutputs(b, f, hiddenSize(version), form, options.timeMajor, options.encoderDepth);
    b.write(folder);
}

// ---- Decoder: the one-hot of the last token's tone ----

void writeDecoder(const fs::path& folder, AsrModelVersion version) {
    const auto& tokens = tdtToneTokens(version);
    const auto count = static_cast<std::int64_t>(tokens.size());
    const std::int64_t layers = solvane::decoderLayers(version);
    Builder b;
    const Var targets = b.input("targets", "int32", {1, 1});
    b.input("target_length", "int32", {1});
    b.input("h_in", "fp32", {layers, 1, kDecoderHidden});
    const Var cIn = b.input("c_in", "fp32", {layers, 1, kDecoderHidden});

    std::vector<float> ids, toneOf(count * kBands, 0.0f);
    for (std::int64_t i = 0; i < count; ++i) {
        ids.push_back(static_cast<float>(tokens[i].id));
        toneOf[i * kBands + tokens[i].tone] = 1.0f;
    }
    const Var idTable = b.constant("token_ids", "int32", {1, count}, ids);
    // Compares the target with every token id. An id that belongs to no token, the blank included,
    // matches nothing and yields all zeros.
    const Var matches = b.op("equal", "token_matches", {{"x", targets}, {"y", idTable}}, "bool", {1, count});
    const Var matchValues =
        b.op("cast", "token_match_values", {{"x", matches}, {"dtype", b.s("fp32")}}, "fp32", {1, count});
    const Var toneMap = b.constant("token_tones", "fp32", {count, kBands}, toneOf);
    // The match row times the [count, 8] tone map picks the matched token's tone. In v3, both 301
    // and 5000 give tone 2.
    const Var oneHot =
        b.op("matmul", "tone_one_hot", {{"x", matchValues}, {"y", toneMap}}, "fp32", {1, kBands});
    // Zero-padded to the 640 values of a decoder step; only the first 8 carry the tone.
    const Var padded =
        b.op("pad", "projection_flat", {{"x", oneHot}, {"pad", b.ints({0, 0, 0, kDecoderHidden - kBands})}},
             "fp32", {1, kDecoderHidden});
    b.output(b.op("reshape", "decoder", {{"x", padded}, {"shape", b.ints({1, kDecoderHidden, 1})}}, "fp32",
                  {1, kDecoderHidden, 1}));
    const Var row = b.op("reshape", "state_row", {{"x", padded}, {"shape", b.ints({1, 1, kDecoderHidden})}},
                         "fp32", {1, 1, kDecoderHidden});
    // Every layer's h gets the same padded one-hot, while c passes through unchanged.
    b.output(b.op("tile", "h_out", {{"x", row}, {"reps", b.ints({layers, 1, 1})}}, "fp32",
                  {layers, 1, kDecoderHidden}));
    b.output(b.op("identity", "c_out", {{"x", cIn}}, "fp32", {layers, 1, kDecoderHidden}));
    b.write(folder);
}

// ---- Joint: tone energies against the blank ----

void writeJoint(const fs::path& folder, AsrModelVersion version) {
    const auto& tokens = tdtToneTokens(version);
    const auto count = static_cast<std::int64_t>(tokens.size());
    const std::int64_t classes = count + 1; // the blank last
    const std::int64_t hidden = hiddenSize(version);
    Builder b;
    const Var encoderStep = b.input("encoder_step", "fp32", {1, hidden, 1});
    const Var decoderStep = b.input("decoder_step", "fp32", {1, kDecoderHidden, 1});

    // Channels 0..7 of the encoder step hold the tone log energies written there by the band
    // weight.
    const Var bands =
        b.op("slice_by_index", "tone_bands_step",
             {{"x", encoderStep}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, kBands, 1})}}, "fp32",
             {1, kBands, 1});
    const Var energy =
        b.op("reshape", "tone_energy", {{"x", bands}, {"shape", b.ints({1, kBands})}}, "fp32", {1, kBands});
    // The floor keeps silence at −12, below the blank's −9.
    const Var floored =
        b.op("maximum", "tone_floored", {{"x", energy}, {"y", b.f(kFloor)}}, "fp32", {1, kBands});
    const Var lastStep =
        b.op("slice_by_index", "last_tone_step",
             {{"x", decoderStep}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, kBands, 1})}}, "fp32",
             {1, kBands, 1});
    const Var lastTone =
        b.op("reshape", "last_tone", {{"x", lastStep}, {"shape", b.ints({1, kBands})}}, "fp32", {1, kBands});
    // Subtracts 100 from the tone just emitted. A held tone at −2 then scores −102 and loses to
    // the blank.
    const Var penalty =
        b.op("mul", "repeat_penalty", {{"x", lastTone}, {"y", b.f(kRepeatPenalty)}}, "fp32", {1, kBands});
    const Var toneScores = b.op("sub", "tone_scores", {{"x", floored}, {"y", penalty}}, "fp32", {1, kBands});

    std::vector<float> weight(classes * kBands, 0.0f), bias(classes, 0.0f), ids(classes), durations(classes);
    // Each class reads its tone's score plus its bias. Main tokens get −0.01 · tone, so when
    // energies are equal the lower tone wins.
    for (std::int64_t i = 0; i < count; ++i) {
        weight[i * kBands + tokens[i].tone] = 1.0f;
        bias[i] =
            tokens[i].runnerUp ? kRunnerUpOffset : kTokenOffsetStep * static_cast<float>(tokens[i].tone);
        ids[i] = static_cast<float>(tokens[i].id);
        durations[i] = static_cast<float>(tokens[i].durationBin);
    }
    // The blank gets bias −9, the version's blank id and duration bin 1. In silence every token
    // scores at most −12, so the blank wins; tone 3 at −4 scores −4.03 and beats it.
    bias[count] = kBlankScore;
    ids[count] = static_cast<float>(solvane::blankId(version));
    durations[count] = static_cast<float>(kBlankDurationBin);
    const Var w = b.constant("class_weight", "fp32", {classes, kBands}, weight);
    const Var bi = b.constant("class_bias", "fp32", {classes}, bias);
    const Var scores = b.op("linear", "class_scores", {{"x", toneScores}, {"weight", w}, {"bias", bi}},
                            "fp32", {1, classes});
    // best indexes the classes, not the ids. The gathers turn it into the vocabulary id and the
    // duration bin.
    const Var best = b.op("reduce_argmax", "best_class",
                          {{"x", scores}, {"axis", b.i(-1)}, {"keep_dims", b.b(true)}}, "int32", {1, 1});
    const Var idTable = b.constant("class_ids", "int32", {classes}, ids);
    const Var durationTable = b.constant("class_durations", "int32", {classes}, durations);
    const Var tokenId =
        b.op("gather", "best_id", {{"x", idTable}, {"indices", best}, {"axis", b.i(0)}}, "int32", {1, 1});
    b.output(b.op("reshape", "token_id", {{"x", tokenId}, {"shape", b.ints({1, 1, 1})}}, "int32", {1, 1, 1}));
    const Var shares =
        b.op("softmax", "class_shares", {{"x", scores}, {"axis", b.i(-1)}}, "fp32", {1, classes});
    const Var top = b.op("reduce_max", "best_share",
                         {{"x", shares}, {"axes", b.ints({-1})}, {"keep_dims", b.b(true)}}, "fp32", {1, 1});
    b.output(b.op("reshape", "token_prob", {{"x", top}, {"shape", b.ints({1, 1, 1})}}, "fp32", {1, 1, 1}));
    const Var bin = b.op("gather", "best_duration",
                         {{"x", durationTable}, {"indices", best}, {"axis", b.i(0)}}, "int32", {1, 1});
    b.output(b.op("reshape", "duration", {{"x", bin}, {"shape", b.ints({1, 1, 1})}}, "int32", {1, 1, 1}));

    // Only the v3 joint emits a top-K. Its ids are gathered vocabulary ids, and its logits are
    // class scores.
    if (version == AsrModelVersion::v3) {
        const auto k = static_cast<std::int64_t>(tdtToneTopK);
        const auto topK = b.ops("topk", {{"top_values", "fp32", {1, k}}, {"top_classes", "int32", {1, k}}},
                                {{"x", scores}, {"k", b.i(k)}, {"axis", b.i(-1)}});
        const Var topIds = b.op("gather", "top_ids", {{"x", idTable}, {"indices", topK[1]}, {"axis", b.i(0)}},
                                "int32", {1, k});
        b.output(b.op("reshape", "top_k_ids", {{"x", topIds}, {"shape", b.ints({1, 1, 1, k})}}, "int32",
                      {1, 1, 1, k}));
        b.output(b.op("reshape", "top_k_logits", {{"x", topK[0]}, {"shape", b.ints({1, 1, 1, k})}}, "fp32",
                      {1, 1, 1, k}));
    }
    b.write(folder);
}

// ---- CTC head of tdtCtc110m ----

void writeCtcHead(const fs::path& folder, AsrModelVersion version) {
    const std::int64_t hidden = hiddenSize(version);
    // One class per id up to and including the blank, which comes last.
    const std::int64_t classes = solvane::blankId(version) + 1;
    Builder b;
    const Var encoder = b.input("encoder", "fp32", {1, hidden, tdtToneFrames});
    // Slices channels 0..7 of a [1, H, T] encoder, so it reads the channel-major layout.
    const Var bands =
        b.op("slice_by_index", "ctc_bands",
             {{"x", encoder}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, kBands, tdtToneFrames})}},
             "fp32", {1, kBands, tdtToneFrames});
    const Var frames = b.op("transpose", "ctc_frames", {{"x", bands}, {"perm", b.ints({0, 2, 1})}}, "fp32",
                            {1, tdtToneFrames, kBands});
    // Every class starts at −1e4. Each tone token reads its tone with bias 0, and the blank gets
    // −9 as in the joint.
    std::vector<float> weight(classes * kBands, 0.0f), bias(classes, kCtcOtherScore);
    for (const TdtToneToken& token : tdtToneTokens(version)) {
        weight[token.id * kBands + token.tone] = 1.0f;
        bias[token.id] = 0.0f;
    }
    bias[classes - 1] = kBlankScore;
    const Var w = b.constant("ctc_weight", "fp32", {classes, kBands}, weight);
    const Var bi = b.constant("ctc_bias", "fp32", {classes}, bias);
    b.output(b.op("linear", "ctc_logits", {{"x", frames}, {"weight", w}, {"bias", bi}}, "fp32",
                  {1, tdtToneFrames, classes}));
    b.write(folder);
}

// ---- Vocabulary ----

void writeVocabulary(const fs::path& file, AsrModelVersion version, const std::map<int, std::string>& tonePieces) {
    // Holds blankId pieces: filler ▁w<id> pieces, <unk> at id 0, then the tone tokens' own pieces.
    const std::int64_t size = solvane::blankId(version);
    std::vector<std::string> pieces(static_cast<std::size_t>(size));
    for (std::int64_t id = 0; id < size; ++id)
        pieces[id] = "\u2581w" + std::to_string(id);
    pieces[0] = "<unk>";
    for (const TdtToneToken& token : tdtToneTokens(version)) {
        // tonePieces replaces main tokens' pieces by tone, while runner-ups keep theirs. With
        // tdtMaryGoldPieces, tones 0 and 2 both read ▁mary.
        const auto replaced = token.runnerUp ? tonePieces.end() : tonePieces.find(token.tone);
        pieces[token.id] = replaced != tonePieces.end() ? replaced->second : token.piece;
    }

    // Written piece by piece: building an ordered JSON object of thousands of members is quadratic.
    const bool asArray = version == AsrModelVersion::v2 || version == AsrModelVersion::tdtCtc110m;
    // v2 and tdtCtc110m get a JSON array indexed by position; the others get an object keyed by
    // the id's decimal string.
    std::string json = asArray ? "[" : "{";
    for (std::int64_t id = 0; id < size; ++id) {
        if (id > 0) json += ",";
        // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in "literal" + string.
        if (!asArray) json.append("\"").append(std::to_string(id)).append("\":");
        json += foundation::Json(pieces[id]).dump();
    }
    json += asArray ? "]" : "}";
    ondrel::test::writeFixtureFile(file, json + "\n");
}

} // namespace

// Builds all four tables once, on the first call, in function-local statics, so the returned
// references stay valid. An unlisted version falls back to v3's table.
const std::vector<TdtToneToken>& tdtToneTokens(AsrModelVersion version) {
    static const std::vector<TdtToneToken> v2 = makeTokens(AsrModelVersion::v2);
    static const std::vector<TdtToneToken> v3 = makeTokens(AsrModelVersion::v3);
    static const std::vector<TdtToneToken> ctc = makeTokens(AsrModelVersion::tdtCtc110m);
    static const std::vector<TdtToneToken> ja = makeTokens(AsrModelVersion::tdtJa);
    switch (version) {
    case AsrModelVersion::v2:
        return v2;
    case AsrModelVersion::v3:
        return v3;
    case AsrModelVersion::tdtCtc110m:
        return ctc;
    case AsrModelVersion::tdtJa:
        return ja;
    }
    return v3;
}

// Returns the tone's first main token, skipping runner-ups. A tone with no main token, such as 8
// or −1, throws std::invalid_argument.
const TdtToneToken& tdtToneToken(AsrModelVersion version, int tone) {
    for (const TdtToneToken& token : tdtToneTokens(version)) {
        if (token.tone == tone && !token.runnerUp) return token;
    }
    throw std::invalid_argument("no tone " + std::to_string(tone));
}

std::vector<std::int64_t> tdtToneIds(AsrModelVersion version, const std::vector<ToneSpeechBurst>& bursts) {
    std::vector<std::int64_t> ids;
    for (const ToneSpeechBurst& burst : bursts)
        ids.push_back(tdtToneToken(version, burst.tone).id);
    return ids;
}

// Joins the pieces, turns each word marker into a space and trims. For v3, tones 0, 1, 7 give
// ▁do▁re. and then "do re.".
std::string tdtToneText(AsrModelVersion version, const std::vector<ToneSpeechBurst>& bursts) {
    std::string text;
    for (const ToneSpeechBurst& burst : bursts)
        text += tdtToneToken(version, burst.tone).piece;
    const std::string boundary = "\u2581";
    // One space as a count and a character: GCC 12 sees a false overlap (-Wrestrict) in replace with " ".
    for (std::size_t at; (at = text.find(boundary)) != std::string::npos;)
        text.replace(at, boundary.size(), 1, ' ');
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Only tones 0..3 are renamed; tones 4..7 keep their pieces.
std::map<int, std::string> tdtMaryGoldPieces() {
    return {{0, "\u2581mary"}, {1, "\u2581gold"}, {2, "\u2581mary"}, {3, "\u2581gold"}};
}

// Lists the files that writeTdtToneBundle writes, in the same order and under the same conditions.
std::vector<std::string> tdtToneBundleFiles(const TdtToneBundleOptions& options) {
    const AsrModelVersion version = options.version;
    const auto precision =
        options.int4 ? solvane::ParakeetEncoderPrecision::int4 : solvane::ParakeetEncoderPrecision::int8;
    std::vector<std::string> files{solvane::preprocessorFile(version)};
    if (const auto encoder = solvane::encoderFile(version, precision)) files.push_back(*encoder);
    files.push_back(solvane::decoderFile(version));
    files.push_back(solvane::jointFile(version));
    if (options.ctcHead && version == AsrModelVersion::tdtCtc110m) files.emplace_back("CtcHead.mlmodelc");
    files.push_back(solvane::vocabularyFile(version));
    return files;
}

void writeTdtToneBundle(const fs::path& folder, const TdtToneBundleOptions& options) {
    // Checked before any folder or file is created.
    if (options.encoderDepth < 0) throw std::invalid_argument("the encoder depth cannot be negative");
    const AsrModelVersion version = options.version;
    const auto precision =
        options.int4 ? solvane::ParakeetEncoderPrecision::int4 : solvane::ParakeetEncoderPrecision::int8;
    fs::create_directories(folder);
    writePreprocessor(folder / solvane::preprocessorFile(version), version, options);
    if (const auto encoder = solvane::encoderFile(version, precision))
        writeEncoder(folder / *encoder, version, options);
    writeDecoder(folder / solvane::decoderFile(version), version);
    writeJoint(folder / solvane::jointFile(version), version);
    if (options.ctcHead && version == AsrModelVersion::tdtCtc110m)
        writeCtcHead(folder / "CtcHead.mlmodelc", version);
    writeVocabulary(folder / solvane::vocabularyFile(version), version, options.tonePieces);
}

void writeTdtToneBundleCommand(const fs::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    TdtToneBundleOptions options;
    // Defaults to v3; any string other than the four listed is a usage error.
    const std::string version = read.value("--version").value_or("v3");
    if (version == "v2")
        options.version = AsrModelVersion::v2;
    else if (version == "v3")
        options.version = AsrModelVersion::v3;
    else if (version == "tdt-ctc-110m")
        options.version = AsrModelVersion::tdtCtc110m;
    else if (version == "tdt-ja")
        options.version = AsrModelVersion::tdtJa;
    else
        throw FixtureUsageError("--version takes v2, v3, tdt-ctc-110m or tdt-ja, not \"" + version + "\"");
    options.int4 = read.flag("--int4");
    options.timeMajor = read.flag("--time-major");
    options.ctcHead = read.flag("--ctc-head");
    if (read.flag("--mary-gold")) options.tonePieces = tdtMaryGoldPieces();
    // Must be a whole number from 0 to 64; 2.5 or 65 is a usage error.
    if (const auto depth = read.number("--encoder-depth")) {
        if (*depth < 0 || *depth > 64 || *depth != std::floor(*depth)) {
            throw FixtureUsageError("--encoder-depth takes a whole number from 0 to 64");
        }
        options.encoderDepth = static_cast<int>(*depth);
    }
    const std::optional<std::string> wav = read.value("--wav");
    const std::optional<double> seconds = read.number("--seconds");
    read.finish();
    // --int4 changes only a v3 bundle, --ctc-head only a tdtCtc110m one, and --seconds needs --wav
    // and lies in 1..3600.
    if (options.int4 && options.version != AsrModelVersion::v3)
        throw FixtureUsageError("--int4 is for v3 only");
    if (options.ctcHead && options.version != AsrModelVersion::tdtCtc110m) {
        throw FixtureUsageError("--ctc-head is for tdt-ctc-110m only");
    }
    if (seconds && !wav) throw FixtureUsageError("--seconds goes with --wav");
    if (seconds && (*seconds < 1.0 || *seconds > 3600.0))
        throw FixtureUsageError("--seconds takes 1 to 3600");

    // The bundle is written before the optional wav, so it stays on disk even if the wav step
    // fails.
    writeTdtToneBundle(folder, options);
    std::printf("Wrote the %s TDT tone bundle to %s\n",
                std::string(solvane::caseName(options.version)).c_str(), folder.c_str());
    if (!wav) return;
    ToneSpeechWavOptions speechOptions;
    if (seconds) speechOptions.seconds = *seconds;
    const ToneSpeechWav speech = synthesizeToneSpeechWav(speechOptions);
    writeFixtureWav(*wav, speech.samples);
    std::printf("Wrote %s (%.2f s), which transcribes to \"%s\"\n", wav->c_str(),
                static_cast<double>(speech.samples.size()) / 16000.0,
                tdtToneText(options.version, speech.bursts).c_str());
    std::printf("token\tid\tframe\n");
    // Prints one row per burst with its main token's piece, its id and the burst's start frame.
    for (const ToneSpeechBurst& burst : speech.bursts) {
        const TdtToneToken& token = tdtToneToken(options.version, burst.tone);
        std::printf("%s\t%lld\t%lld\n", token.piece.c_str(), static_cast<long long>(token.id),
                    static_cast<long long>(burst.startFrame));
    }
}

} // namespace ondrel::test
