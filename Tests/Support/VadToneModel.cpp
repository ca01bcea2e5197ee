/*
 * Builds a small Core ML voice-activity model whose every output can be worked out by hand, along
 * with double-precision copies of its maths and a 16 kHz tone-and-silence signal to feed it. The
 * graph squares and averages the 4,160 input samples once. That mean square then drives both the
 * probability chain and the new cell state, while the new hidden state is simply the old one plus
 * 1. The variant only changes output names, drops or replaces the probability, or trims the hidden
 * state. The command writes the model and, if asked, a WAV file plus the segment times it should
 * produce.
 */
#include "Support/VadToneModel.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"

#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>

namespace ondrel::test {
namespace {

using Var = MILModelBuilder::Var;
// Input samples per call; the mean square is taken over all of them.
constexpr std::int64_t kInput = 4160;
constexpr std::int64_t kState = 128;

} // namespace

std::filesystem::path writeVadToneModelAt(const std::filesystem::path& modelFolder, VadToneVariant variant) {
    MILModelBuilder b;
    const Var audio = b.input("audio_input", "fp32", {1, kInput});
    const Var hidden = b.input("hidden_state", "fp32", {1, kState});
    const Var cell = b.input("cell_state", "fp32", {1, kState});

    // The mean square is computed once and reused: as the energy for the probability and as the
    // term added to the new cell state.
    const Var squares = b.op("mul", "squares", {{"x", audio}, {"y", audio}}, "fp32", {1, kInput});
    const Var meanSquare =
        b.op("reduce_mean", "mean_square", {{"x", squares}, {"axes", b.ints({-1})}, {"keep_dims", b.b(true)}},
             "fp32", {1, 1});

    // Renaming changes only output names; the graph is the same as the tone variant.
    const bool renamed = variant == VadToneVariant::renamedOutputs;
    // The echo output is fp32 and skips the probability chain. missingProbability emits no
    // probability output at all, but keeps both state outputs.
    if (variant == VadToneVariant::echo) {
        b.output(b.op("slice_by_index", "vad_output",
                      {{"x", audio}, {"begin", b.ints({0, 64})}, {"end", b.ints({1, 65})}}, "fp32", {1, 1}));
    } else if (variant != VadToneVariant::missingProbability) {
        // ln(x) * 10 / ln(10) is 10 log10(x).
        const Var ln =
            b.op("log", "log_energy", {{"x", meanSquare}, {"epsilon", b.f(1e-10f)}}, "fp32", {1, 1});
        // 10 / ln 10 is about 4.343, so the multiplier is 0.5 × 4.343 ≈ 2.171 per unit of ln.
        const auto dbScale = static_cast<float>(10.0 / std::numbers::ln10);
        const Var scaled =
            b.op("mul", "scaled_db", {{"x", ln}, {"y", b.f(vadToneSlope * dbScale)}}, "fp32", {1, 1});
        // Subtracting k·T (0.5 × −35 = −17.5, so this adds 17.5) gives k·(dB − T). For a
        // 0.1-amplitude sine the mean square is 0.005, about −23 dB, so this gives 6.0 and a
        // sigmoid of about 0.9975. Pure silence sits at −100 dB, giving −32.5.
        const Var shifted =
            b.op("sub", "shifted_db", {{"x", scaled}, {"y", b.f(vadToneSlope * vadToneThresholdDb)}}, "fp32",
                 {1, 1});
        const Var probability = b.op("sigmoid", "probability", {{"x", shifted}}, "fp32", {1, 1});
        b.output(b.op("cast", renamed ? "Vad_Output_0" : "vad_output",
                      {{"x", probability}, {"dtype", b.s("fp16")}}, "fp16", {1, 1}));
    }

    // In the shortHiddenState variant, the add is given a scratch name so the 64-value slice can
    // carry the real output name.
    const std::string hiddenName = renamed ? "model_New_Hidden_State_0" : "new_hidden_state";
    const Var nextHidden =
        b.op("add", variant == VadToneVariant::shortHiddenState ? "hidden_plus_one" : hiddenName,
             {{"x", hidden}, {"y", b.f(1.0f)}}, "fp32", {1, kState});
    if (variant == VadToneVariant::shortHiddenState) {
        b.output(b.op("slice_by_index", hiddenName,
                      {{"x", nextHidden}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 64})}}, "fp32",
                      {1, 64}));
    } else {
        b.output(nextHidden);
    }
    const Var halfCell = b.op("mul", "half_cell", {{"x", cell}, {"y", b.f(0.5f)}}, "fp32", {1, kState});
    // The [1, 1] mean square broadcasts over all 128 cell values, so after n identical chunks a
    // cell starting at c holds c/2ⁿ plus a sum that tends to twice the mean square.
    b.output(b.op("add", renamed ? "NEW_CELL_STATE" : "new_cell_state", {{"x", halfCell}, {"y", meanSquare}},
                  "fp32", {1, kState}));
    return b.write(modelFolder);
}

std::filesystem::path writeVadToneModel(const std::filesystem::path& modelsFolder, VadToneVariant variant) {
    // The path is <models>/<vad repo folder>/<VAD file name>, the layout writeVadToneModel gives
    // to the model loader.
    return writeVadToneModelAt(modelsFolder / solvane::folderName(solvane::Repo::vad) /
                                   std::string(solvane::ModelNames::VAD::sileroVadFile),
                               variant);
}

double vadToneMeanSquare(std::span<const float> input) {
    double sum = 0.0;
    for (const float v : input)
        sum += static_cast<double>(v) * v;
    // An empty span returns 0 instead of dividing by zero, so its probability then falls on the
    // 1e-10 floor.
    return input.empty() ? 0.0 : sum / static_cast<double>(input.size());
}

double vadToneProbability(std::span<const float> input) {
    // Mirrors the graph in double. The 1e-10 keeps log10 finite on silence, pinning it at −100 dB.
    const double db = 10.0 * std::log10(vadToneMeanSquare(input) + 1e-10);
    return 1.0 / (1.0 + std::exp(-vadToneSlope * (db - vadToneThresholdDb)));
}

VadToneSpeech synthesizeVadToneSpeech(const std::vector<double>& silenceThenToneSeconds) {
    VadToneSpeech speech;
    bool tone = false;
    for (const double seconds : silenceThenToneSeconds) {
        // The cast truncates, so 1.024 s gives exactly 16,384 samples, which is four 4,096-sample
        // (256 ms) chunks.
        const auto count = static_cast<std::int64_t>(seconds * 16000.0);
        const auto start = static_cast<std::int64_t>(speech.samples.size());
        for (std::int64_t i = 0; i < count; ++i) {
            // The sine restarts at phase 0 in each burst; its 0.1 peak is −20 dBFS.
            speech.samples.push_back(
                tone ? static_cast<float>(
                           0.1 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0))
                     : 0.0f);
        }
        // Only tone spans are recorded, as half-open sample ranges; silences are not.
        if (tone) speech.bursts.emplace_back(start, start + count);
        // Entries alternate, starting with silence, so even positions are silences and odd ones
        // are tones.
        tone = !tone;
    }
    return speech;
}

} // namespace ondrel::test

namespace ondrel::test {

void writeVadToneModelCommand(const std::filesystem::path& folder,
                              const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    const std::optional<std::string> wav = read.value("--wav");
    read.finish();
    const std::filesystem::path model = writeVadToneModel(folder);
    std::printf("Wrote the tone VAD model to %s\n", model.c_str());
    if (!wav) return;

    // Whole chunks of 256 ms, so every chunk is all tone or all silence, and each silence after a burst
    // outlasts the minimum silence by a chunk: each burst is one segment, widened by the 0.1 s padding.
    const VadToneSpeech speech = synthesizeVadToneSpeech({1.024, 1.024, 1.536, 0.512, 1.024});
    writeFixtureWav(*wav, speech.samples);
    std::printf("Wrote %s (%.3f s); its speech segments (start end, seconds):\n", wav->c_str(),
                static_cast<double>(speech.samples.size()) / 16000.0);
    const auto total = static_cast<std::int64_t>(speech.samples.size());
    for (const auto& [start, end] : speech.bursts) {
        // Each burst is widened by 1,600 samples (0.1 s) and clamped to the signal. The bursts
        // above print as "0.924 2.148" and "3.484 4.196".
        std::printf("%.3f %.3f\n", static_cast<double>(std::max<std::int64_t>(start - 1600, 0)) / 16000.0,
                    static_cast<double>(std::min<std::int64_t>(end + 1600, total)) / 16000.0);
    }
}

} // namespace ondrel::test
