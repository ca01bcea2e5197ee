/*
 * Writes small CTC bundles, each a MelSpectrogram and an AudioEncoder compiled model with
 * vocabulary files, and makes matching audio. The plain tone bundle scores each frame from its
 * mean sample. The piece-tone bundle measures four tone energies per frame and turns each into a
 * piece score. The probe bundle echoes the first sample and the audio length back as scores.
 * Option structs set input types, tensor ranks and output names, so tests can exercise each layout
 * a reader must handle.
 */
#include "Support/CtcToneBundle.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>

namespace ondrel::test {

using Builder = MILModelBuilder;

// The plain bundle: the mel model reshapes the 240000 samples into kCtcToneFrames rows of
// kCtcToneHop samples, and the encoder scores each row from its mean.
void writeCtcToneBundle(const std::filesystem::path& folder, const CtcToneBundleOptions& options) {
    std::filesystem::create_directories(folder);
    {
        Builder b;
        const std::vector<std::int64_t> audioShape = options.audioTwoDimensional
                                                         ? std::vector<std::int64_t>{1, 240000}
                                                         : std::vector<std::int64_t>{240000};
        auto audio = b.input("audio", options.audioType, audioShape);
        b.input("audio_length", "int32", {1});
        // The cast is added only when the audio is not already fp32.
        auto wide = options.audioType == "fp32"
                        ? audio
                        : b.op("cast", "wide", {{"x", audio}, {"dtype", b.s("fp32")}}, "fp32", audioShape);
        b.output(b.op("reshape", options.featuresName,
                      {{"x", wide}, {"shape", b.ints({1, kCtcToneFrames, kCtcToneHop})}}, "fp32",
                      {1, kCtcToneFrames, kCtcToneHop}));
        b.write(folder / "MelSpectrogram.mlmodelc");
    }
    {
        Builder b;
        auto features = b.input("melspectrogram_features", "fp32", {1, kCtcToneFrames, kCtcToneHop});
        b.input("mel_length", "int32", {1});
        b.input("input_1", "fp16", {1, 1, 1, 1});
        auto mean =
            b.op("reduce_mean", "mean", {{"x", features}, {"axes", b.ints({2})}, {"keep_dims", b.b(true)}},
                 "fp32", {1, kCtcToneFrames, 1});
        // With ctcToneSamples audio, a frame at 0.5 scores piece 5 and blank −5, while a frame at
        // −0.5 scores piece −5 and blank 5.
        auto piece = b.op("mul", "piece", {{"x", mean}, {"y", b.f(10.0f)}}, "fp32", {1, kCtcToneFrames, 1});
        auto blank = b.op("mul", "blank", {{"x", mean}, {"y", b.f(-10.0f)}}, "fp32", {1, kCtcToneFrames, 1});
        // Class 0 is the piece and class 1 the blank. With rank2Head the concat gets an internal
        // name and the reshape below carries headName, flattening frame-major to [1, frames × 2].
        auto head =
            b.op("concat", options.rank2Head ? "both" : options.headName,
                 {{"values", Builder::list({piece, blank})}, {"axis", b.i(2)}, {"interleave", b.b(false)}},
                 "fp32", {1, kCtcToneFrames, 2});
        if (options.rank2Head)
            head =
                b.op("reshape", options.headName, {{"x", head}, {"shape", b.ints({1, kCtcToneFrames * 2})}},
                     "fp32", {1, kCtcToneFrames * 2});
        b.output(head);
        b.write(folder / "AudioEncoder.mlmodelc");
    }
    writeFixtureFile(folder / "vocab.json", R"({"0": "\u2581mari"})");
    // The BPE merges join "▁", "m", "a", "r" and "i" step by step into "▁mari", id 0.
    writeFixtureFile(folder / "tokenizer.json", R"({"model": {"type": "BPE",
        "vocab": {"<unk>": 7, "\u2581": 2, "m": 3, "a": 4, "r": 5, "i": 6, "\u2581mari": 0},
        "merges": ["\u2581 m", "\u2581m a", "\u2581ma r", "\u2581mar i"]}})");
}

namespace {

constexpr std::int64_t kPieceTones = 4;
// Classes 0 to 3 are pieces, 4 is <unk> and 5 is the blank.
constexpr std::int64_t kPieceClasses = 6;
constexpr std::int64_t kPaddedSamples = kCtcPieceFrames * toneFrameSamples; // 240,640

// The sine and cosine of each tone over one frame, so their squared projections add up to the tone's power.
std::vector<float> toneKernels() {
    // Laid out as [8, 1, toneFrameSamples]: row 2k holds tone k's sine and row 2k + 1 its cosine.
    std::vector<float> kernels(2 * kPieceTones * toneFrameSamples);
    // With the 2 / N scale, a tone of amplitude A projects to about A·cos φ and A·sin φ, so the
    // squares sum to about A².
    const double scale = 2.0 / static_cast<double>(toneFrameSamples);
    for (std::int64_t tone = 0; tone < kPieceTones; ++tone) {
        const double omega = 2.0 * std::numbers::pi * speechToneFrequencies()[std::size_t(tone)] / 16000.0;
        for (std::int64_t n = 0; n < toneFrameSamples; ++n) {
            kernels[std::size_t((2 * tone) * toneFrameSamples + n)] =
                float(scale * std::sin(omega * double(n)));
            kernels[std::size_t((2 * tone + 1) * toneFrameSamples + n)] =
                float(scale * std::cos(omega * double(n)));
        }
    }
    return kernels;
}

void writePieceMel(const std::filesystem::path& folder, const CtcPieceToneBundleOptions& options) {
    Builder b;
    const std::vector<std::int64_t> audioShape = options.audioTwoDimensional
                                                     ? std::vector<std::int64_t>{1, 240000}
                                                     : std::vector<std::int64_t>{240000};
    const auto audio = b.input("audio", options.audioType, audioShape);
    const auto audioLength = b.input("audio_length", "int32", {1});
    const auto wide = options.audioType == "fp32"
                          ? audio
                          : b.op("cast", "wide", {{"x", audio}, {"dtype", b.s("fp32")}}, "fp32", audioShape);
    // Reshaped to [batch, channel, length] for the convolution.
    const auto signal =
        b.op("reshape", "signal", {{"x", wide}, {"shape", b.ints({1, 1, 240000})}}, "fp32", {1, 1, 240000});
    // Pads the last axis by 640 samples at its end, so it holds a whole number of frames.
    const auto padded =
        b.op("pad", "padded", {{"x", signal}, {"pad", b.ints({0, 0, 0, 0, 0, kPaddedSamples - 240000})}},
             "fp32", {1, 1, kPaddedSamples});
    const auto kernels =
        b.constant("tone_kernels", "fp32", {2 * kPieceTones, 1, toneFrameSamples}, toneKernels());
    // Stride equal to the kernel length with valid padding gives one output per non-overlapping
    // frame, kCtcPieceFrames in all.
    const auto projected = b.op("conv", "tone_projection",
                                {{"x", padded},
                                 {"weight", kernels},
                                 {"strides", b.ints({toneFrameSamples})},
                                 {"pad_type", b.s("valid")},
                                 {"dilations", b.ints({1})},
                                 {"groups", b.i(1)}},
                                "fp32", {1, 2 * kPieceTones, kCtcPieceFrames});
    const auto squared =
        b.op("square", "tone_squares", {{"x", projected}}, "fp32", {1, 2 * kPieceTones, kCtcPieceFrames});
    // Groups each tone's sine and cosine squares, so the sum over axis 2 is that tone's energy per
    // frame.
    const auto pairs = b.op("reshape", "tone_pairs",
                            {{"x", squared}, {"shape", b.ints({1, kPieceTones, 2, kCtcPieceFrames})}}, "fp32",
                            {1, kPieceTones, 2, kCtcPieceFrames});
    const auto energy =
        b.op("reduce_sum", "tone_energy", {{"x", pairs}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}},
             "fp32", {1, kPieceTones, kCtcPieceFrames});
    // Four-dimensional features are time-major [1, 1, frames, 4]; otherwise they are [1, 4,
    // frames].
    if (options.fourDimensionalFeatures) {
        // The epsilon keeps the log of a silent frame finite.
        const auto logged = b.op("log", "tone_log", {{"x", energy}, {"epsilon", b.f(1e-12f)}}, "fp32",
                                 {1, kPieceTones, kCtcPieceFrames});
        const auto timeMajor =
            b.op("transpose", "tone_time_major", {{"x", logged}, {"perm", b.ints({0, 2, 1})}}, "fp32",
                 {1, kCtcPieceFrames, kPieceTones});
        b.output(b.op("reshape", "melspectrogram_features",
                      {{"x", timeMajor}, {"shape", b.ints({1, 1, kCtcPieceFrames, kPieceTones})}}, "fp32",
                      {1, 1, kCtcPieceFrames, kPieceTones}));
    } else {
        b.output(b.op("log", "melspectrogram_features", {{"x", energy}, {"epsilon", b.f(1e-12f)}}, "fp32",
                      {1, kPieceTones, kCtcPieceFrames}));
    }
    if (options.melLengthOutput) {
        if (options.fourDimensionalFeatures) {
            // A length that disagrees with the features: the encoder must be given their dimension 2.
            const auto ten = b.op("mul", "zeroed_length", {{"x", audioLength}, {"y", b.i(0)}}, "int32", {1});
            b.output(b.op("add", "mel_length", {{"x", ten}, {"y", b.i(10)}}, "int32", {1}));
        } else {
            // Ceiling division: with N = toneFrameSamples, a length of N + 1 gives (2N)
            // floor-divided by N = 2 frames.
            const auto rounded = b.op("add", "audio_length_up",
                                      {{"x", audioLength}, {"y", b.i(toneFrameSamples - 1)}}, "int32", {1});
            b.output(b.op("floor_div", "mel_length", {{"x", rounded}, {"y", b.i(toneFrameSamples)}}, "int32",
                          {1}));
        }
    }
    b.write(folder / "MelSpectrogram.mlmodelc");
}

void writePieceEncoder(const std::filesystem::path& folder, const CtcPieceToneBundleOptions& options) {
    Builder b;
    const std::vector<std::int64_t> featureShape =
        options.fourDimensionalFeatures ? std::vector<std::int64_t>{1, 1, kCtcPieceFrames, kPieceTones}
                                        : std::vector<std::int64_t>{1, kPieceTones, kCtcPieceFrames};
    const auto features = b.input("melspectrogram_features", "fp32", featureShape);
    const auto melLength = b.input("mel_length", "int32", {1});
    b.input("input_1", "fp16", {1, 1, 1, 1});
    // Either feature layout becomes time-major [1, frames, 4] before scoring.
    const auto frames = options.fourDimensionalFeatures
                            ? b.op("reshape", "frames",
                                   {{"x", features}, {"shape", b.ints({1, kCtcPieceFrames, kPieceTones})}},
                                   "fp32", {1, kCtcPieceFrames, kPieceTones})
                            : b.op("transpose", "frames", {{"x", features}, {"perm", b.ints({0, 2, 1})}},
                                   "fp32", {1, kCtcPieceFrames, kPieceTones});
    // Piece k takes three times tone k's log energy (about -7 for a tone, below -50 in silence), so between
    // the blank's -20 a tone wins its frame by far and silence never lets a piece through.
    std::vector<float> weight(kPieceClasses * kPieceTones, 0.0f);
    // Weight row k has 3 at column k and zeros elsewhere. Rows 4 and 5 are all zero, so <unk> and
    // the blank take only their bias.
    for (std::int64_t k = 0; k < kPieceTones; ++k)
        weight[std::size_t(k * kPieceTones + k)] = 3.0f;
    const auto w = b.constant("class_weight", "fp32", {kPieceClasses, kPieceTones}, weight);
    const auto bias = b.constant("class_bias", "fp32", {kPieceClasses}, {0, 0, 0, 0, -60, -20}, true);
    const auto scores = b.op("linear", "class_scores", {{"x", frames}, {"weight", w}, {"bias", bias}}, "fp32",
                             {1, kCtcPieceFrames, kPieceClasses});
    // Frames at or past "mel_length" are pushed down everywhere but at the blank.
    std::vector<float> indices(kCtcPieceFrames);
    for (std::int64_t f = 0; f < kCtcPieceFrames; ++f)
        indices[std::size_t(f)] = float(f);
    // Frame indices 0 to frames − 1 are compared against mel_length below.
    const auto frameIndex = b.constant("frame_index", "fp32", {1, kCtcPieceFrames, 1}, indices);
    const auto length = b.op("cast", "length_f", {{"x", melLength}, {"dtype", b.s("fp32")}}, "fp32", {1});
    // For example, mel_length 10 marks frames 10 onward, which then get −1000 on classes 0 to 4
    // and nothing on the blank, so they decode as blank.
    const auto past = b.op("greater_equal", "past_length", {{"x", frameIndex}, {"y", length}}, "bool",
                           {1, kCtcPieceFrames, 1});
    const auto pastValue =
        b.op("cast", "past_value", {{"x", past}, {"dtype", b.s("fp32")}}, "fp32", {1, kCtcPieceFrames, 1});
    const auto push =
        b.constant("past_push", "fp32", {kPieceClasses}, {-1000, -1000, -1000, -1000, -1000, 0}, true);
    const auto pushed =
        b.op("mul", "pushed", {{"x", pastValue}, {"y", push}}, "fp32", {1, kCtcPieceFrames, kPieceClasses});
    // For rank 3 the sum itself is the output and carries headName; for other ranks the final
    // reshape carries it.
    const std::string sumName = options.headRank == 3 ? options.headName : "head_time_major";
    const auto head =
        b.op("add", sumName, {{"x", scores}, {"y", pushed}}, "fp32", {1, kCtcPieceFrames, kPieceClasses});
    if (options.headRank == 3) {
        b.output(head);
    } else if (options.headRank == 4) {
        // Rank 4 is class-major [1, 6, 1, frames]; any other rank is flattened frame-major to [1,
        // frames × 6].
        const auto classMajor =
            b.op("transpose", "head_class_major", {{"x", head}, {"perm", b.ints({0, 2, 1})}}, "fp32",
                 {1, kPieceClasses, kCtcPieceFrames});
        b.output(b.op("reshape", options.headName,
                      {{"x", classMajor}, {"shape", b.ints({1, kPieceClasses, 1, kCtcPieceFrames})}}, "fp32",
                      {1, kPieceClasses, 1, kCtcPieceFrames}));
    } else {
        b.output(b.op("reshape", options.headName,
                      {{"x", head}, {"shape", b.ints({1, kCtcPieceFrames * kPieceClasses})}}, "fp32",
                      {1, kCtcPieceFrames * kPieceClasses}));
    }
    b.write(folder / "AudioEncoder.mlmodelc");
}

} // namespace

// Creates the folder, then writes both models, the five-entry vocab.json and the shared tokenizer
// JSON.
void writeCtcPieceToneBundle(const std::filesystem::path& folder, const CtcPieceToneBundleOptions& options) {
    std::filesystem::create_directories(folder);
    writePieceMel(folder, options);
    writePieceEncoder(folder, options);
    writeFixtureFile(folder / "vocab.json", R"({"0": "▁mari", "1": "gold", "2": "▁mary", "3": "▁gold", "4": "<unk>"})");
    writeFixtureFile(folder / "tokenizer.json", kCtcPieceTokenizerJson);
}

ToneSpeechWav ctcPieceToneSpeech(const std::vector<std::int64_t>& pieces, double seconds) {
    ToneSpeechWavOptions options;
    // Piece ids become tone indices of the synthesized speech.
    options.tones.assign(pieces.begin(), pieces.end());
    options.seconds = seconds;
    return synthesizeToneSpeechWav(options);
}

void writeCtcToneBundleCommand(const std::filesystem::path& folder,
                               const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    const std::optional<std::string> wav = read.value("--wav");
    const std::string say = read.value("--say").value_or("0,1");
    read.finish();
    std::vector<std::int64_t> pieces;
    std::istringstream list(say);
    // Each comma-separated item must be a single digit from 0 to 7, so "10" and the empty item in
    // "0,,1" are rejected.
    for (std::string item; std::getline(list, item, ',');) {
        if (item.size() != 1 || item[0] < '0' || item[0] > '7')
            throw FixtureUsageError("--say takes piece ids 0 to 3 (or tones 4 to 7), got \"" + item + "\"");
        pieces.push_back(item[0] - '0');
    }
    // An empty --say gives no items at all and fails here.
    if (pieces.empty()) throw FixtureUsageError("--say needs at least one piece id");
    // Writes the bundle with default options.
    writeCtcPieceToneBundle(folder);
    std::printf("Wrote the CTC piece-tone bundle to %s\n", folder.c_str());
    if (!wav) return;
    const ToneSpeechWav speech = ctcPieceToneSpeech(pieces);
    writeFixtureWav(*wav, speech.samples);
    // The pieces joined, each word-boundary marker a space: what a greedy decoder prints.
    // Tones 4 to 7 are no piece: the models hear silence there.
    static const char* const words[] = {" mari", "gold", " mary", " gold", "", "", "", ""};
    std::string transcript;
    for (const std::int64_t piece : pieces)
        transcript += words[piece];
    // Skips one leading space: "0,1" builds " marigold" and prints "marigold".
    std::printf("Wrote %s; its greedy transcript: %s\n", wav->c_str(),
                transcript.c_str() + (!transcript.empty() && transcript[0] == ' '));
}

// The probe bundle writes the first sample and audio_length into every frame as class scores, so a
// test can read back what the reader fed the models.
void writeCtcChunkProbeBundle(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    {
        Builder b;
        const auto audio = b.input("audio", "fp32", {1, 240000});
        const auto audioLength = b.input("audio_length", "int32", {1});
        const auto first =
            b.op("slice_by_index", "first_sample",
                 {{"x", audio}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 1})}}, "fp32", {1, 1});
        const auto lengthF =
            b.op("cast", "length_f", {{"x", audioLength}, {"dtype", b.s("fp32")}}, "fp32", {1});
        const auto length =
            b.op("reshape", "length_2d", {{"x", lengthF}, {"shape", b.ints({1, 1})}}, "fp32", {1, 1});
        const auto both =
            b.op("concat", "probe",
                 {{"values", Builder::list({first, length})}, {"axis", b.i(1)}, {"interleave", b.b(false)}},
                 "fp32", {1, 2});
        const auto column =
            b.op("reshape", "probe_column", {{"x", both}, {"shape", b.ints({1, 2, 1})}}, "fp32", {1, 2, 1});
        // Tiled across all kCtcPieceFrames frames: feature row 0 is the first sample, row 1 the
        // length.
        b.output(b.op("tile", "melspectrogram_features",
                      {{"x", column}, {"reps", b.ints({1, 1, kCtcPieceFrames})}}, "fp32",
                      {1, 2, kCtcPieceFrames}));
        b.write(folder / "MelSpectrogram.mlmodelc");
    }
    {
        Builder b;
        const auto features = b.input("melspectrogram_features", "fp32", {1, 2, kCtcPieceFrames});
        b.input("mel_length", "int32", {1});
        b.input("input_1", "fp16", {1, 1, 1, 1});
        const auto rows = b.op("transpose", "rows", {{"x", features}, {"perm", b.ints({0, 2, 1})}}, "fp32",
                               {1, kCtcPieceFrames, 2});
        // Transposed to [1, frames, 2] and padded with a third class at the end.
        b.output(b.op("pad", "ctc_head_raw_output", {{"x", rows}, {"pad", b.ints({0, 0, 0, 0, 0, 1})}},
                      "fp32", {1, kCtcPieceFrames, 3}));
        b.write(folder / "AudioEncoder.mlmodelc");
    }
    writeFixtureFile(folder / "vocab.json", R"({"0": "start", "1": "length"})");
}

// Every sample starts at −0.5. Each listed frame's kCtcToneHop samples are set to 0.5, and writes
// stop at the end of the buffer, so a frame past the end changes nothing.
std::vector<float> ctcToneSamples(std::size_t samples, const std::vector<std::int64_t>& frames) {
    std::vector<float> out(samples, -0.5f);
    for (const std::int64_t frame : frames)
        for (std::int64_t i = frame * kCtcToneHop;
             i < (frame + 1) * kCtcToneHop && i < static_cast<std::int64_t>(samples); ++i)
            out[static_cast<std::size_t>(i)] = 0.5f;
    return out;
}

} // namespace ondrel::test
