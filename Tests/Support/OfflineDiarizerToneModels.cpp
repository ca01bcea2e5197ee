/*
 * Builds the four compiled tone diarizer models with MILModelBuilder, writes the PLDA parameter
 * file, and computes in double precision what each model gives so tests can compare against it.
 * Each fixed constant comes from one function that both the model writers and the reference
 * functions call: the tone kernels, the rho map and its bias, and the Walsh directions. That keeps
 * the stored floats and the references identical. The shared `gates` graph feeds the segmentation
 * and FBank models, the embedding model reads the FBank output, and PldaRho reads embeddings.
 * writeOfflineDiarizerToneModels writes the whole set with the default window and weight count.
 */
#include "Support/OfflineDiarizerToneModels.hpp"
#include "Support/FixtureFile.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"
#include "Support/ToneSpeakers.hpp"

#include "Platform/Foundation/Base64.hpp"
#include "Solvane/ModelNames.hpp"
#include "Solvane/Repo.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace ondrel::test {
namespace {

using Var = MILModelBuilder::Var;
namespace names = solvane::ModelNames::OfflineDiarizer;
// Width of the embedding, and the length of each of the three Walsh directions built by
// directionValue.
constexpr std::int64_t kEmbedding = 256;
// Width of a rho row: the rows of rhoWeights, the length of rhoBias and the length of the psi
// vector.
constexpr std::int64_t kRho = 128;
// PLDA features are whitened, so they are longer than unit vectors; at unit length (or even at sqrt(128)) VBx's
// evidence per embedding (Fa x rho . alpha) is too weak against its cluster-size penalty and speakers with a few
// embeddings merge into one. Three times sqrt(128) keeps a speaker of a single embedding.
const double kRhoLength = 3.0 * std::sqrt(static_cast<double>(kRho));
// One class for each subset of the three tone slots (2^3), in the order of kPowerset.
constexpr std::int64_t kClasses = 8;
// Upper bound of the flexible batch dimension in the segmentation and PldaRho inputs.
constexpr std::int64_t kMaxBatch = 32;

// Active slots of each powerset class.
constexpr std::array<std::array<bool, 3>, 8> kPowerset{{
    {false, false, false},
    {true, false, false},
    {false, true, false},
    {false, false, true},
    {true, true, false},
    {true, false, true},
    {false, true, true},
    {true, true, true},
}};

// Six kernels of 991 taps: per tone a Hann-windowed cosine, then sine, scaled so a tone of amplitude A
// gives a pair whose squares sum to about A^2. Rounded to float, as the model stores them.
const std::vector<float>& toneKernels() {
    // Built once, on the first call, and shared by the conv constant and by offlineToneGates, so
    // the model and the reference read the same float-rounded taps.
    static const std::vector<float> kernels = [] {
        std::vector<double> hann(offlineToneTaps);
        double sum = 0.0;
        for (std::int64_t n = 0; n < offlineToneTaps; ++n) {
            hann[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                           static_cast<double>(offlineToneTaps - 1));
            sum += hann[n];
        }
        // Kernel order is tone 0 cosine, tone 0 sine, tone 1 cosine and so on; the reshape into
        // pairs in `gates` relies on it.
        std::vector<float> k(6 * offlineToneTaps);
        for (int tone = 0; tone < 3; ++tone) {
            const double omega =
                2.0 * std::numbers::pi * tonespeakers::kFrequenciesHz[tone] / tonespeakers::kSampleRate;
            for (std::int64_t n = 0; n < offlineToneTaps; ++n) {
                // Scaling the window to sum to 2 makes a cosine of amplitude A give c ≈ A cos φ
                // and s ≈ -A sin φ, so c² + s² ≈ A² whatever the phase.
                const double w = 2.0 / sum * hann[n];
                k[(2 * tone) * offlineToneTaps + n] =
                    static_cast<float>(w * std::cos(omega * static_cast<double>(n)));
                k[(2 * tone + 1) * offlineToneTaps + n] =
                    static_cast<float>(w * std::sin(omega * static_cast<double>(n)));
            }
        }
        return k;
    }();
    return kernels;
}

// A fixed pseudo-random affine map 256 -> 128 (row-major [128, 256]) and its bias.
const std::vector<float>& rhoWeights() {
    static const std::vector<float> weights = [] {
        std::vector<float> w(kRho * kEmbedding);
        // Linear congruential steps mod 2^32, wrapping through uint32 overflow; a fixed start
        // gives the same weights on every run.
        std::uint32_t state = 20240601u;
        for (float& v : w) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits, divided by 2^24, lie in [0, 1); mapped to [-1, 1) and divided by
            // 16, each weight lies in [-1/16, 1/16).
            v = static_cast<float>((static_cast<double>(state >> 8) / 16777216.0 * 2.0 - 1.0) / 16.0);
        }
        return w;
    }();
    return weights;
}

const std::vector<float>& rhoBias() {
    static const std::vector<float> bias = [] {
        std::vector<float> b(kRho);
        for (std::int64_t i = 0; i < kRho; ++i)
            b[i] = static_cast<float>(0.01 * static_cast<double>((i % 7) - 3));
        return b;
    }();
    return bias;
}

// Direction t: +-1/16 in a Walsh pattern, so the three are orthogonal with norm 1.
float directionValue(int tone, std::int64_t j) {
    // Tone 0 is all positive; tone 1 flips sign where bit 0 of j is set, tone 2 where bit 1 is
    // set. Over 256 values each pattern has norm sqrt(256/256) = 1, and any two cancel, so they
    // are orthogonal.
    const bool negative = tone == 0 ? false : (((j >> (tone - 1)) & 1) != 0);
    return negative ? -1.0f / 16.0f : 1.0f / 16.0f;
}

// audio [batch, 1, window] -> gates [batch, 3, frames].
Var gates(MILModelBuilder& b, const Var& audio, std::int64_t batch, std::int64_t frames) {
    const Var kernels = b.constant("tone_kernels", "fp32", {6, 1, offlineToneTaps}, toneKernels());
    // Valid padding with stride 270 gives exactly offlineToneFrameCount frames, which the callers
    // pass in as `frames`.
    const Var projected = b.op("conv", "tone_projection",
                               {{"x", audio},
                                {"weight", kernels},
                                {"strides", b.ints({offlineToneStride})},
                                {"pad_type", b.s("valid")},
                                {"dilations", b.ints({1})},
                                {"groups", b.i(1)}},
                               "fp32", {batch, 6, frames});
    const Var squared = b.op("square", "tone_squares", {{"x", projected}}, "fp32", {batch, 6, frames});
    // Splits the six channels into three (cosine, sine) pairs per tone; this depends on the kernel
    // order in toneKernels.
    const Var pairs = b.op("reshape", "tone_pairs", {{"x", squared}, {"shape", b.ints({-1, 3, 2, frames})}},
                           "fp32", {batch, 3, 2, frames});
    const Var power =
        b.op("reduce_sum", "tone_power", {{"x", pairs}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}},
             "fp32", {batch, 3, frames});
    // The epsilon keeps the log finite in silence: power 0 gives ln(1e-6) ≈ -13.8.
    const Var logPower = b.op("log", "tone_log_power",
                              {{"x", power}, {"epsilon", b.f(static_cast<float>(offlineToneGateEpsilon))}},
                              "fp32", {batch, 3, frames});
    const Var scaled =
        b.op("mul", "tone_scaled", {{"x", logPower}, {"y", b.f(static_cast<float>(offlineToneGateSlope))}},
             "fp32", {batch, 3, frames});
    // Subtracting k·T from k·ln(power) gives k(ln(power) - T), the same expression
    // offlineToneGates evaluates.
    const Var shifted =
        b.op("sub", "tone_shifted",
             {{"x", scaled}, {"y", b.f(static_cast<float>(offlineToneGateSlope * offlineToneGateThreshold))}},
             "fp32", {batch, 3, frames});
    // With k = 2 and T = ln 0.01, a tone of amplitude 1 gives z ≈ 2 × 4.6 ≈ 9.2 and a gate ≈
    // 0.9999, while silence gives z ≈ -18.4 and a gate ≈ 1e-8.
    return b.op("sigmoid", "tone_gates", {{"x", shifted}}, "fp32", {batch, 3, frames});
}

} // namespace

std::int64_t offlineToneFrameCount(std::int64_t windowSamples) {
    // 160,000 samples give (160000 - 991) / 270 + 1 = 588 + 1 = 589 frames. 991 samples give one
    // frame, and anything shorter gives zero.
    return windowSamples < offlineToneTaps ? 0 : (windowSamples - offlineToneTaps) / offlineToneStride + 1;
}

std::filesystem::path writeOfflineToneSegmentationModel(const std::filesystem::path& modelFolder,
                                                        std::int64_t windowSamples) {
    const std::int64_t frames = offlineToneFrameCount(windowSamples);
    if (frames < 1) throw std::invalid_argument("the tone segmentation window needs at least 991 samples");
    MILModelBuilder b;
    // Batch from 1 to kMaxBatch, one channel, and the window fixed at windowSamples; the default
    // shape has batch 1.
    const Var audio =
        b.flexibleInput("audio", "fp32", {-1, 1, windowSamples},
                        {{1, kMaxBatch}, {1, 1}, {windowSamples, windowSamples}}, {1, 1, windowSamples});
    const Var g = gates(b, audio, -1, frames);
    const Var perFrame =
        b.op("transpose", "frame_gates", {{"x", g}, {"perm", b.ints({0, 2, 1})}}, "fp32", {-1, frames, 3});
    // Each class row holds +1 for an active slot and -1 otherwise, with bias -0.5 × the row sum,
    // so the linear layer computes Σ s_i (g_i - 0.5). For gates (1, 0, 0), class 1 scores 1.5
    // while classes 0 and 4 score 0.5.
    std::vector<float> weight(kClasses * 3), bias(kClasses);
    for (std::int64_t c = 0; c < kClasses; ++c) {
        float sum = 0.0f;
        for (int i = 0; i < 3; ++i) {
            const float s = kPowerset[c][i] ? 1.0f : -1.0f;
            weight[c * 3 + i] = s;
            sum += s;
        }
        bias[c] = -0.5f * sum;
    }
    const Var w = b.constant("class_signs", "fp32", {kClasses, 3}, weight);
    const Var bi = b.constant("class_bias", "fp32", {kClasses}, bias, true);
    b.output(b.op("linear", "segments", {{"x", perFrame}, {"weight", w}, {"bias", bi}}, "fp32",
                  {-1, frames, kClasses}));
    return b.write(modelFolder);
}

std::filesystem::path writeOfflineToneFBankModel(const std::filesystem::path& modelFolder) {
    MILModelBuilder b;
    const Var audio = b.input("audio", "fp32", {1, 1, offlineToneWindow});
    const Var g = gates(b, audio, 1, offlineToneFrames);
    b.output(b.op("identity", "fbank_features", {{"x", g}}, "fp32", {1, 3, offlineToneFrames}));
    return b.write(modelFolder);
}

std::filesystem::path writeOfflineToneEmbeddingModel(const std::filesystem::path& modelFolder,
                                                     std::int64_t weightCount) {
    // Only the per-frame count (589) or the paired count (1,178) is accepted; any other count
    // throws before a graph is built.
    if (weightCount != offlineToneFrames && weightCount != 2 * offlineToneFrames)
        throw std::invalid_argument("the tone embedding model takes 589 or 1,178 weights");
    MILModelBuilder b;
    const Var features = b.input("fbank_features", "fp32", {1, 3, offlineToneFrames});
    Var weights = b.input("weights", "fp32", {1, weightCount});
    if (weightCount != offlineToneFrames) {
        // Two weights per frame, averaged in pairs.
        const Var pairs =
            b.op("reshape", "weight_pairs", {{"x", weights}, {"shape", b.ints({1, offlineToneFrames, 2})}},
                 "fp32", {1, offlineToneFrames, 2});
        weights = b.op("reduce_mean", "pair_means",
                       {{"x", pairs}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}}, "fp32",
                       {1, offlineToneFrames});
    }
    const Var spread =
        b.op("reshape", "frame_weights", {{"x", weights}, {"shape", b.ints({1, 1, offlineToneFrames})}},
             "fp32", {1, 1, offlineToneFrames});
    const Var weighted =
        b.op("mul", "weighted_gates", {{"x", features}, {"y", spread}}, "fp32", {1, 3, offlineToneFrames});
    const Var sums =
        b.op("reduce_sum", "gate_sums", {{"x", weighted}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}},
             "fp32", {1, 3});
    // The summed weights divide the gate sums, so the output is a weighted mean. The 1e-6 added at
    // the next step makes all-zero weights give a zero mean instead of a division by zero.
    const Var total = b.op("reduce_sum", "weight_sum",
                           {{"x", weights}, {"axes", b.ints({1})}, {"keep_dims", b.b(true)}}, "fp32", {1, 1});
    const Var safeTotal = b.op("add", "weight_sum_eps", {{"x", total}, {"y", b.f(1e-6f)}}, "fp32", {1, 1});
    const Var mean = b.op("real_div", "gate_means", {{"x", sums}, {"y", safeTotal}}, "fp32", {1, 3});
    std::vector<float> directions(kEmbedding * 3);
    for (std::int64_t j = 0; j < kEmbedding; ++j)
        for (int t = 0; t < 3; ++t)
            directions[j * 3 + t] = directionValue(t, j);
    const Var w = b.constant("tone_directions", "fp32", {kEmbedding, 3}, directions);
    // With weight [256, 3] and no bias, the embedding is Σ_t mean_t × direction_t, matching
    // offlineToneEmbedding.
    b.output(b.op("linear", "embedding", {{"x", mean}, {"weight", w}}, "fp32", {1, kEmbedding}));
    return b.write(modelFolder);
}

std::filesystem::path writeOfflineTonePldaRhoModel(const std::filesystem::path& modelFolder) {
    MILModelBuilder b;
    const Var in = b.flexibleInput("embeddings", "fp32", {-1, kEmbedding},
                                   {{1, kMaxBatch}, {kEmbedding, kEmbedding}}, {1, kEmbedding});
    const Var w = b.constant("rho_weight", "fp32", {kRho, kEmbedding}, rhoWeights());
    const Var bias = b.constant("rho_bias", "fp32", {kRho}, rhoBias());
    const Var mapped =
        b.op("linear", "rho_mapped", {{"x", in}, {"weight", w}, {"bias", bias}}, "fp32", {-1, kRho});
    const Var squares = b.op("square", "rho_squares", {{"x", mapped}}, "fp32", {-1, kRho});
    const Var sum = b.op("reduce_sum", "rho_square_sum",
                         {{"x", squares}, {"axes", b.ints({1})}, {"keep_dims", b.b(true)}}, "fp32", {-1, 1});
    const Var norm = b.op("sqrt", "rho_norm", {{"x", sum}}, "fp32", {-1, 1});
    const Var safeNorm = b.op("add", "rho_norm_eps", {{"x", norm}, {"y", b.f(1e-12f)}}, "fp32", {-1, 1});
    const Var unit = b.op("real_div", "rho_unit", {{"x", mapped}, {"y", safeNorm}}, "fp32", {-1, kRho});
    b.output(
        b.op("mul", "rho", {{"x", unit}, {"y", b.f(static_cast<float>(kRhoLength))}}, "fp32", {-1, kRho}));
    return b.write(modelFolder);
}

std::vector<float> offlineTonePsi() {
    std::vector<float> psi(kRho);
    for (std::int64_t i = 0; i < kRho; ++i)
        psi[i] = static_cast<float>(8.0 * std::pow(0.97, static_cast<double>(i)));
    return psi;
}

void writeOfflineTonePldaParameters(const std::filesystem::path& file) {
    std::vector<std::uint8_t> bytes;
    for (const float v : offlineTonePsi()) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        // Bytes go out lowest first, so the file is little-endian on any host.
        for (int k = 0; k < 4; ++k)
            bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    ondrel::test::writeFixtureFile(file, R"({"tensors": {"psi": {"dtype": "float32", "shape": [128], "data_base64": ")" +
                                             foundation::base64::encode(bytes) + "\"}}}\n");
}

// Writes each model with its default window length and weight count, into the folder the catalogue
// resolves for Repo::diarizer.
std::filesystem::path writeOfflineDiarizerToneModels(const std::filesystem::path& modelsFolder) {
    const auto folder = modelsFolder / solvane::folderName(solvane::Repo::diarizer);
    std::filesystem::create_directories(folder);
    writeOfflineToneSegmentationModel(folder / std::string(names::segmentationFile));
    writeOfflineToneFBankModel(folder / std::string(names::fbankFile));
    writeOfflineToneEmbeddingModel(folder / std::string(names::embeddingFile));
    writeOfflineTonePldaRhoModel(folder / std::string(names::pldaRhoFile));
    writeOfflineTonePldaParameters(folder / std::string(names::pldaParameters));
    return folder;
}

std::vector<std::array<double, 3>> offlineToneGates(std::span<const float> window) {
    const std::int64_t frames = offlineToneFrameCount(static_cast<std::int64_t>(window.size()));
    const auto& k = toneKernels();
    // A window shorter than 991 samples yields an empty result rather than a negative size.
    std::vector<std::array<double, 3>> out(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)));
    for (std::int64_t f = 0; f < frames; ++f) {
        // The frame count guarantees that the last frame's 991 samples end inside the window.
        const float* x = window.data() + f * offlineToneStride;
        for (int tone = 0; tone < 3; ++tone) {
            double c = 0.0, s = 0.0;
            for (std::int64_t n = 0; n < offlineToneTaps; ++n) {
                // Reads the same float kernels as the model but accumulates in double, so small
                // differences from the model come only from its float arithmetic.
                c += static_cast<double>(k[(2 * tone) * offlineToneTaps + n]) * x[n];
                s += static_cast<double>(k[(2 * tone + 1) * offlineToneTaps + n]) * x[n];
            }
            const double z = offlineToneGateSlope *
                             (std::log(c * c + s * s + offlineToneGateEpsilon) - offlineToneGateThreshold);
            out[f][tone] = 1.0 / (1.0 + std::exp(-z));
        }
    }
    return out;
}

std::array<double, 8> offlineToneScores(const std::array<double, 3>& gates) {
    std::array<double, 8> scores{};
    for (std::size_t c = 0; c < scores.size(); ++c)
        for (int i = 0; i < 3; ++i)
            scores[c] += (kPowerset[c][i] ? 1.0 : -1.0) * (gates[i] - 0.5);
    return scores;
}

int offlineToneClass(const std::array<double, 3>& gates) {
    const auto scores = offlineToneScores(gates);
    int best = 0;
    // The strict comparison keeps the lowest class on a tie: gates all at 0.5 make every score 0
    // and return class 0.
    for (int c = 1; c < 8; ++c)
        if (scores[c] > scores[best]) best = c;
    return best;
}

std::vector<double> offlineToneDirection(int tone) {
    std::vector<double> d(kEmbedding);
    for (std::int64_t j = 0; j < kEmbedding; ++j)
        d[j] = directionValue(tone, j);
    return d;
}

std::vector<double> offlineToneEmbedding(const std::vector<std::array<double, 3>>& gates,
                                         std::span<const float> weights) {
    std::array<double, 3> sums{};
    double total = 0.0;
    // Frame f is paired with weights[f], and the loop stops at the shorter of the two; this
    // reference does not average weights in pairs.
    for (std::size_t f = 0; f < gates.size() && f < weights.size(); ++f) {
        for (int t = 0; t < 3; ++t)
            sums[t] += gates[f][t] * weights[f];
        total += weights[f];
    }
    std::vector<double> e(kEmbedding, 0.0);
    for (int t = 0; t < 3; ++t) {
        // The same 1e-6 guard as the model's weight_sum_eps, so all-zero weights give a zero
        // embedding.
        const double mean = sums[t] / (total + 1e-6);
        for (std::int64_t j = 0; j < kEmbedding; ++j)
            e[j] += mean * directionValue(t, j);
    }
    return e;
}

std::vector<double> offlineToneRho(std::span<const float> embedding) {
    const auto& w = rhoWeights();
    const auto& bias = rhoBias();
    std::vector<double> rho(kRho);
    double norm = 0.0;
    for (std::int64_t i = 0; i < kRho; ++i) {
        double v = bias[i];
        for (std::int64_t j = 0; j < kEmbedding; ++j)
            v += static_cast<double>(w[i * kEmbedding + j]) * embedding[j];
        rho[i] = v;
        norm += v * v;
    }
    norm = std::sqrt(norm) + 1e-12;
    for (double& v : rho)
        v = v / norm * static_cast<double>(static_cast<float>(kRhoLength));
    return rho;
}

void writeOfflineDiarizerToneModelsCommand(const std::filesystem::path& folder,
                                           const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    // This family takes no options, and none is read before finish.
    read.finish();
    const auto written = writeOfflineDiarizerToneModels(folder);
    std::printf("Wrote the tone offline diarizer models to %s\n", written.c_str());
}

} // namespace ondrel::test
