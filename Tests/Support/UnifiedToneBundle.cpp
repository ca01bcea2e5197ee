/*
 * Writes a hand-built unified transducer bundle whose graphs, built with MILModelBuilder, decode
 * ToneSpeechWav's bursts to words. The encoder sums each tone's three loudest mel bins and keeps,
 * per 8-mel-frame encoder frame, the smallest sum. The decoder turns the last token into a one-hot
 * vector of its tone class. The joint scores a fixed blank against each tone's energy minus a
 * large penalty for the last tone, and returns the argmax token id and the sigmoid of the top
 * score. The file also writes a scripted encoder that ignores its audio, and the tone speech and
 * text used with it.
 */
#include "Support/UnifiedToneBundle.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace ondrel::test {
namespace {

namespace fs = std::filesystem;
using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;

constexpr int kTones = 8;
// Class 0 stands for any token that is not a tone (blank, "<unk>"); class 1 + k stands for tone k.
constexpr int kClasses = kTones + 1; // 0: no tone token
constexpr std::int64_t kMelBins = 128;
constexpr std::int64_t kHidden = 640;
constexpr std::int64_t kPool = 8; // mel frames per encoder frame
// A tone channel must beat this fixed score in the joint to be emitted.
constexpr float kBlankScore = 1.5f;
// Large enough that the last emitted tone cannot win again, so a tone is emitted once per burst.
constexpr float kRepeatPenalty = 1000.0f;

enum class Precision { int8, fp16 };

// Tone k's loudest mel bin, measured with the package's own front end.
const std::array<std::int64_t, kTones>& toneBins() {
    // Computed once and cached. Each tone is rendered as 2560 samples (160 ms) through the
    // package's own mel front end, leaving out two frames at each end, and the bin with the
    // largest summed level wins. Strict > keeps the lower bin on a tie.
    static const std::array<std::int64_t, kTones> bins = [] {
        std::array<std::int64_t, kTones> result{};
        solvane::AudioMelSpectrogram mel;
        const std::size_t n = 2560;
        for (int k = 0; k < kTones; ++k) {
            std::vector<float> tone(n);
            const double hz = speechToneFrequencies()[static_cast<std::size_t>(k)];
            for (std::size_t i = 0; i < n; ++i)
                tone[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                             static_cast<double>(i) / 16000.0));
            const auto r = mel.computeFlat(tone, 0.0f);
            const auto bandMean = [&](std::int64_t bin) {
                double sum = 0;
                for (int t = 2; t < r.numFrames - 2; ++t)
                    sum += r.mel[static_cast<std::size_t>(bin * r.numFrames + t)];
                return sum;
            };
            std::int64_t best = 0;
            for (std::int64_t b = 1; b < kMelBins; ++b) {
                if (bandMean(b) > bandMean(best)) best = b;
            }
            result[static_cast<std::size_t>(k)] = best;
        }
        return result;
    }();
    return bins;
}

Var reshape(Builder& b, const std::string& name, const Var& x, std::vector<std::int64_t> shape) {
    return b.op("reshape", name, {{"x", x}, {"shape", b.ints(shape)}}, x.dtype, shape);
}

Var slice(Builder& b, const std::string& name, const Var& x, std::vector<std::int64_t> begin,
          std::vector<std::int64_t> end) {
    std::vector<std::int64_t> shape(begin.size());
    for (std::size_t i = 0; i < begin.size(); ++i)
        shape[i] = end[i] - begin[i];
    return b.op("slice_by_index", name, {{"x", x}, {"begin", b.ints(begin)}, {"end", b.ints(end)}}, x.dtype,
                shape);
}

// Emits a graph mapping mel [1, 128, melFrames] to encoder [1, 8, melFrames / 8] plus
// encoder_length = mel_length / 8.
void writeEncoder(const fs::path& folder, std::int64_t melFrames, Precision precision) {
    Builder b;
    const std::int64_t frames = melFrames / kPool;
    const Var mel = b.input("mel", "fp32", {1, kMelBins, melFrames});
    const Var melLength = b.input("mel_length", "int32", {1});

    // Row k of the 8 x 128 matrix holds 1 on tone k's peak bin and its two neighbours, so the
    // linear op sums those three bands.
    std::vector<float> selection(static_cast<std::size_t>(kTones * kMelBins), 0.0f);
    for (int k = 0; k < kTones; ++k) {
        const std::int64_t peak = toneBins()[static_cast<std::size_t>(k)];
        for (std::int64_t bin = peak - 1; bin <= peak + 1; ++bin)
            selection[static_cast<std::size_t>(k * kMelBins + bin)] = 1.0f;
    }
    Var weight;
    // The int8 codes of 0 and 1, with scale 1 and zero point 0, dequantize to the same 0/1 matrix
    // that the fp16 path casts to fp32.
    if (precision == Precision::int8) {
        const Var codes = b.constant("tone_weight_q", "int8", {kTones, kMelBins}, selection);
        const Var scale =
            b.constant("tone_weight_scale", "fp32", {kTones}, std::vector<float>(kTones, 1.0f), true);
        const Var zero =
            b.constant("tone_weight_zero", "int8", {kTones}, std::vector<float>(kTones, 0.0f), true);
        weight = b.op("constexpr_affine_dequantize", "tone_weight",
                      {{"quantized_data", codes}, {"scale", scale}, {"zero_point", zero}, {"axis", b.i(0)}},
                      "fp32", {kTones, kMelBins});
    } else {
        const Var half = b.constant("tone_weight_fp16", "fp16", {kTones, kMelBins}, selection);
        weight =
            b.op("cast", "tone_weight", {{"x", half}, {"dtype", b.s("fp32")}}, "fp32", {kTones, kMelBins});
    }
    const Var frameMajor = b.op("transpose", "mel_frames", {{"x", mel}, {"perm", b.ints({0, 2, 1})}}, "fp32",
                                {1, melFrames, kMelBins});
    const Var tones =
        b.op("linear", "tone_sums", {{"x", frameMajor}, {"weight", weight}}, "fp32", {1, melFrames, kTones});
    // Mel frames past the last whole group of 8 are dropped: 769 mel frames give 96 encoder frames
    // from the first 768.
    const Var whole = slice(b, "whole_frames", tones, {0, 0, 0}, {1, frames * kPool, kTones});
    const Var grouped = reshape(b, "grouped", whole, {1, frames, kPool, kTones});
    // The minimum over the 8 mel frames makes an encoder frame only as loud as its quietest mel
    // frame, so a tone must fill the whole 80 ms to score high.
    const Var pooled =
        b.op("reduce_min", "pooled", {{"x", grouped}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}},
             "fp32", {1, frames, kTones});
    // The final output is named "encoder" in both precisions; the fp16 path names the fp32 tensor
    // differently and casts it at the end.
    const Var channels = b.op("transpose", precision == Precision::int8 ? "encoder" : "encoder_fp32",
                              {{"x", pooled}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, kTones, frames});
    if (precision == Precision::int8) {
        b.output(channels);
    } else {
        b.output(
            b.op("cast", "encoder", {{"x", channels}, {"dtype", b.s("fp16")}}, "fp16", {1, kTones, frames}));
    }
    b.output(b.op("floor_div", "encoder_length", {{"x", melLength}, {"y", b.i(kPool)}}, "int32", {1}));
    b.write(folder);
}

void writeDecoder(const fs::path& folder) {
    Builder b;
    const Var targets = b.input("targets", "int32", {1, 1});
    b.input("target_length", "int32", {1});
    const Var hIn = b.input("h_in", "fp32", {2, 1, kHidden});
    const Var cIn = b.input("c_in", "fp32", {2, 1, kHidden});
    // Maps token id 100 + k to class 1 + k and every other id up to the blank to class 0.
    std::vector<float> classOf(static_cast<std::size_t>(unifiedToneBlank + 1), 0.0f);
    for (int k = 0; k < kTones; ++k)
        classOf[static_cast<std::size_t>(unifiedToneTokenId(k))] = static_cast<float>(1 + k);
    const Var table = b.constant("class_of_token", "int32", {unifiedToneBlank + 1}, classOf);
    const Var cls = b.op("gather", "token_class", {{"x", table}, {"indices", targets}, {"axis", b.i(0)}},
                         "int32", {1, 1});
    // Class c selects a 640-wide row with 1 on channel c, so channels 1 to 8 carry the last tone.
    std::vector<float> oneHot(static_cast<std::size_t>(kClasses * kHidden), 0.0f);
    for (int c = 0; c < kClasses; ++c)
        oneHot[static_cast<std::size_t>(c * kHidden + c)] = 1.0f;
    const Var rows = b.constant("class_one_hot", "fp32", {kClasses, kHidden}, oneHot);
    const Var vector = b.op("gather", "class_vector", {{"x", rows}, {"indices", cls}, {"axis", b.i(0)}},
                            "fp32", {1, 1, kHidden});
    // Reshaped to [1, 640, 1] for the joint; h_out and c_out pass the recurrent state through
    // unchanged.
    b.output(
        b.op("transpose", "decoder", {{"x", vector}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, kHidden, 1}));
    b.output(b.op("identity", "h_out", {{"x", hIn}}, "fp32", {2, 1, kHidden}));
    b.output(b.op("identity", "c_out", {{"x", cIn}}, "fp32", {2, 1, kHidden}));
    b.write(folder);
}

void writeJoint(const fs::path& folder) {
    Builder b;
    const Var encoderStep = b.input("encoder_step", "fp32", {1, kTones, 1});
    const Var decoderStep = b.input("decoder_step", "fp32", {1, kHidden, 1});
    const Var energy = reshape(b, "tone_energy", encoderStep, {kTones});
    // Channels 1 to 8 of the decoder vector, so lastTone[k] is 1 exactly when the last token was
    // tone k.
    const Var lastTone =
        reshape(b, "last_tone", slice(b, "tone_classes", decoderStep, {0, 1, 0}, {1, kClasses, 1}), {kTones});
    const Var repeat =
        b.op("mul", "repeat_penalty", {{"x", lastTone}, {"y", b.f(kRepeatPenalty)}}, "fp32", {kTones});
    // A tone with energy 4 scores 4 as a fresh token but 4 - 1000 right after itself.
    const Var toneScores = b.op("sub", "tone_scores", {{"x", energy}, {"y", repeat}}, "fp32", {kTones});
    const Var blank = b.constant("blank_score", "fp32", {1}, {kBlankScore}, true);
    const Var scores =
        b.op("concat", "scores",
             {{"values", Builder::list({blank, toneScores})}, {"axis", b.i(0)}, {"interleave", b.b(false)}},
             "fp32", {kTones + 1});
    // Index 0 of the scores is the blank and index k + 1 is tone k; the id table below uses the
    // same order.
    const Var best = b.op("reduce_argmax", "best",
                          {{"x", scores}, {"axis", b.i(0)}, {"keep_dims", b.b(true)}}, "int32", {1});
    std::vector<float> ids{static_cast<float>(unifiedToneBlank)};
    for (int k = 0; k < kTones; ++k)
        ids.push_back(static_cast<float>(unifiedToneTokenId(k)));
    const Var idTable = b.constant("score_token_ids", "int32", {kTones + 1}, ids, true);
    const Var token =
        b.op("gather", "best_token", {{"x", idTable}, {"indices", best}, {"axis", b.i(0)}}, "int32", {1});
    b.output(reshape(b, "token_id", token, {1, 1, 1}));
    // token_prob is the sigmoid of the winning score, so a blank win always reports sigmoid(1.5).
    const Var top = b.op("reduce_max", "top_score",
                         {{"x", scores}, {"axes", b.ints({0})}, {"keep_dims", b.b(true)}}, "fp32", {1});
    b.output(reshape(b, "token_prob", b.op("sigmoid", "top_prob", {{"x", top}}, "fp32", {1}), {1, 1, 1}));
    b.write(folder);
}

void writeText(const fs::path& file, const std::string& text) {
    ondrel::test::writeFixtureFile(file, text);
}

std::string jsonString(const std::string& text) {
    // Adds quotes with no escaping.
    return "\"" + text + "\""; // the pieces hold no quote or backslash
}

} // namespace

std::int64_t unifiedToneTokenId(int tone) {
    if (tone < 0 || tone >= kTones) throw std::invalid_argument("no tone " + std::to_string(tone));
    // Tone 0 to 7 maps to ids 100 to 107.
    return 100 + tone;
}

const std::string& unifiedTonePiece(int tone) {
    static const std::array<std::string, kTones> pieces{"\u2581do",  "\u2581re", "\u2581mi", "\u2581fa",
                                                        "\u2581sol", "\u2581la", "\u2581ti", "\u2581si"};
    // at() throws std::out_of_range for a tone outside 0 to 7.
    return pieces.at(static_cast<std::size_t>(tone));
}

void writeUnifiedToneBundle(const fs::path& folder) {
    fs::create_directories(folder);
    const std::array<std::pair<std::string, std::int64_t>, 4> contexts{
        {{"70_13_13", 769}, {"70_7_7", 673}, {"70_2_2", 593}, {"70_7_1", 625}}};
    // For each streaming context, an int8 and an fp16 encoder are written with that context's mel
    // frame count.
    for (const auto& [suffix, melFrames] : contexts) {
        writeEncoder(folder / ("parakeet_unified_encoder_streaming_" + suffix + "_int8.mlmodelc"), melFrames,
                     Precision::int8);
        writeEncoder(folder / ("parakeet_unified_encoder_streaming_" + suffix + ".mlmodelc"), melFrames,
                     Precision::fp16);
    }
    // The full-context encoders take 1501 mel frames, which gives 187 encoder frames.
    writeEncoder(folder / "parakeet_unified_encoder_int8.mlmodelc", 1501, Precision::int8);
    writeEncoder(folder / "parakeet_unified_encoder.mlmodelc", 1501, Precision::fp16);
    writeDecoder(folder / "parakeet_unified_decoder.mlmodelc");
    writeJoint(folder / "parakeet_unified_joint_decision_single_step.mlmodelc");

    // Gives {"0": "<unk>", "100": "▁do", ..., "107": "▁si"}.
    std::string vocab = "{\"0\": \"<unk>\"";
    for (int k = 0; k < kTones; ++k)
        vocab += ", \"" + std::to_string(unifiedToneTokenId(k)) + "\": " + jsonString(unifiedTonePiece(k));
    writeText(folder / "vocab.json", vocab + "}\n");
    writeText(folder / "metadata.json", "{\"model\": \"parakeet-unified-tone\", \"blank_id\": 1024}\n");
}

// An encoder that ignores the audio and outputs fixed rows [1, 4, melFrames / 8] for decoding
// tests.
void writeScriptedUnifiedEncoder(const fs::path& folder, std::int64_t melFrames,
                                 const std::vector<int>& codes) {
    Builder b;
    const std::int64_t frames = melFrames / kPool;
    b.input("mel", "fp32", {1, kMelBins, melFrames});
    const Var melLength = b.input("mel_length", "int32", {1});
    // Row 0 holds the scripted codes (0 past the end of `codes`) and row 1 the frame index. The
    // rows appended below are mel_length repeated and zeros.
    std::vector<float> fixed(static_cast<std::size_t>(2 * frames), 0.0f);
    for (std::int64_t t = 0; t < frames; ++t) {
        const auto u = static_cast<std::size_t>(t);
        fixed[u] = u < codes.size() ? static_cast<float>(codes[u]) : 0.0f;
        fixed[static_cast<std::size_t>(frames) + u] = static_cast<float>(t);
    }
    const Var codeAndIndex = b.constant("code_and_index", "fp32", {1, 2, frames}, fixed);
    const Var lengthFloat =
        b.op("cast", "length_float", {{"x", melLength}, {"dtype", b.s("fp32")}}, "fp32", {1});
    const Var lengthRow =
        b.op("mul", "length_row",
             {{"x", reshape(b, "length_cell", lengthFloat, {1, 1, 1})},
              {"y", b.constant("ones_row", "fp32", {1, 1, frames},
                               std::vector<float>(static_cast<std::size_t>(frames), 1.0f))}},
             "fp32", {1, 1, frames});
    const Var zeros = b.constant("zero_row", "fp32", {1, 1, frames},
                                 std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
    b.output(b.op("concat", "encoder",
                  {{"values", Builder::list({codeAndIndex, lengthRow, zeros})},
                   {"axis", b.i(1)},
                   {"interleave", b.b(false)}},
                  "fp32", {1, 4, frames}));
    b.output(b.op("floor_div", "encoder_length", {{"x", melLength}, {"y", b.i(kPool)}}, "int32", {1}));
    b.write(folder);
}

// Eight leading frames, 3-frame (240 ms) bursts and 3-frame gaps, with the tones cycled over
// `seconds`.
ToneSpeechWav unifiedToneSpeech(double seconds) {
    ToneSpeechWavOptions options;
    options.seconds = seconds;
    options.leadingFrames = 8;
    options.burstFrames = 3;
    options.gapFrames = 3;
    return synthesizeToneSpeechWav(options);
}

std::string unifiedToneText(const std::vector<ToneSpeechBurst>& bursts) {
    std::string text;
    for (const ToneSpeechBurst& burst : bursts) {
        if (!text.empty()) text += ' ';
        // U+2581 takes 3 bytes in UTF-8, so substr(3) turns "▁do" into "do".
        text += unifiedTonePiece(burst.tone).substr(3); // after the word-start mark
    }
    return text;
}

void writeUnifiedToneBundleCommand(const fs::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    const std::optional<std::string> wav = read.value("--wav");
    // --seconds is read with the bounds 1 and 3600, and 6.4 is used when it is absent.
    const double seconds = read.number("--seconds", 1.0, 3600.0).value_or(6.4);
    read.finish();
    writeUnifiedToneBundle(folder);
    std::printf("Wrote the Parakeet unified tone bundle to %s\n", folder.c_str());
    // Without --wav, only the bundle is written.
    if (!wav) return;
    const ToneSpeechWav speech = unifiedToneSpeech(seconds);
    writeFixtureWav(*wav, speech.samples);
    std::printf("Wrote %s (%.2f s), which transcribes to \"%s\"\n", wav->c_str(),
                static_cast<double>(speech.samples.size()) / 16000.0, unifiedToneText(speech.bursts).c_str());
}

} // namespace ondrel::test
