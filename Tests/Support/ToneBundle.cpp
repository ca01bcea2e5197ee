/*
 * Builds a tiny streaming transducer bundle (metadata, vocabulary, encoder, decoder, joint and
 * optional fused decoder-joint and preprocessor graphs) whose graphs turn tone speech into the
 * tone words it was synthesized from, and synthesizes that speech. The encoder picks, for each
 * token, the mel band nearest its tone and averages it over 80 ms frames; the decoder marks the
 * last emitted token; the joint adds the two and scores the blank at a fixed level. toneWords() is
 * the shared table behind the encoder's band selection, the decoder's embedding, the joint's
 * weights, the vocabulary and the synthesizer, so changing it changes all of them together.
 */
#include "Support/ToneBundle.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"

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

// Geometry of the bundle.
constexpr std::int64_t kMelBands = 128;
// Each chunk carries 9 mel frames over from the previous one ahead of its 56 new ones (65 in all);
// the 56 new frames pool into 56 / 8 = 7 encoder frames, and chunk_ms counts 10 ms per mel frame,
// 560 ms.
constexpr std::int64_t kChunkMelFrames = 56;
constexpr std::int64_t kPreEncodeCache = 9;
constexpr std::int64_t kTotalMelFrames = kChunkMelFrames + kPreEncodeCache;
constexpr std::int64_t kMelFramesPerEncoderFrame = 8;
constexpr std::int64_t kEncoderFrames = kChunkMelFrames / kMelFramesPerEncoderFrame;
// Channel k and logit k both belong to token id k; channel 0 (<unk>) is never selected, so it
// stays 0.
constexpr std::int64_t kChannels = 8;   // encoder width = decoder width = tokens without the blank
constexpr std::int64_t kVocabulary = 8; // ids 0..7; the blank is 8
constexpr std::int64_t kLogits = kVocabulary + 1;
// The encoder returns these caches unchanged, so their contents never affect the scores.
const std::vector<std::int64_t> kCacheChannelShape{1, 1, 4, 8};
const std::vector<std::int64_t> kCacheTimeShape{1, 1, 8, 2};

// Silence gives about -16.6 in every band; a tone of amplitude 0.3 gives -1 to 3.4 in its own band and
// below -10 in the others. So any tone from amplitude 0.04 to full scale beats the blank in its band, and
// its leakage into the other bands never does.
constexpr float kBlankScore = -5.0f;
constexpr float kRepeatPenalty = -100.0f; // the last token's channel in the decoder output
constexpr float kUnknownScore = -1000.0f; // "<unk>" is never emitted

using Builder = MILModelBuilder;
using Var = MILModelBuilder::Var;

// Slaney mel scale, as the mel front end builds its filters.
double hzToMel(double hz) {
    // Linear below 1000 Hz at 200/3 Hz per mel (1000 Hz gives 15 mel), logarithmic above with 27
    // steps per factor of 6.4; 8000 Hz gives about 15 + ln 8 / 0.06875, roughly 45.25 mel.
    constexpr double fSp = 200.0 / 3.0;
    constexpr double minLogHz = 1000.0;
    const double minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return hz < minLogHz ? hz / fSp : minLogMel + std::log(hz / minLogHz) / logStep;
}

} // namespace

// Token ids start at 1 because id 0 is "<unk>" and 8 is the blank; the static table lives for the
// whole run, so callers may keep pointers into it, as synthesizeToneSpeech does.
const std::vector<ToneWord>& toneWords() {
    static const std::vector<ToneWord> words{
        {1, "do", 406.25},  {2, "re", 593.75},  {3, "mi", 906.25}, {4, "fa", 1343.75},
        {5, "sol", 2000.0}, {6, "la", 3000.0}, {7, "ti", 4500.0},
    };
    return words;
}

namespace {

// The mel band whose centre lies nearest to a frequency (bands over 0 to 8000 Hz).
int nearestMelBand(double hz, int melBands) {
    // The centres are spread evenly in mel between 0 and the 8000 Hz top, leaving out both ends:
    // with 128 bands the spacing is 45.25 / 129, about 0.351 mel. 406.25 Hz is 6.094 mel, which
    // lands between the centres of bands 16 (5.96) and 17 (6.31), and band 16 is nearer. Ties keep
    // the lower band because only a strictly smaller distance replaces the best.
    const double top = hzToMel(kSampleRate / 2);
    const double target = hzToMel(hz);
    int best = 0;
    double bestDistance = INFINITY;
    for (int m = 0; m < melBands; ++m) {
        const double centre = top * (m + 1) / (melBands + 1);
        const double distance = std::abs(centre - target);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = m;
        }
    }
    return best;
}

// The float outputs are declared fp32, or fp16 through a final cast.
Var floatOutput(Builder& b, const Var& value, const std::string& name, bool float16) {
    // Either way the output is a new named op registered as a model output, so callers pass the
    // name the recognizer reads.
    Var out = float16 ? b.op("cast", name, {{"x", value}, {"dtype", b.s("fp16")}}, "fp16", value.shape)
                      : b.op("identity", name, {{"x", value}}, "fp32", value.shape);
    b.output(out);
    return out;
}

void writeEncoder(const std::filesystem::path& folder, bool float16) {
    Builder b;
    // "mel_length" is declared but never read: every chunk is treated as full.
    const Var mel = b.input("mel", "fp32", {1, kMelBands, kTotalMelFrames});
    b.input("mel_length", "int32", {1});
    const Var cacheChannel = b.input("cache_channel", "fp32", kCacheChannelShape);
    const Var cacheTime = b.input("cache_time", "fp32", kCacheTimeShape);
    const Var cacheLen = b.input("cache_len", "int32", {1});

    // This chunk's frames (after the carried-over ones), averaged over each 80 ms encoder frame.
    const Var chunk = b.op("slice_by_index", "chunk_frames",
                           {{"x", mel}, {"begin", b.ints({0, 0, kPreEncodeCache})},
                            {"end", b.ints({1, kMelBands, kTotalMelFrames})}},
                           "fp32", {1, kMelBands, kChunkMelFrames});
    // Splits the 56 frames into 7 groups of 8 consecutive frames, in time order, so the mean over
    // the last axis is one encoder frame.
    const Var grouped = b.op("reshape", "grouped_frames",
                             {{"x", chunk}, {"shape", b.ints({1, kMelBands, kEncoderFrames, kMelFramesPerEncoderFrame})}},
                             "fp32", {1, kMelBands, kEncoderFrames, kMelFramesPerEncoderFrame});
    const Var pooled = b.op("reduce_mean", "pooled_frames",
                            {{"x", grouped}, {"axes", b.ints({-1})}, {"keep_dims", b.b(false)}}, "fp32",
                            {1, kMelBands, kEncoderFrames});

    // Channel k of the output is the band of token k's tone.
    std::vector<float> select(kChannels * kMelBands, 0.0f);
    for (const ToneWord& word : toneWords()) {
        // A single 1 per row picks the band; rows of ids without a tone, such as 0, stay zero.
        select[word.tokenId * kMelBands + nearestMelBand(word.frequencyHz, kMelBands)] = 1.0f;
    }
    const Var selection = b.constant("tone_bands", "fp32", {1, kChannels, kMelBands}, select);
    const Var encoded = b.op("matmul", "encoded_fp32", {{"x", selection}, {"y", pooled}}, "fp32",
                             {1, kChannels, kEncoderFrames});
    floatOutput(b, encoded, "encoded", float16);
    floatOutput(b, cacheChannel, "cache_channel_out", float16);
    floatOutput(b, cacheTime, "cache_time_out", float16);
    // The int32 cache length stays int32 and never goes through floatOutput's fp16 cast.
    b.output(b.op("identity", "cache_len_out", {{"x", cacheLen}}, "int32", {1}));
    b.write(folder);
}

// Embedding of the last token: kRepeatPenalty on its own channel, zeros for "<unk>" and the blank.
Var lastTokenEmbedding(Builder& b, const Var& token) {
    // Rows 0 (<unk>) and 8 (blank) are all zeros, so after a blank or at the start nothing is
    // penalised; a row for token k adds -100 only to logit k.
    std::vector<float> table(kLogits * kChannels, 0.0f);
    for (const ToneWord& word : toneWords()) table[word.tokenId * kChannels + word.tokenId] = kRepeatPenalty;
    const Var embedding = b.constant("token_embedding", "fp32", {kLogits, kChannels}, table);
    // "token" is [1, 1], so the gather gives [1, 1, 8]; the transpose turns it into the [1, 8, 1]
    // column the encoder frame has.
    const Var gathered = b.op("gather", "token_vector", {{"x", embedding}, {"indices", token}, {"axis", b.i(0)}},
                              "fp32", {1, 1, kChannels});
    return b.op("transpose", "token_column", {{"x", gathered}, {"perm", b.ints({0, 2, 1})}}, "fp32",
                {1, kChannels, 1});
}

// Logits [1, 1, 1, 9] = per token: encoder channel + decoder channel; the blank a fixed score.
Var jointLogits(Builder& b, const Var& encoder, const Var& decoder) {
    // Logit k ends up as encoder channel k plus the decoder's penalty on k: a tone (-1 to 3.4)
    // beats the blank's -5 unless it was the last token, and then about -100 loses.
    const Var sum = b.op("add", "joint_sum", {{"x", encoder}, {"y", decoder}}, "fp32", {1, kChannels, 1});
    const Var flat = b.op("reshape", "joint_flat", {{"x", sum}, {"shape", b.ints({1, kChannels})}}, "fp32",
                          {1, kChannels});
    std::vector<float> weight(kLogits * kChannels, 0.0f), bias(kLogits, 0.0f);
    for (const ToneWord& word : toneWords()) weight[word.tokenId * kChannels + word.tokenId] = 1.0f;
    // <unk> gets no weight and -1000, the blank gets no weight and -5, so neither depends on the
    // audio.
    bias[0] = kUnknownScore;
    bias[kVocabulary] = kBlankScore;
    const Var w = b.constant("joint_weight", "fp32", {kLogits, kChannels}, weight);
    const Var bi = b.constant("joint_bias", "fp32", {kLogits}, bias);
    const Var scores = b.op("linear", "joint_scores", {{"x", flat}, {"weight", w}, {"bias", bi}}, "fp32", {1, kLogits});
    return b.op("reshape", "logits_fp32", {{"x", scores}, {"shape", b.ints({1, 1, 1, kLogits})}}, "fp32",
                {1, 1, 1, kLogits});
}

struct DecoderInputs {
    Var token, hIn, cIn;
};

DecoderInputs decoderInputs(Builder& b) {
    // "token_length" is declared but unused; the LSTM states are passed straight through, so the
    // decoder keeps no history beyond the last token.
    DecoderInputs in{b.input("token", "int32", {1, 1}), {}, {}};
    b.input("token_length", "int32", {1});
    in.hIn = b.input("h_in", "fp32", {1, 1, kChannels});
    in.cIn = b.input("c_in", "fp32", {1, 1, kChannels});
    return in;
}

void writeDecoder(const std::filesystem::path& folder, bool float16) {
    Builder b;
    const DecoderInputs in = decoderInputs(b);
    floatOutput(b, lastTokenEmbedding(b, in.token), "decoder_out", float16);
    floatOutput(b, in.hIn, "h_out", float16);
    floatOutput(b, in.cIn, "c_out", float16);
    b.write(folder);
}

void writeJoint(const std::filesystem::path& folder, bool float16) {
    Builder b;
    const Var encoder = b.input("encoder", "fp32", {1, kChannels, 1});
    const Var decoder = b.input("decoder", "fp32", {1, kChannels, 1});
    floatOutput(b, jointLogits(b, encoder, decoder), "logits", float16);
    b.write(folder);
}

// Same logits as the decoder feeding the joint, in one graph, for the fused path.
void writeDecoderJoint(const std::filesystem::path& folder, bool float16) {
    Builder b;
    const DecoderInputs in = decoderInputs(b);
    const Var encoder = b.input("encoder", "fp32", {1, kChannels, 1});
    floatOutput(b, jointLogits(b, encoder, lastTokenEmbedding(b, in.token)), "logits", float16);
    floatOutput(b, in.hIn, "h_out", float16);
    floatOutput(b, in.cIn, "c_out", float16);
    b.write(folder);
}

// Present only because the hub's file set names it; the recognizer does not load it.
void writePreprocessor(const std::filesystem::path& folder) {
    Builder b;
    // Any [1, 160] audio comes back unchanged as "processed_signal".
    const Var audio = b.input("audio_signal", "fp32", {1, 160});
    b.output(b.op("identity", "processed_signal", {{"x", audio}}, "fp32", {1, 160}));
    b.write(folder);
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    ondrel::test::writeFixtureFile(file, text);
}

} // namespace

void writeToneBundle(const std::filesystem::path& folder, const ToneBundleOptions& options) {
    // Only the encoder sits in a subfolder, so that one is made here first.
    std::filesystem::create_directories(folder / "encoder");
    const foundation::OrderedJson metadata{
        {"sample_rate", 16000},
        {"mel_features", kMelBands},
        {"chunk_mel_frames", kChunkMelFrames},
        {"chunk_ms", kChunkMelFrames * 10},
        {"pre_encode_cache", kPreEncodeCache},
        {"total_mel_frames", kTotalMelFrames},
        {"vocab_size", kVocabulary},
        {"blank_idx", kVocabulary},
        {"encoder_dim", kChannels},
        {"decoder_hidden", kChannels},
        {"decoder_layers", 1},
        {"cache_channel_shape", kCacheChannelShape},
        {"cache_time_shape", kCacheTimeShape},
    };
    writeText(folder / "metadata.json", metadata.dump(2) + "\n");
    // Keys are token ids as strings; the blank id 8 gets no entry, and every tone word gets the
    // U+2581 word-start mark.
    foundation::OrderedJson vocabulary{{"0", "<unk>"}};
    for (const ToneWord& word : toneWords()) vocabulary[std::to_string(word.tokenId)] = "\u2581" + word.word;
    writeText(folder / "tokenizer.json", vocabulary.dump(2) + "\n");

    // The same fp16 setting applies to every float output of every graph.
    writeEncoder(folder / "encoder" / "encoder_int8.mlmodelc", options.float16Outputs);
    writeDecoder(folder / "decoder.mlmodelc", options.float16Outputs);
    writeJoint(folder / "joint.mlmodelc", options.float16Outputs);
    if (options.fusedDecoderJoint) writeDecoderJoint(folder / "decoder_joint.mlmodelc", options.float16Outputs);
    if (options.includePreprocessor) writePreprocessor(folder / "preprocessor.mlmodelc");
}

ToneSpeech synthesizeToneSpeech(std::string_view text, const ToneSpeechTiming& timing) {
    std::vector<const ToneWord*> script;
    std::istringstream words{std::string(text)};
    // Words are split on whitespace; each must match a tone word exactly.
    for (std::string word; words >> word;) {
        const ToneWord* found = nullptr;
        for (const ToneWord& candidate : toneWords()) {
            if (candidate.word == word) found = &candidate;
        }
        if (found == nullptr) throw std::invalid_argument("no tone for the word \"" + word + "\"");
        // The last token stays in the decoder across blanks and gaps, so a second identical burst
        // would lose to the blank and vanish from the transcript; such text is refused instead.
        if (!script.empty() && script.back() == found) {
            throw std::invalid_argument("the word \"" + word + "\" cannot follow itself in tone speech");
        }
        script.push_back(found);
    }

    const auto samplesOf = [](double seconds) { return static_cast<std::size_t>(std::llround(seconds * kSampleRate)); };
    ToneSpeech speech;
    const std::size_t burstSamples = samplesOf(timing.burst);
    speech.samples.reserve(samplesOf(timing.leadingSilence) + samplesOf(timing.trailingSilence) +
                           script.size() * (burstSamples + samplesOf(timing.gap)));
    speech.samples.assign(samplesOf(timing.leadingSilence), 0.0f);
    // The fade is 5 ms (80 samples) at each end, shortened to half the burst so the two fades
    // never overlap.
    const std::size_t fadeSamples = std::min<std::size_t>(samplesOf(0.005), burstSamples / 2);
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (i > 0) speech.samples.insert(speech.samples.end(), samplesOf(timing.gap), 0.0f);
        const std::size_t start = speech.samples.size();
        const double omega = 2.0 * std::numbers::pi * script[i]->frequencyHz / kSampleRate;
        for (std::size_t n = 0; n < burstSamples; ++n) {
            double gain = 1.0;
            const std::size_t edge = std::min(n, burstSamples - 1 - n);
            // Raised cosine on the distance to the nearer end: gain 0 at the first and last
            // sample, 0.5 at 40 of 80 samples, 1 from 80 inwards.
            if (edge < fadeSamples) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fadeSamples);
            speech.samples.push_back(static_cast<float>(timing.amplitude * gain * std::sin(omega * n)));
        }
        // Burst times are in seconds: start and end divided by 16,000.
        speech.bursts.push_back({script[i]->word, start / kSampleRate, (start + burstSamples) / kSampleRate});
    }
    speech.samples.insert(speech.samples.end(), samplesOf(timing.trailingSilence), 0.0f);
    return speech;
}

void writeToneBundleCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    const std::optional<std::string> wav = read.value("--wav");
    const std::string text = read.value("--text").value_or("do re mi");
    ToneBundleOptions options;
    options.fusedDecoderJoint = read.flag("--fused");
    options.float16Outputs = read.flag("--fp16");
    options.includePreprocessor = read.flag("--with-preprocessor");
    read.finish();

    // The text is checked before anything is written, its length first.
    if (wav) {
        const ToneSpeechTiming timing;
        checkToneSpeechText(text, timing.burst, timing.gap, timing.leadingSilence + timing.trailingSilence);
    }
    // Synthesizing before writeToneBundle also means an unknown or repeated word throws before any
    // file exists.
    const ToneSpeech speech = wav ? synthesizeToneSpeech(text) : ToneSpeech{};
    writeToneBundle(folder, options);
    std::printf("Wrote the tone bundle to %s\n", folder.c_str());
    if (wav) {
        writeFixtureWav(*wav, speech.samples);
        std::printf("Wrote %s (%.2f s), which transcribes to \"%s\"\n", wav->c_str(),
                    static_cast<double>(speech.samples.size()) / kSampleRate, text.c_str());
    }
}

} // namespace ondrel::test
