/*
 * Builds a miniature Cohere-style speech bundle as compiled models through MILModelBuilder, plus a
 * vocab.json, and makes tone audio and the text it should decode to. The encoder picks, for each
 * of the eight tones, the one mel row that weighs the tone's FFT bin most, and averages that row
 * over groups of 8 mel frames. Each decoder step counts the marks left in the layer-0 key cache to
 * find which slot of 8 encoder frames to read, scores the tone pieces from that slot, and adds its
 * own mark at position_id. Because of this, the caller must feed each step's returned caches into
 * the next step for the slot to advance.
 */
#include "Support/CohereToneBundle.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Solvane/ASR/Cohere/CohereMelFrontEnd.hpp"

#include <cmath>
#include <sstream>
#include <cstdio>
#include <fstream>
#include <numbers>

namespace ondrel::test {

namespace {

using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;

// 438 encoder frames of 8 mel frames each make 3504 frames, so the encoder pads the 3500 mel
// frames by 4.
constexpr std::int64_t kMelBins = 128, kMelFrames = 3500, kEncoderFrames = 438, kPoolFrames = 8;
// 56 × 8 = 448 padded frames, 10 more than 438; slot 55 covers frames 440 to 447, which are all
// padding.
constexpr std::int64_t kSlots = 56; // 448 padded encoder frames; the last slot is always masked
constexpr std::int64_t kSlotFrames = 8;
constexpr std::int64_t kPositions = 108, kHeads = 8, kHeadDim = 128, kLayers = 8;
constexpr std::int64_t kVocab = 16384;
constexpr float kEndScore = 1.0f; // a slot's tone must stand this far above its mean to be read
// The bias of every vocabulary id that is neither a tone piece nor the end id 3.
constexpr float kOtherScore = -1000.0f;
// The fill value for padded cross-attention frames, so padding counts as masked.
constexpr float kMasked = -10000.0f;

// The mel row that weighs each tone's FFT bin most, with the model's own filter bank.
std::vector<int> toneRows() {
    // Uses a 16000 Hz sample rate, 512-point FFT, 128 mel rows and 0 to 8000 Hz, so each FFT bin
    // is 16000 / 512 = 31.25 Hz wide.
    const auto filter = solvane::CohereMelSpectrogram::slaneyMelFilter(16000, 512, 128, 0.0f, 8000.0f);
    std::vector<int> rows;
    for (const CohereTone& tone : cohereTones()) {
        // Nearest FFT bin of the tone, e.g. 250 Hz → bin 8 and 437.5 Hz → bin 14.
        const auto bin = static_cast<std::size_t>(std::lround(tone.hz / 31.25));
        // Argmax over the mel rows for that bin; with the strict > a tie keeps the lower row.
        int best = 0;
        for (std::size_t m = 1; m < filter.size(); ++m)
            if (filter[m][bin] > filter[static_cast<std::size_t>(best)][bin]) best = static_cast<int>(m);
        rows.push_back(best);
    }
    return rows;
}

// Writes cohere_encoder.mlmodelc: mel features [1, 128, 3500] in, [1, 438, 8] tone channels out;
// feature_length is declared but not read by the graph.
void writeEncoder(const std::filesystem::path& folder) {
    Builder b;
    const Var features = b.input("input_features", "fp32", {1, kMelBins, kMelFrames});
    b.input("feature_length", "int32", {1});
    // An 8 × 128 selection matrix whose row k has a single 1 at tone k's mel row, so the linear op
    // copies that mel row into channel k.
    std::vector<float> select(static_cast<std::size_t>(kCohereTones * kMelBins), 0.0f);
    const std::vector<int> rows = toneRows();
    for (std::size_t k = 0; k < rows.size(); ++k)
        select[k * kMelBins + static_cast<std::size_t>(rows[k])] = 1.0f;
    const Var selection = b.constant("selection", "fp32", {kCohereTones, kMelBins}, select);
    // Time-major [1, 3500, 128], so the linear op works across the mel axis of each frame.
    const Var timeMajor = b.op("transpose", "time_major", {{"x", features}, {"perm", b.ints({0, 2, 1})}},
                               "fp32", {1, kMelFrames, kMelBins});
    const Var tones = b.op("linear", "tones", {{"x", timeMajor}, {"weight", selection}}, "fp32",
                           {1, kMelFrames, kCohereTones});
    const std::int64_t padded = kEncoderFrames * kPoolFrames;
    // Appends 4 frames after the 3500 so the time axis divides into 438 groups of 8.
    const Var whole = b.op("pad", "whole", {{"x", tones}, {"pad", b.ints({0, padded - kMelFrames, 0, 0})}},
                           "fp32", {1, padded, kCohereTones});
    const Var grouped =
        b.op("reshape", "grouped",
             {{"x", whole}, {"shape", b.ints({1, kEncoderFrames, kPoolFrames, kCohereTones})}}, "fp32",
             {1, kEncoderFrames, kPoolFrames, kCohereTones});
    // The mean of each group of 8 becomes one encoder frame.
    b.output(b.op("reduce_mean", "hidden_states",
                  {{"x", grouped}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}}, "fp32",
                  {1, kEncoderFrames, kCohereTones}));
    b.write(folder / "cohere_encoder.mlmodelc");
}

// staticMask selects a fixed attention_mask of 108 positions or a flexible one of 1 to 108
// (default 1); the rest of the graph is the same in both.
void writeDecoder(const std::filesystem::path& path, bool staticMask) {
    Builder b;
    b.input("input_id", "int32", {1, 1});
    const Var position = b.input("position_id", "int32", {1, 1});
    const Var hidden = b.input("encoder_hidden_states", "fp32", {1, kEncoderFrames, kCohereTones});
    const Var cross = b.input("cross_attention_mask", "fp16", {1, 1, 1, kEncoderFrames});
    if (staticMask) {
        b.input("attention_mask", "fp16", {1, 1, 1, kPositions});
    } else {
        // Only the last dimension may vary, from 1 to 108; the default shape is [1, 1, 1, 1].
        b.flexibleInput("attention_mask", "fp16", {1, 1, 1, -1}, {{1, 1}, {1, 1}, {1, 1}, {1, kPositions}},
                        {1, 1, 1, 1});
    }
    // Eight layers of key and value caches, each [1, 8, 108, 128] in fp16.
    std::vector<Var> keys, values;
    for (std::int64_t layer = 0; layer < kLayers; ++layer) {
        keys.push_back(
            b.input("k_cache_" + std::to_string(layer), "fp16", {1, kHeads, kPositions, kHeadDim}));
        values.push_back(
            b.input("v_cache_" + std::to_string(layer), "fp16", {1, kHeads, kPositions, kHeadDim}));
    }

    // The slot: how many steps came before, as the marks in the key cache of layer 0 tell, less the
    // prompt's 9.
    const Var marks =
        b.op("slice_by_index", "marks",
             {{"x", keys[0]}, {"begin", b.ints({0, 0, 0, 0})}, {"end", b.ints({1, 1, kPositions, 1})}},
             "fp16", {1, 1, kPositions, 1});
    // The marks are summed in fp32.
    const Var wideMarks =
        b.op("cast", "wide_marks", {{"x", marks}, {"dtype", b.s("fp32")}}, "fp32", {1, 1, kPositions, 1});
    // The number of marked positions is the number of earlier steps. After the 9 prompt steps and
    // 2 generated ones the count is 11, giving slot 2.
    const Var count = b.op("reduce_sum", "count",
                           {{"x", wideMarks}, {"axes", b.ints({0, 1, 2, 3})}, {"keep_dims", b.b(true)}},
                           "fp32", {1, 1, 1, 1});
    const Var flat = b.op("reshape", "count_flat", {{"x", count}, {"shape", b.ints({1})}}, "fp32", {1});
    const Var shifted = b.op("sub", "shifted", {{"x", flat}, {"y", b.f(9.0f)}}, "fp32", {1});
    // Keeps the gather index within 0 to 55. Caches that are never fed back hold no marks, so 0 −
    // 9 clips to slot 0 at every step.
    const Var clipped = b.op("clip", "clipped",
                             {{"x", shifted}, {"alpha", b.f(0.0f)}, {"beta", b.f(kSlots - 1)}}, "fp32", {1});
    const Var slot = b.op("cast", "slot", {{"x", clipped}, {"dtype", b.s("int32")}}, "int32", {1});

    // The slot's mean per tone channel.
    const std::int64_t padded = kSlots * kSlotFrames;
    // Pads the 438 encoder frames to 448 so they reshape into 56 slots of 8.
    const Var whole =
        b.op("pad", "whole", {{"x", hidden}, {"pad", b.ints({0, padded - kEncoderFrames, 0, 0})}}, "fp32",
             {1, padded, kCohereTones});
    const Var grouped =
        b.op("reshape", "grouped", {{"x", whole}, {"shape", b.ints({1, kSlots, kSlotFrames, kCohereTones})}},
             "fp32", {1, kSlots, kSlotFrames, kCohereTones});
    const Var pooled =
        b.op("reduce_mean", "pooled", {{"x", grouped}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}},
             "fp32", {1, kSlots, kCohereTones});
    // Picks the chosen slot's row of per-tone means, [1, 1, 8].
    const Var chosen = b.op("gather", "chosen", {{"x", pooled}, {"indices", slot}, {"axis", b.i(1)}}, "fp32",
                            {1, 1, kCohereTones});

    // The slot's largest mask value: -10000 only when every frame of it is masked.
    const Var wideCross =
        b.op("cast", "wide_cross", {{"x", cross}, {"dtype", b.s("fp32")}}, "fp32", {1, 1, 1, kEncoderFrames});
    const Var crossRow =
        b.op("reshape", "cross_row", {{"x", wideCross}, {"shape", b.ints({1, kEncoderFrames})}}, "fp32",
             {1, kEncoderFrames});
    // The 10 padded frames take −10000, so slot 55 is always wholly masked and slot 54 has 2
    // masked frames.
    const Var crossWhole =
        b.op("pad", "cross_whole",
             {{"x", crossRow}, {"pad", b.ints({0, padded - kEncoderFrames})}, {"constant_val", b.f(kMasked)}},
             "fp32", {1, padded});
    const Var crossGrouped =
        b.op("reshape", "cross_grouped", {{"x", crossWhole}, {"shape", b.ints({1, kSlots, kSlotFrames})}},
             "fp32", {1, kSlots, kSlotFrames});
    // The largest mask value of each slot. It is −10000 only when all 8 of the slot's frames carry
    // −10000.
    const Var slotMasks =
        b.op("reduce_max", "slot_masks",
             {{"x", crossGrouped}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}}, "fp32", {1, kSlots});
    const Var slotMask =
        b.op("gather", "slot_mask", {{"x", slotMasks}, {"indices", slot}, {"axis", b.i(1)}}, "fp32", {1, 1});
    const Var mask3 =
        b.op("reshape", "slot_mask3", {{"x", slotMask}, {"shape", b.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    // Adds the slot's mask value to every tone channel. A wholly masked slot drops each tone logit
    // near −10000, below the end id's constant, so the end id wins.
    const Var scored = b.op("add", "scored", {{"x", chosen}, {"y", mask3}}, "fp32", {1, 1, kCohereTones});

    // Logits = weight · scored + bias. Tone k's piece id gets channel k with bias 0, so its logit
    // is the slot's mean of channel k.
    std::vector<float> weight(static_cast<std::size_t>(kVocab * kCohereTones), 0.0f);
    std::vector<float> bias(static_cast<std::size_t>(kVocab), kOtherScore);
    for (std::size_t k = 0; k < cohereTones().size(); ++k) {
        const auto id = static_cast<std::size_t>(cohereTones()[k].pieceId);
        weight[id * kCohereTones + k] = 1.0f;
        bias[id] = 0.0f;
    }
    // Id 3 has an all-zero weight row, so its logit is the constant 1.0. A tone piece wins only if
    // its channel mean exceeds 1.0, and a silent slot yields id 3.
    bias[3] = kEndScore;
    const Var w = b.constant("piece_weight", "fp32", {kVocab, kCohereTones}, weight);
    const Var bb = b.constant("piece_bias", "fp32", {kVocab}, bias);
    b.output(b.op("linear", "logits", {{"x", scored}, {"weight", w}, {"bias", bb}}, "fp32", {1, 1, kVocab}));

    // The mark of this step: a 1 at [0, 0, position, 0] of the key cache of layer 0.
    std::vector<float> positions(static_cast<std::size_t>(kPositions));
    // The position indices 0 to 107, stored as an int32 constant.
    for (std::size_t p = 0; p < positions.size(); ++p)
        positions[p] = static_cast<float>(p);
    const Var slots = b.constant("positions", "int32", {kPositions}, positions);
    // A one-hot row over the 108 positions. A position_id outside 0 to 107 matches nothing and
    // adds no mark.
    const Var hit = b.op("equal", "hit", {{"x", slots}, {"y", position}}, "bool", {1, kPositions});
    const Var hitHalf =
        b.op("cast", "hit_half", {{"x", hit}, {"dtype", b.s("fp16")}}, "fp16", {1, kPositions});
    const Var hitColumn =
        b.op("reshape", "hit_column", {{"x", hitHalf}, {"shape", b.ints({1, 1, kPositions, 1})}}, "fp16",
             {1, 1, kPositions, 1});
    // Adds 1 at this step's position to the existing marks in column 0 of head 0.
    const Var marked = b.op("add", "marked", {{"x", marks}, {"y", hitColumn}}, "fp16", {1, 1, kPositions, 1});
    for (std::int64_t layer = 0; layer < kLayers; ++layer) {
        const std::string k = "k_cache_" + std::to_string(layer) + "_out";
        const std::string v = "v_cache_" + std::to_string(layer) + "_out";
        const std::vector<std::int64_t> shape{1, kHeads, kPositions, kHeadDim};
        const auto index = static_cast<std::size_t>(layer);
        // Only k_cache_0 changes: its first column is replaced by the marked one. Every other
        // cache passes through unchanged.
        b.output(layer == 0 ? b.op("slice_update", k,
                                   {{"x", keys[0]},
                                    {"update", marked},
                                    {"begin", b.ints({0, 0, 0, 0})},
                                    {"end", b.ints({1, 1, kPositions, 1})}},
                                   "fp16", shape)
                            : b.op("identity", k, {{"x", keys[index]}}, "fp16", shape));
        b.output(b.op("identity", v, {{"x", values[index]}}, "fp16", shape));
    }
    b.write(path);
}

// A small deterministic generator, the same on every platform.
class NoiseFloor {
  public:
    // Mixes the seed into the first state, so each seed starts its sequence from a different
    // state.
    explicit NoiseFloor(std::uint32_t seed) : state_(seed * 2654435761u + 1u) {}
    float next() {
        // A linear congruential step; unsigned 32-bit arithmetic wraps it modulo 2^32.
        state_ = state_ * 1664525u + 1013904223u;
        // The top 24 bits, which a float holds exactly, are scaled to [0, 1), mapped to [−1, 1)
        // and shrunk to noise in [−0.01, 0.01).
        return (static_cast<float>(state_ >> 8) / 16777216.0f * 2.0f - 1.0f) * 0.01f;
    }

  private:
    // The generator's whole state; next() advances it on every call.
    std::uint32_t state_;
};

} // namespace

const std::vector<CohereTone>& cohereTones() {
    // Built once, on the first call. Piece ids 300 to 307 follow the tone order, and each
    // frequency maps to an FFT bin as traced in toneRows.
    static const std::vector<CohereTone> tones{
        {250.0, 300, "\u2581do"},  {437.5, 301, "\u2581re"},   {750.0, 302, "\u2581mi"},
        {1125.0, 303, "\u2581fa"}, {1687.5, 304, "\u2581sol"}, {2500.0, 305, "\u2581la"},
        {3500.0, 306, "<0xC3>"},   {5000.0, 307, "<0xA9>"},
    };
    return tones;
}

// Creates the folder first, then writes the encoder, the two decoder variants and vocab.json into
// it.
void writeCohereToneBundle(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    writeEncoder(folder);
    // The v2 file gets the fixed 108-position attention mask, the other the flexible one.
    writeDecoder(folder / "cohere_decoder_cache_external_v2.mlmodelc", true);
    writeDecoder(folder / "cohere_decoder_cache_external.mlmodelc", false);
    std::ostringstream vocab;
    // The fixed control entries end without a comma, so each tone entry below is appended as ",
    // \"id\": \"piece\"" and the object is closed after them.
    vocab
        << R"({"0": "<unk>", "1": "<|nospeech|>", "2": "<pad>", "3": "<|endoftext|>", "4": "<|startoftranscript|>",)"
        << R"( "5": "<|pnc|>", "7": "<|startofcontext|>", "9": "<|noitn|>", "11": "<|notimestamp|>",)"
        << R"( "13": "<|nodiarize|>", "16": "<|emo:undefined|>", "62": "<|en|>", "110": "<|ko|>",)"
        << R"( "13764": "\u2581")";
    for (const CohereTone& tone : cohereTones())
        vocab << ", \"" << tone.pieceId << "\": \"" << tone.piece << "\"";
    vocab << "}\n";
    writeFixtureFile(folder / "vocab.json", vocab.str());
}

// Each slot is 10240 samples, 640 ms at 16000 Hz. For example, slots {0, −1} give 10240 samples of
// 250 Hz at amplitude 0.3 over noise, then 10240 samples of noise alone.
std::vector<float> cohereToneSpeech(const std::vector<int>& slots, std::uint32_t seed) {
    std::vector<float> samples(slots.size() * kCohereToneSlotSamples);
    NoiseFloor noise(seed);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const int tone = slots[i / kCohereToneSlotSamples];
        // Noise is drawn for every sample, tone or not, so one seed yields the same noise whatever
        // the slots hold.
        float value = noise.next();
        if (tone >= 0) {
            const double hz = cohereTones()[static_cast<std::size_t>(tone)].hz;
            // The phase uses the global sample index, so the sine runs on continuously across slot
            // boundaries.
            value += static_cast<float>(
                0.3 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
        }
        samples[i] = value;
    }
    return samples;
}

std::string cohereToneText(const std::vector<int>& slots) {
    std::string text;
    for (const int tone : slots) {
        // Text stops at the first silent slot, as the decoder stops at the end id.
        if (tone < 0) break;
        const std::string& piece = cohereTones()[static_cast<std::size_t>(tone)].piece;
        if (!text.empty()) text += ' ';
        // Drops the word marker's bytes from the front of the piece; the pieces are joined with
        // single spaces.
        text += piece.substr(std::string_view("\u2581").size());
    }
    return text;
}

void writeCohereToneBundleCommand(const std::filesystem::path& folder,
                                  const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    const std::optional<std::string> wav = read.value("--wav");
    // Arguments are finished before any file is written.
    read.finish();
    writeCohereToneBundle(folder);
    std::printf("Wrote the Cohere tone bundle to %s\n", folder.c_str());
    if (!wav) return;
    // Three tone slots then two silent ones; cohereToneText gives "do re mi".
    const std::vector<int> slots{0, 1, 2, -1, -1};
    writeFixtureWav(*wav, cohereToneSpeech(slots));
    std::printf("Wrote %s; its text: %s\n", wav->c_str(), cohereToneText(slots).c_str());
}

} // namespace ondrel::test
