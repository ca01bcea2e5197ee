/*
 * Builds the end-of-utterance tone bundle as hand-made model graphs and writes them to disk, along
 * with its vocabulary, test audio and expected text. The mel bin of each tone and the blank level
 * come from toneLevels, which is measured once with the real mel front end. The encoder uses those
 * bins to know which rows to gather, and the joint uses the level as its blank and
 * end-of-utterance baseline. The encoder pools each tone's bin into decoded frames and adds a row
 * holding the window's loudest value. The decoder turns the last token into a class one-hot. The
 * joint scores the blank, the end of utterance and each tone from one encoder frame and that
 * one-hot. The fused model feeds the same decoder graph into the same joint graph, so it picks the
 * same tokens.
 */
#include "Support/EouToneBundle.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <stdexcept>

namespace ondrel::test {
namespace {

namespace fs = std::filesystem;
using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;
using solvane::StreamingChunkSize;

constexpr int kTones = 8;
constexpr int kClasses = kTones + 1; // 0: no tone token
constexpr std::int64_t kMelBins = 128;
constexpr std::int64_t kHidden = 640;
// Both special ids, 1024 and 1026, and the tone ids 100..107 from eouToneTokenId are below this
// size, so the class table in lastTokenClass can be indexed by any of them.
constexpr std::int64_t kIdCount = 1027; // ids 0 .. 1026 (blank)
constexpr int kBlank = 1026, kEou = 1024;
// It is large next to the tone energies, so one unit of any penalty pushes a score far below the
// unpenalised ones. It also scales the leakage and loud-window penalties.
constexpr float kRepeatPenalty = 100.0f;
constexpr float kFarBelowLoudest = 2.0f; // tones this far below the loudest are leakage, not speech
// These are the shapes of the channel and time caches. The tone encoder passes them through
// unchanged, and the scripted encoder only declares them.
const std::vector<std::int64_t> kChannelCacheShape{17, 1, 70, 512};
const std::vector<std::int64_t> kTimeCacheShape{17, 1, 512, 8};

// This is the number of mel frames averaged into one decoded frame: 4 for the 160 ms chunk and 8
// for every other size.
int poolFrames(StreamingChunkSize size) {
    return size == StreamingChunkSize::ms160 ? 4 : 8;
}

// The mel bin of each tone, and the level that separates tone from the noise floor: both measured with the
// package's own front end on a window of each.
struct ToneLevels {
    std::array<std::int64_t, kTones> bin{};
    float quiet = 0; // the blank's score: between the noise floor and the weakest tone in its bin
};

// The levels are computed once, on first use, and shared by the encoder and joint graphs of every
// bundle written in the process. The mt19937 seed 7 makes the noise, and so the quiet level, the
// same on each run.
const ToneLevels& toneLevels() {
    static const ToneLevels levels = [] {
        ToneLevels result;
        solvane::AudioMelSpectrogram mel;
        // 2560 samples are 0.16 s at 16 kHz, the rate the tones below are synthesized at.
        const std::size_t n = 2560;
        // This averages one mel bin over every frame except the first two and the last two,
        // leaving out the window edges. The result needs more than four frames.
        const auto bandMean = [](const solvane::AudioMelSpectrogram::FlatResult& r, std::int64_t bin) {
            double sum = 0;
            for (int t = 2; t < r.numFrames - 2; ++t)
                sum += r.mel[static_cast<std::size_t>(bin * r.numFrames + t)];
            return static_cast<float>(sum / (r.numFrames - 4));
        };
        std::vector<float> noise(n);
        std::mt19937 generator(7);
        std::normal_distribution<float> normal(0.0f, ToneSpeechWavOptions{}.noiseLevel);
        for (float& v : noise)
            v = normal(generator);
        const auto noiseMel = mel.computeFlat(noise, 0.0f);
        float weakestTone = 1e9f, loudestNoise = -1e9f;
        for (int k = 0; k < kTones; ++k) {
            std::vector<float> tone(n);
            const double hz = speechToneFrequencies()[static_cast<std::size_t>(k)];
            for (std::size_t i = 0; i < n; ++i) {
                tone[i] = ToneSpeechWavOptions{}.amplitude *
                          static_cast<float>(
                              std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
            }
            const auto r = mel.computeFlat(tone, 0.0f);
            std::int64_t best = 0;
            // The strict comparison keeps the lower bin on a tie. The bin with the highest mean
            // becomes the tone's bin.
            for (std::int64_t b = 1; b < kMelBins; ++b) {
                if (bandMean(r, b) > bandMean(r, best)) best = b;
            }
            result.bin[static_cast<std::size_t>(k)] = best;
            // The weakest tone is the lowest peak over all tones. The loudest noise is the highest
            // noise mean found in any tone's bin.
            weakestTone = std::min(weakestTone, bandMean(r, best));
            loudestNoise = std::max(loudestNoise, bandMean(noiseMel, best));
        }
        // When the weakest peak lies above the loudest noise, this midpoint sits above every tone
        // bin under noise alone and below every tone at full amplitude. For example, a peak of -2
        // and noise of -8 give quiet = -5.
        result.quiet = (weakestTone + loudestNoise) / 2;
        return result;
    }();
    return levels;
}

const std::array<std::string, kTones>& pieces() {
    // U+2581 marks the start of a word. The last piece has none, so eouToneText attaches it to the
    // word before it.
    static const std::array<std::string, kTones> names{"\u2581do",  "\u2581re", "\u2581mi", "\u2581fa",
                                                       "\u2581sol", "\u2581la", "\u2581ti", "."};
    return names;
}

Var slice(Builder& b, const std::string& name, const Var& x, std::vector<std::int64_t> begin,
          std::vector<std::int64_t> end) {
    // Each output axis is end - begin long. For example, begin {0, 8, 0} and end {1, 9, 1} give
    // shape {1, 1, 1}.
    std::vector<std::int64_t> shape(begin.size());
    for (std::size_t i = 0; i < begin.size(); ++i)
        shape[i] = end[i] - begin[i];
    return b.op("slice_by_index", name, {{"x", x}, {"begin", b.ints(begin)}, {"end", b.ints(end)}}, x.dtype,
                shape);
}

Var reshape(Builder& b, const std::string& name, const Var& x, std::vector<std::int64_t> shape) {
    return b.op("reshape", name, {{"x", x}, {"shape", b.ints(shape)}}, x.dtype, shape);
}

// The prediction network: the one-hot [1, 1, 640] of the last token's class.
Var lastTokenClass(Builder& b, const Var& targets) {
    // Every id starts in class 0, so the blank, the end of utterance and <unk> all read as "no
    // tone". Tone k's id gets class 1 + k.
    std::vector<float> classOf(kIdCount, 0.0f);
    for (int k = 0; k < kTones; ++k)
        classOf[static_cast<std::size_t>(eouToneTokenId(k))] = static_cast<float>(1 + k);
    const Var table = b.constant("class_of_token", "int32", {kIdCount}, classOf);
    const Var cls = b.op("gather", "token_class", {{"x", table}, {"indices", targets}, {"axis", b.i(0)}},
                         "int32", {1, 1});
    // Row c has a single 1, at column c, so the gathered row is the class one-hot in the first
    // nine of 640 values. For example, last token 102 (tone 2) gives class 3 and a 1 at index 3.
    std::vector<float> oneHot(static_cast<std::size_t>(kClasses * kHidden), 0.0f);
    for (int c = 0; c < kClasses; ++c)
        oneHot[static_cast<std::size_t>(c * kHidden + c)] = 1.0f;
    const Var rows = b.constant("class_one_hot", "fp32", {kClasses, kHidden}, oneHot);
    return b.op("gather", "class_vector", {{"x", rows}, {"indices", cls}, {"axis", b.i(0)}}, "fp32",
                {1, 1, kHidden});
}

// The joint network: "token_id" [1, 1, 1] from one encoder frame [1, 9, 1] and the class one-hot [1, 640, 1].
void jointDecision(Builder& b, const Var& encoderStep, const Var& decoderStep) {
    const float quiet = toneLevels().quiet;
    // Rows 0..7 of the encoder frame are the tone energies, and row 8 is the window's loudest
    // value.
    const Var energy =
        reshape(b, "tone_energy", slice(b, "tone_rows", encoderStep, {0, 0, 0}, {1, kTones, 1}), {kTones});
    const Var speech = reshape(b, "window_speech",
                               slice(b, "speech_row", encoderStep, {0, kTones, 0}, {1, kTones + 1, 1}), {1});
    const Var classes =
        reshape(b, "classes", slice(b, "class_rows", decoderStep, {0, 0, 0}, {1, kClasses, 1}), {kClasses});
    // Entry 0 of the one-hot is 1 when the last token was not a tone. Entries 1..8 mark the last
    // token's tone.
    const Var none = slice(b, "no_tone_class", classes, {0}, {1});
    const Var toneClass = slice(b, "tone_classes", classes, {1}, {kClasses});

    const Var loudest = b.op("reduce_max", "loudest",
                             {{"x", energy}, {"axes", b.ints({0})}, {"keep_dims", b.b(true)}}, "fp32", {1});
    const Var below = b.op("sub", "below_loudest", {{"x", loudest}, {"y", energy}}, "fp32", {kTones});
    // A tone 3 below the loudest loses (3 - 2) x 100 = 100, while a tone 1.5 below loses nothing.
    // Weak bins that pick up a loud tone therefore cannot win.
    const Var leak = b.op(
        "relu", "leakage",
        {{"x", b.op("sub", "below_margin", {{"x", below}, {"y", b.f(kFarBelowLoudest)}}, "fp32", {kTones})}},
        "fp32", {kTones});
    // Only the last token's tone loses 100, so a tone held over several frames gives its token
    // only once.
    const Var repeat =
        b.op("mul", "repeat_penalty", {{"x", toneClass}, {"y", b.f(kRepeatPenalty)}}, "fp32", {kTones});
    const Var leakPenalty =
        b.op("mul", "leak_penalty", {{"x", leak}, {"y", b.f(kRepeatPenalty)}}, "fp32", {kTones});
    const Var toneScores =
        b.op("sub", "tone_scores",
             {{"x", b.op("sub", "tone_minus_repeat", {{"x", energy}, {"y", repeat}}, "fp32", {kTones})},
              {"y", leakPenalty}},
             "fp32", {kTones});

    // The blank sits at the measured quiet level, so a tone wins only when its energy is above it.
    const Var blank = b.constant("blank_score", "fp32", {1}, {quiet}, true);
    // The end of utterance: only after a text token, only in a window without speech.
    const Var loudWindow =
        b.op("relu", "loud_window",
             {{"x", b.op("sub", "speech_above_quiet", {{"x", speech}, {"y", b.f(quiet)}}, "fp32", {1})}},
             "fp32", {1});
    // After a text token this is quiet + 1, which just beats the blank. After a non-tone last
    // token, entry 0 is 1 and the score drops by 1000, so a second end of utterance cannot
    // directly follow the first.
    const Var eouBase =
        b.op("sub", "eou_after_text",
             {{"x", b.f(quiet + 1.0f)},
              {"y", b.op("mul", "eou_no_text", {{"x", none}, {"y", b.f(1000.0f)}}, "fp32", {1})}},
             "fp32", {1});
    // Speech above quiet lowers the score by 100 per unit. For example, a loudest value 0.5 above
    // quiet gives quiet + 1 - 50, which is below the blank.
    const Var eou =
        b.op("sub", "eou_score",
             {{"x", eouBase},
              {"y", b.op("mul", "eou_speech", {{"x", loudWindow}, {"y", b.f(kRepeatPenalty)}}, "fp32", {1})}},
             "fp32", {1});

    // The order matters: index 0 is the blank, 1 is the end of utterance, and 2 + k is tone k.
    // This matches idTable below.
    const Var scores = b.op(
        "concat", "scores",
        {{"values", Builder::list({blank, eou, toneScores})}, {"axis", b.i(0)}, {"interleave", b.b(false)}},
        "fp32", {kTones + 2});
    const Var best = b.op("reduce_argmax", "best",
                          {{"x", scores}, {"axis", b.i(0)}, {"keep_dims", b.b(true)}}, "int32", {1});
    // This table maps the arg-max index to the token id: 0 to 1026, 1 to 1024, and 2 + k to tone
    // k's id.
    std::vector<float> ids{static_cast<float>(kBlank), static_cast<float>(kEou)};
    for (int k = 0; k < kTones; ++k)
        ids.push_back(static_cast<float>(eouToneTokenId(k)));
    const Var idTable = b.constant("score_token_ids", "int32", {kTones + 2}, ids);
    const Var token =
        b.op("gather", "best_token", {{"x", idTable}, {"indices", best}, {"axis", b.i(0)}}, "int32", {1});
    b.output(reshape(b, "token_id", token, {1, 1, 1}));
}

void writeEncoder(const fs::path& folder, StreamingChunkSize size) {
    Builder b;
    const std::int64_t frames = solvane::melFrames(size), pre = solvane::preCacheSize(size);
    const std::int64_t valid = solvane::validOutputLen(size), pool = poolFrames(size);
    const Var signal = b.input("audio_signal", "fp32", {1, kMelBins, frames});
    b.input("audio_length", "int32", {1});
    b.input("pre_cache", "fp32", {1, kMelBins, pre});
    const Var channel = b.input("cache_last_channel", "fp32", kChannelCacheShape);
    const Var time = b.input("cache_last_time", "fp32", kTimeCacheShape);
    const Var length = b.input("cache_last_channel_len", "int32", {1});

    std::vector<float> bins;
    for (std::int64_t bin : toneLevels().bin)
        bins.push_back(static_cast<float>(bin));
    const Var binIndex = b.constant("tone_bins", "int32", {kTones}, bins, true);
    // This picks each tone's mel bin out of the 128, giving [1, 8, F].
    const Var toneRows = b.op("gather", "tone_rows", {{"x", signal}, {"indices", binIndex}, {"axis", b.i(1)}},
                              "fp32", {1, kTones, frames});
    // Only the first V x pool mel frames are kept, so they regroup exactly into V frames of pool
    // each; the slice needs V x pool <= F. Pooled frame t is the mean of mel frames t x pool to t
    // x pool + pool - 1.
    const Var hop = slice(b, "hop_frames", toneRows, {0, 0, 0}, {1, kTones, valid * pool});
    const Var grouped = reshape(b, "grouped_frames", hop, {1, kTones, valid, pool});
    const Var pooled =
        b.op("reduce_mean", "pooled", {{"x", grouped}, {"axes", b.ints({-1})}, {"keep_dims", b.b(false)}},
             "fp32", {1, kTones, valid});
    // This is the maximum over all tones and all frames of the window, not per frame.
    const Var loudest =
        b.op("reduce_max", "window_loudest",
             {{"x", pooled}, {"axes", b.ints({1, 2})}, {"keep_dims", b.b(true)}}, "fp32", {1, 1, 1});
    // Adding the [1, 1, 1] loudest value to a zero row broadcasts it over all V frames, so every
    // frame of the window carries the same speech value.
    const Var zeros = b.constant("speech_row_zeros", "fp32", {1, 1, valid},
                                 std::vector<float>(static_cast<std::size_t>(valid), 0.0f), true);
    const Var speechRow = b.op("add", "speech_row", {{"x", zeros}, {"y", loudest}}, "fp32", {1, 1, valid});
    b.output(
        b.op("concat", "encoded_output",
             {{"values", Builder::list({pooled, speechRow})}, {"axis", b.i(1)}, {"interleave", b.b(false)}},
             "fp32", {1, kTones + 1, valid}));
    // The window's last P mel frames become the next window's pre_cache.
    b.output(
        b.op("slice_by_index", "new_pre_cache",
             {{"x", signal}, {"begin", b.ints({0, 0, frames - pre})}, {"end", b.ints({1, kMelBins, frames})}},
             "fp32", {1, kMelBins, pre}));
    b.output(b.op("identity", "new_cache_last_channel", {{"x", channel}}, "fp32", kChannelCacheShape));
    b.output(b.op("identity", "new_cache_last_time", {{"x", time}}, "fp32", kTimeCacheShape));
    // Each call returns the input plus one, so the value counts the windows processed.
    b.output(b.op("add", "new_cache_last_channel_len", {{"x", length}, {"y", b.i(1)}}, "int32", {1}));
    b.write(folder);
}

void writeDecoder(const fs::path& folder) {
    Builder b;
    const Var targets = b.input("targets", "int32", {1, 1});
    b.input("target_length", "int32", {1});
    b.input("h_in", "fp32", {1, 1, kHidden});
    const Var cIn = b.input("c_in", "fp32", {1, 1, kHidden});
    const Var oneHot = lastTokenClass(b, targets);
    // "decoder" and "h_out" both carry the current target's one-hot instead of any state from
    // h_in. The output therefore depends only on the last token.
    b.output(reshape(b, "decoder", oneHot, {1, kHidden, 1}));
    b.output(b.op("identity", "h_out", {{"x", oneHot}}, "fp32", {1, 1, kHidden}));
    b.output(b.op("identity", "c_out", {{"x", cIn}}, "fp32", {1, 1, kHidden}));
    b.write(folder);
}

void writeJoint(const fs::path& folder) {
    Builder b;
    const Var encoderStep = b.input("encoder_step", "fp32", {1, kTones + 1, 1});
    const Var decoderStep = b.input("decoder_step", "fp32", {1, kHidden, 1});
    jointDecision(b, encoderStep, decoderStep);
    b.write(folder);
}

// This is the same decoder graph, reshaped to the joint's [1, 640, 1] layout and fed to the same
// jointDecision. As a result, fused and separate models choose identical tokens, and "token_id" is
// the first output.
void writeFused(const fs::path& folder) {
    Builder b;
    const Var targets = b.input("targets", "int32", {1, 1});
    b.input("h_in", "fp32", {1, 1, kHidden});
    const Var cIn = b.input("c_in", "fp32", {1, 1, kHidden});
    const Var encoderStep = b.input("encoder_step", "fp32", {1, kTones + 1, 1});
    const Var oneHot = lastTokenClass(b, targets);
    jointDecision(b, encoderStep, reshape(b, "decoder_step", oneHot, {1, kHidden, 1}));
    b.output(b.op("identity", "h_out", {{"x", oneHot}}, "fp32", {1, 1, kHidden}));
    b.output(b.op("identity", "c_out", {{"x", cIn}}, "fp32", {1, 1, kHidden}));
    b.write(folder);
}

void writeVocabulary(const fs::path& file) {
    // Id 0 is <unk>, and the tone pieces are appended as raw UTF-8 strings with no escaping. None
    // of the pieces contains a quote or a backslash.
    std::string json = "{\n  \"0\": \"<unk>\"";
    for (int k = 0; k < kTones; ++k) {
        json += ",\n  \"" + std::to_string(eouToneTokenId(k)) + "\": \"" +
                pieces()[static_cast<std::size_t>(k)] + "\"";
    }
    json += "\n}\n";
    ondrel::test::writeFixtureFile(file, json);
}

} // namespace

int eouToneTokenId(int tone) {
    if (tone < 0 || tone >= kTones) throw std::invalid_argument("no tone " + std::to_string(tone));
    // Tone ids 100..107 lie apart from 0 (<unk>), 1024 (end of utterance) and 1026 (blank).
    return 100 + tone;
}

const std::string& eouTonePiece(int tone) {
    if (tone < 0 || tone >= kTones) throw std::invalid_argument("no tone " + std::to_string(tone));
    return pieces()[static_cast<std::size_t>(tone)];
}

void writeEouToneBundle(const fs::path& folder, StreamingChunkSize chunkSize) {
    fs::create_directories(folder);
    writeEncoder(folder / "streaming_encoder.mlmodelc", chunkSize);
    writeDecoder(folder / "decoder.mlmodelc");
    writeJoint(folder / "joint_decision.mlmodelc");
    writeFused(folder / "decoder_joint_decision_fused.mlmodelc");
    writeVocabulary(folder / "vocab.json");
}

ToneSpeechWav eouToneSpeech() {
    ToneSpeechWav speech = synthesizeToneSpeechWav();
    // The 3 x 16000 zeros add three seconds at 16 kHz. The joint emits the end of utterance in
    // this quiet.
    speech.samples.resize(speech.samples.size() + 3 * 16000, 0.0f);
    return speech;
}

std::string eouToneText(const std::vector<ToneSpeechBurst>& bursts) {
    std::string text;
    for (const ToneSpeechBurst& burst : bursts)
        text += eouTonePiece(burst.tone);
    std::string spaced;
    for (std::size_t at = 0; at < text.size();) {
        // U+2581 is three bytes in UTF-8, so all three are compared and skipped together. Every
        // other byte is copied unchanged.
        if (text.compare(at, 3, "\u2581") == 0) {
            spaced += ' ';
            at += 3;
        } else {
            spaced += text[at++];
        }
    }
    // Surrounding spaces are trimmed. For example, tones 0, 1, 7 give "▁do▁re.", then " do re.",
    // then "do re.". No bursts give "".
    const auto first = spaced.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return spaced.substr(first, spaced.find_last_not_of(' ') - first + 1);
}

void writeScriptedEouEncoder(const fs::path& folder, StreamingChunkSize size, int channels,
                             bool withPreCache) {
    Builder b;
    const std::int64_t frames = solvane::melFrames(size), pre = solvane::preCacheSize(size);
    const std::int64_t valid = solvane::validOutputLen(size);
    b.input("audio_signal", "fp32", {1, kMelBins, frames});
    b.input("audio_length", "int32", {1});
    const Var preCache = b.input("pre_cache", "fp32", {1, kMelBins, pre});
    b.input("cache_last_channel", "fp32", kChannelCacheShape);
    b.input("cache_last_time", "fp32", kTimeCacheShape);
    const Var length = b.input("cache_last_channel_len", "int32", {1});

    // The window counter is read from cache_last_channel_len, which the model returns plus one, so
    // each fed-back call sees the next counter.
    const Var counter = b.op("cast", "window_counter", {{"x", length}, {"dtype", b.s("fp32")}}, "fp32", {1});
    const Var base =
        b.op("mul", "frame_base", {{"x", counter}, {"y", b.f(static_cast<float>(valid))}}, "fp32", {1});
    std::vector<float> offsets;
    for (std::int64_t t = 0; t < valid; ++t)
        offsets.push_back(static_cast<float>(t));
    const Var steps = b.constant("frame_offsets", "fp32", {valid}, offsets, true);
    // Frame t of window c gets code c x V + t. With V = 4, window 2 gives 8, 9, 10, 11, so a test
    // can tell which window and frame reached the decoder.
    const Var codes =
        reshape(b, "frame_code_row", b.op("add", "frame_codes", {{"x", steps}, {"y", base}}, "fp32", {valid}),
                {1, 1, valid});
    // channels - 1 rows of zeros fill out the requested channel count below the code row.
    const Var rest = b.constant("other_channels", "fp32", {1, channels - 1, valid},
                                std::vector<float>(static_cast<std::size_t>((channels - 1) * valid), 0.0f));
    b.output(b.op("concat", "encoded_output",
                  {{"values", Builder::list({codes, rest})}, {"axis", b.i(1)}, {"interleave", b.b(false)}},
                  "fp32", {1, channels, valid}));
    // Adding 1 makes the returned cache differ from its input, so a test can check that it was fed
    // back. With withPreCache false, the model has no "new_pre_cache" output at all.
    if (withPreCache)
        b.output(
            b.op("add", "new_pre_cache", {{"x", preCache}, {"y", b.f(1.0f)}}, "fp32", {1, kMelBins, pre}));
    b.output(b.op("add", "new_cache_last_channel_len", {{"x", length}, {"y", b.i(1)}}, "int32", {1}));
    b.write(folder);
}

void writeEouToneBundleCommand(const fs::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    const std::optional<std::string> chunk = read.value("--chunk");
    const std::optional<std::string> wav = read.value("--wav");
    // finish runs after both reads, so any other argument is rejected before anything is written.
    read.finish();
    std::vector<StreamingChunkSize> sizes(solvane::allStreamingChunkSizes.begin(),
                                          solvane::allStreamingChunkSizes.end());
    if (chunk) {
        if (*chunk == "160")
            sizes = {StreamingChunkSize::ms160};
        else if (*chunk == "320")
            sizes = {StreamingChunkSize::ms320};
        else if (*chunk == "1280")
            sizes = {StreamingChunkSize::ms1280};
        else
            throw FixtureUsageError("--chunk takes 160, 320 or 1280, not \"" + *chunk + "\"");
    }
    for (StreamingChunkSize size : sizes) {
        // Without --chunk, every size is written into its own sub-folder. With --chunk, the single
        // size goes straight into folder.
        const fs::path target = chunk ? folder : folder / solvane::modelSubdirectory(size);
        writeEouToneBundle(target, size);
        std::printf("Wrote the %s end-of-utterance tone bundle to %s\n",
                    solvane::modelSubdirectory(size).c_str(), target.c_str());
    }
    if (!wav) return;
    const ToneSpeechWav speech = eouToneSpeech();
    writeFixtureWav(*wav, speech.samples);
    std::printf("Wrote %s (%.2f s), which transcribes to \"%s\" and ends one utterance\n", wav->c_str(),
                static_cast<double>(speech.samples.size()) / 16000.0, eouToneText(speech.bursts).c_str());
}

} // namespace ondrel::test
