/*
 * Builds the tone diarizer as two MIL programs, a segmentation model and an embedding model, plus
 * double-precision functions that compute what those models should output. Both models share one
 * front end, gates(). It projects each frame of audio onto a Hann-windowed cosine and sine per
 * speaker tone, sums the squares into that tone's power, and squashes the log of the power against
 * a threshold into a gate between 0 and 1. Segmentation scores the three gates of a frame against
 * seven speaker sets. The embedding averages each tone's gate over the masked frames and lays the
 * three averages on three orthogonal directions. A scripted segmentation model and a command that
 * writes both tone models into the diarizer repo folder complete the set.
 */
#include "Support/DiarizerToneModels.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"
#include "Support/ToneSpeakers.hpp"

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace ondrel::test {
namespace {

namespace ts = tonespeakers;
using Var = MILModelBuilder::Var;

// The gate's steepness: a log power 1 above the threshold gives sigmoid(4), about 0.98, and 1
// below gives about 0.02.
constexpr double kSlope = 4.0;        // k
// Keeps the logarithm finite in exact silence: a power of 0 gives log(1e-6), about -13.8, instead
// of minus infinity.
constexpr double kEpsilon = 1e-6;     // added to the power before the logarithm
// With an all-zero mask the gate sums are 0 as well, so the mean comes out 0 instead of dividing
// by zero.
constexpr double kMaskEpsilon = 1e-6; // added to the mask's sum

// A Hann window over the kernel's taps, 0 at both ends and 1 in the middle, so a frame weighs the
// centre of its window most.
double hann(std::int64_t n) {
    return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                static_cast<double>(diarizerToneTaps - 1));
}

// The kernels in the order cos f1, sin f1, cos f2, sin f2, cos f3, sin f3.
const std::vector<double>& kernels() {
    // Built once on first use. The tone-major order, with cosine before sine, is what lets gates()
    // reshape six channels into three cosine/sine pairs.
    static const std::vector<double> values = [] {
        std::vector<double> k;
        for (const double hz : ts::kFrequenciesHz) {
            for (int phase = 0; phase < 2; ++phase) {
                for (std::int64_t n = 0; n < diarizerToneTaps; ++n) {
                    const double angle =
                        2.0 * std::numbers::pi * hz * static_cast<double>(n) / ts::kSampleRate;
                    k.push_back(hann(n) * (phase == 0 ? std::cos(angle) : std::sin(angle)));
                }
            }
        }
        return k;
    }();
    return values;
}

// T: the gate is one half where a tone's windowed amplitude is a tenth of a whole tone speaker's (-20 dB).
// A frame then hears a speaker as soon as the tone fills about a fifth of its window, which makes up for
// the frames' window reaching 62 ms past their start: a turn's run of frames lasts about as long as the turn.
double threshold() {
    // A tone of amplitude A projects onto the windowed cosine and sine with a combined magnitude
    // of about A/2 times the window sum, which is fullAmplitude; taking the log of a hundredth of
    // its square puts the gate's midpoint at a tenth of that amplitude.
    double windowSum = 0.0;
    for (std::int64_t n = 0; n < diarizerToneTaps; ++n)
        windowSum += hann(n);
    const double fullAmplitude = 0.5 * ts::kAmplitude * windowSum;
    return std::log(0.01 * fullAmplitude * fullAmplitude);
}

std::vector<float> toFloats(const std::vector<double>& values) {
    return {values.begin(), values.end()};
}

// Slot membership of each class: +1 in the class, -1 outside.
std::vector<float> classSigns() {
    // Class 0 is nobody, classes 1 to 3 are one tone each, and classes 4 to 6 are the pairs.
    // Flattened class-major, entry c*3+s is class c's sign for slot s, the layout that both the
    // [7, 3] linear weight and diarizerToneClass index.
    static constexpr std::array<std::array<int, 3>, 7> kSets{
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}}};
    std::vector<float> signs;
    for (const auto& set : kSets) {
        for (const int in : set)
            signs.push_back(in ? 1.0f : -1.0f);
    }
    return signs;
}

// [rows, 1, 160000] -> gates [rows, 3, 589].
Var gates(MILModelBuilder& b, const Var& audio, std::int64_t rows) {
    // Six output channels, one per kernel, read one input channel; valid padding with the tone
    // stride gives the frame count that every later shape assumes.
    const Var weight = b.constant("tone_kernels", "fp32", {6, 1, diarizerToneTaps}, toFloats(kernels()));
    const Var projections = b.op("conv", "projections",
                                 {{"x", audio},
                                  {"weight", weight},
                                  {"strides", b.ints({diarizerToneStride})},
                                  {"pad_type", b.s("valid")},
                                  {"dilations", b.ints({1})},
                                  {"groups", b.i(1)}},
                                 "fp32", {rows, 6, diarizerToneFrames});
    const Var squares = b.op("mul", "squares", {{"x", projections}, {"y", projections}}, "fp32",
                             {rows, 6, diarizerToneFrames});
    // Splitting the six channels as 3 x 2 puts each tone's cosine and sine projections side by
    // side, so summing axis 2 gives the tone's power whatever its phase.
    const Var pairs =
        b.op("reshape", "pairs", {{"x", squares}, {"shape", b.ints({rows, 3, 2, diarizerToneFrames})}},
             "fp32", {rows, 3, 2, diarizerToneFrames});
    const Var power =
        b.op("reduce_sum", "power", {{"x", pairs}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}}, "fp32",
             {rows, 3, diarizerToneFrames});
    const Var logPower =
        b.op("log", "log_power", {{"x", power}, {"epsilon", b.f(static_cast<float>(kEpsilon))}}, "fp32",
             {rows, 3, diarizerToneFrames});
    // A power of a hundredth of a full tone lands at 0 here. A full tone sits ln 100, about 4.6,
    // above; scaled by 4 that is 18.4, so its gate is about 1 - 1e-8.
    const Var shifted = b.op("sub", "shifted", {{"x", logPower}, {"y", b.f(static_cast<float>(threshold()))}},
                             "fp32", {rows, 3, diarizerToneFrames});
    const Var scaled = b.op("mul", "scaled", {{"x", shifted}, {"y", b.f(static_cast<float>(kSlope))}}, "fp32",
                            {rows, 3, diarizerToneFrames});
    return b.op("sigmoid", "gates", {{"x", scaled}}, "fp32", {rows, 3, diarizerToneFrames});
}

} // namespace

std::filesystem::path writeDiarizerToneSegmentationAt(const std::filesystem::path& modelFolder) {
    MILModelBuilder b;
    const Var audio = b.input("audio", "fp32", {1, 1, diarizerToneSamples});
    const Var g = gates(b, audio, 1);
    // Centring at 0.5 makes each slot vote +0.5 when heard and -0.5 when silent, so each row of
    // signs scores a class by how well the heard slots match it.
    const Var centered =
        b.op("sub", "centered", {{"x", g}, {"y", b.f(0.5f)}}, "fp32", {1, 3, diarizerToneFrames});
    const Var perFrame = b.op("transpose", "per_frame", {{"x", centered}, {"perm", b.ints({0, 2, 1})}},
                              "fp32", {1, diarizerToneFrames, 3});
    const Var signs = b.constant("class_signs", "fp32", {7, 3}, classSigns());
    const Var bias = b.constant("class_bias", "fp32", {7}, std::vector<float>(7, 0.0f));
    // Example: gates (1, 0, 0) give class 0 a score of 0.5, class 1 a score of 1.5, class 4 a
    // score of 0.5 and class 2 a score of -0.5, so the single-speaker class wins.
    b.output(b.op("linear", "segments", {{"x", perFrame}, {"weight", signs}, {"bias", bias}}, "fp32",
                  {1, diarizerToneFrames, 7}));
    return b.write(modelFolder);
}

std::filesystem::path writeDiarizerToneEmbeddingAt(const std::filesystem::path& modelFolder) {
    MILModelBuilder b;
    // Three rows are scored at once; embedding row r depends only on waveform row r and mask row
    // r.
    const Var waveform = b.input("waveform", "fp32", {3, diarizerToneSamples});
    const Var mask = b.input("mask", "fp32", {3, diarizerToneFrames});
    const Var rows =
        b.op("reshape", "rows", {{"x", waveform}, {"shape", b.ints({3, 1, diarizerToneSamples})}}, "fp32",
             {3, 1, diarizerToneSamples});
    const Var g = gates(b, rows, 3);
    const Var mask3 =
        b.op("reshape", "mask_rows", {{"x", mask}, {"shape", b.ints({3, 1, diarizerToneFrames})}}, "fp32",
             {3, 1, diarizerToneFrames});
    // The mask, reshaped to [3, 1, frames], broadcasts over the tone axis, so one mask row weighs
    // all three of its row's gates.
    const Var masked = b.op("mul", "masked", {{"x", g}, {"y", mask3}}, "fp32", {3, 3, diarizerToneFrames});
    const Var sums = b.op("reduce_sum", "gate_sums",
                          {{"x", masked}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}}, "fp32", {3, 3});
    const Var maskSum = b.op("reduce_sum", "mask_sum",
                             {{"x", mask}, {"axes", b.ints({1})}, {"keep_dims", b.b(true)}}, "fp32", {3, 1});
    const Var denominator = b.op(
        "add", "denominator", {{"x", maskSum}, {"y", b.f(static_cast<float>(kMaskEpsilon))}}, "fp32", {3, 1});
    // This is the mask-weighted mean gate per row and tone: near 1 for a tone heard in every
    // masked frame, near 0 for one never heard.
    const Var mean = b.op("real_div", "mean_gates", {{"x", sums}, {"y", denominator}}, "fp32", {3, 3});
    // Laid out as a [size, 3] weight so that linear's x times the transposed weight adds mean gate
    // s times direction s into every embedding value.
    std::vector<float> weight(static_cast<std::size_t>(diarizerToneEmbeddingSize) * 3);
    for (int slot = 0; slot < 3; ++slot) {
        const std::vector<float> direction = diarizerToneDirection(slot);
        for (std::int64_t d = 0; d < diarizerToneEmbeddingSize; ++d)
            weight[static_cast<std::size_t>(d * 3 + slot)] = direction[static_cast<std::size_t>(d)];
    }
    const Var w = b.constant("directions", "fp32", {diarizerToneEmbeddingSize, 3}, weight);
    const Var bias =
        b.constant("embedding_bias", "fp32", {diarizerToneEmbeddingSize}, std::vector<float>(256, 0.0f));
    b.output(b.op("linear", "embedding", {{"x", mean}, {"weight", w}, {"bias", bias}}, "fp32",
                  {3, diarizerToneEmbeddingSize}));
    return b.write(modelFolder);
}

std::filesystem::path writeDiarizerToneModels(const std::filesystem::path& modelsFolder) {
    // Both models go into the diarizer repo's folder under the library's model names, and that
    // folder is returned.
    const std::filesystem::path repo = modelsFolder / solvane::folderName(solvane::Repo::diarizer);
    writeDiarizerToneSegmentationAt(repo / std::string(solvane::ModelNames::Diarizer::segmentationFile));
    writeDiarizerToneEmbeddingAt(repo / std::string(solvane::ModelNames::Diarizer::embeddingFile));
    return repo;
}

// Mirrors one frame of gates(), computed in double where the model runs in fp32; samples past the
// end of the input read as 0, so a short buffer acts as if zero-padded.
std::array<double, 3> diarizerToneGates(std::span<const float> input, std::int64_t frame) {
    const std::vector<double>& k = kernels();
    std::array<double, 3> result{};
    for (std::size_t tone = 0; tone < 3; ++tone) {
        double power = 0.0;
        for (std::size_t phase = 0; phase < 2; ++phase) {
            const double* kernel = k.data() + (tone * 2 + phase) * diarizerToneTaps;
            double dot = 0.0;
            for (std::int64_t n = 0; n < diarizerToneTaps; ++n) {
                const auto at = static_cast<std::size_t>(frame * diarizerToneStride + n);
                dot += kernel[n] * (at < input.size() ? input[at] : 0.0f);
            }
            power += dot * dot;
        }
        result[tone] = 1.0 / (1.0 + std::exp(-kSlope * (std::log(power + kEpsilon) - threshold())));
    }
    return result;
}

// Mirrors the segmentation model's argmax with the same sign rows scored against gates minus 0.5.
// On a tie the lower class stays, because only a strictly higher score replaces the best.
int diarizerToneClass(const std::array<double, 3>& gates) {
    const std::vector<float> signs = classSigns();
    int best = 0;
    double bestScore = 0.0;
    for (int c = 0; c < 7; ++c) {
        double score = 0.0;
        for (int s = 0; s < 3; ++s)
            score += signs[static_cast<std::size_t>(c * 3 + s)] * (gates[static_cast<std::size_t>(s)] - 0.5);
        if (c == 0 || score > bestScore) {
            best = c;
            bestScore = score;
        }
    }
    return best;
}

std::vector<float> diarizerToneDirection(int slot) {
    // Rows 1 to 3 of the 256 x 256 Sylvester Hadamard matrix, scaled to norm 10: entries +-0.625.
    std::vector<float> direction(static_cast<std::size_t>(diarizerToneEmbeddingSize));
    for (std::size_t d = 0; d < direction.size(); ++d) {
        // Entry d of Sylvester row r is positive when r & d has an even number of set bits. Rows 1
        // to 3 are mutually orthogonal, so a dot product with direction s divided by 100, the
        // squared norm, recovers mean gate s.
        const auto row = static_cast<unsigned>(slot + 1);
        direction[d] = (__builtin_popcount(row & static_cast<unsigned>(d)) % 2 == 0) ? 0.625f : -0.625f;
    }
    return direction;
}

// Mirrors one row of the embedding model; mask must hold at least diarizerToneFrames values, one
// per frame.
std::vector<double> diarizerToneEmbedding(std::span<const float> input, std::span<const float> mask) {
    std::array<double, 3> sums{};
    double maskSum = 0.0;
    for (std::int64_t f = 0; f < diarizerToneFrames; ++f) {
        const double m = mask[static_cast<std::size_t>(f)];
        maskSum += m;
        // A frame of weight 0 adds nothing to the sums and has already added 0 to maskSum, so
        // skipping its gates only saves work.
        if (m == 0.0) continue;
        const auto g = diarizerToneGates(input, f);
        for (std::size_t s = 0; s < 3; ++s)
            sums[s] += g[s] * m;
    }
    std::vector<double> embedding(static_cast<std::size_t>(diarizerToneEmbeddingSize), 0.0);
    for (int s = 0; s < 3; ++s) {
        const std::vector<float> direction = diarizerToneDirection(s);
        // A speaker whose tone fills every masked frame gives a mean near 1, and so an embedding
        // near its direction with a length of about 10.
        const double mean = sums[static_cast<std::size_t>(s)] / (maskSum + kMaskEpsilon);
        for (std::size_t d = 0; d < embedding.size(); ++d)
            embedding[d] += mean * direction[d];
    }
    return embedding;
}

std::filesystem::path writeScriptedSegmentationAt(const std::filesystem::path& modelFolder,
                                                  const ScriptedSegmentation& script) {
    MILModelBuilder b;
    // The model returns table entry e when the chunk's first audio sample casts to e; for example,
    // a chunk that starts with 2.0 gets entry 2's scores.
    const auto entries = static_cast<std::int64_t>(script.table.size());
    const Var audio = b.input("audio", "fp32", {1, 1, diarizerToneSamples});
    const Var first =
        b.op("slice_by_index", "first_sample",
             {{"x", audio}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    const Var flat = b.op("reshape", "first_flat", {{"x", first}, {"shape", b.ints({1})}}, "fp32", {1});
    const Var index = b.op("cast", "entry", {{"x", flat}, {"dtype", b.s("int32")}}, "int32", {1});
    std::vector<float> table;
    for (const auto& entry : script.table) {
        // Every entry is checked as it is flattened into one [entries, frames, classes] constant,
        // and the size check throws before any model is written.
        if (static_cast<std::int64_t>(entry.size()) != script.frames * script.classes) {
            throw std::invalid_argument("a scripted entry needs frames x classes scores");
        }
        table.insert(table.end(), entry.begin(), entry.end());
    }
    const Var scores = b.constant("script", "fp32", {entries, script.frames, script.classes}, table);
    b.output(b.op("gather", script.outputName, {{"x", scores}, {"indices", index}, {"axis", b.i(0)}}, "fp32",
                  {1, script.frames, script.classes}));
    // The optional echo output copies the input, so a test can see which samples the model
    // actually received.
    if (script.echoAudio) {
        b.output(b.op("identity", "audio_seen", {{"x", audio}}, "fp32", {1, 1, diarizerToneSamples}));
    }
    return b.write(modelFolder);
}

// Builds one scripted entry, frame-major, with a 1 at each frame's class and 0 elsewhere; for
// example, {2, 0} with 3 classes gives 0,0,1, 1,0,0.
std::vector<float> oneHotScores(const std::vector<int>& frameClasses, std::int64_t classes) {
    std::vector<float> scores(frameClasses.size() * static_cast<std::size_t>(classes), 0.0f);
    for (std::size_t f = 0; f < frameClasses.size(); ++f)
        scores[f * static_cast<std::size_t>(classes) + static_cast<std::size_t>(frameClasses[f])] = 1.0f;
    return scores;
}

void writeDiarizerToneModelsCommand(const std::filesystem::path& folder,
                                    const std::vector<std::string>& arguments) {
    // No option is read from the arguments before finish(); the command then writes both models
    // and prints the repo folder.
    FixtureArguments read(arguments);
    read.finish();
    const std::filesystem::path repo = writeDiarizerToneModels(folder);
    std::printf("Wrote the tone diarizer models to %s\n", repo.c_str());
}

} // namespace ondrel::test
