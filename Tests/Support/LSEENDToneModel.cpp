/*
 * Builds a tone LS-EEND model as a MIL graph, along with the audio and folder layout
 * make-tone-bundle writes for it. For each output row, the graph reads one mel frame, splits its
 * mels into four speaker groups and turns each group's peak into a probability gated by the
 * loudest group; lseendToneHead computes the same function on the CPU so tests can predict the
 * outputs. Each state input comes back plus one, and lseendToneConfigText writes the metadata
 * JSON, optionally altered, as the model's config. lseendToneAudio makes per-speaker tones from
 * the Sortformer frequencies, and the command entry point ties these together from its options.
 */
#include "Support/LSEENDToneModel.hpp"

#include "Solvane/ModelNames.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"
#include "Support/SortformerToneModel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdio>

namespace ondrel::test {
namespace {

using Var = MILModelBuilder::Var;
// Number of speaker groups in the output; nMels must divide evenly by it, so 32 mels give groups
// of 8.
constexpr std::int64_t kSpeakers = 4;

} // namespace

solvane::LSEENDMetadata lseendToneMetadata() {
    solvane::LSEENDMetadata m;
    // chunkSize 10 with subsampling 10 and contextSize 7: output row k reads feature frame 7 +
    // 10k, so row 9 reads frame 97.
    m.chunkSize = 10;
    m.frameDurationSeconds = 0.1f;
    m.maxSpeakers = kSpeakers;
    m.sampleRate = 16000;
    m.maxNspks = 3;
    m.hopLength = 160;
    m.winLength = 400;
    m.nMels = 32;
    m.contextSize = 7;
    m.subsampling = 10;
    m.convDelay = 2;
    m.nUnits = 8;
    m.nHeads = 2;
    m.encNLayers = 2;
    m.decNLayers = 2;
    m.convKernelSize = 3;
    return m;
}

std::string lseendToneConfigText(const LSEENDToneModelOptions& options) {
    // A given configText is returned unchanged, so dropped keys and replaced values have no effect
    // on it.
    if (options.configText) return *options.configText;
    nlohmann::json object = nlohmann::json::parse(options.metadata.encode());
    for (const auto& key : options.droppedKeys)
        object.erase(key);
    // Each replacement is parsed as JSON, so a value that is not valid JSON makes
    // nlohmann::json::parse throw.
    for (const auto& [key, value] : options.replacedValues)
        object[key] = nlohmann::json::parse(value);
    object["model_name"] = "tone"; // a key beyond the sixteen, which readers ignore
    return object.dump();
}

std::filesystem::path writeLSEENDToneModel(const std::filesystem::path& modelFolder,
                                           const LSEENDToneModelOptions& options) {
    const solvane::LSEENDMetadata& m = options.metadata;
    const std::int64_t C = m.chunkSize, M = m.nMels, D = m.headDim();
    MILModelBuilder b;
    const Var features = b.input("features", "fp32", {1, m.melFrames(), M});
    b.input("valid_mask", "fp32", {C});
    // Each state input returns as a "_new" output one greater; enc_scale is also what the
    // failAfterPredictions branch casts to a prediction count.
    const std::pair<const char*, std::vector<std::int64_t>> states[] = {
        {"enc_kv", {m.encNLayers, 1, m.nHeads, D, D}},
        {"enc_scale", {m.encNLayers, 1}},
        {"enc_conv_cache", {m.encNLayers, 1, m.convKernelSize, m.nUnits}},
        {"cnn_window", {1, m.nUnits, 2 * m.convDelay}},
        {"dec_kv", {m.decNLayers, m.maxNspks, m.nHeads, D, D}},
        {"dec_scale", {m.decNLayers, 1}},
    };
    std::vector<Var> stateOutputs;
    Var encScale;
    for (const auto& [name, shape] : states) {
        const Var in = b.input(name, "fp32", shape);
        if (std::string(name) == "enc_scale") encScale = in;
        stateOutputs.push_back(b.op("add", std::string(name) + "_new", {{"x", in}, {"y", b.f(1.0f)}}, "fp32", shape));
    }

    // Row k reads feature frame contextSize + k x subsampling.
    std::vector<std::int64_t> rows;
    for (std::int64_t k = 0; k < C; ++k)
        rows.push_back(m.contextSize + k * m.subsampling);
    const Var picked = b.op("gather", "picked", {{"x", features}, {"indices", b.ints(rows)}, {"axis", b.i(1)}},
                            "fp32", {1, C, M});
    // The C picked frames' M mels are split into kSpeakers groups of M / kSpeakers, and each
    // group's maximum becomes that speaker's level.
    const Var groups = b.op("reshape", "groups", {{"x", picked}, {"shape", b.ints({1, C, kSpeakers, M / kSpeakers})}},
                            "fp32", {1, C, kSpeakers, M / kSpeakers});
    const Var peak = b.op("reduce_max", "peak", {{"x", groups}, {"axes", b.ints({3})}, {"keep_dims", b.b(false)}},
                          "fp32", {1, C, kSpeakers});
    const Var top = b.op("reduce_max", "top", {{"x", peak}, {"axes", b.ints({2})}, {"keep_dims", b.b(true)}}, "fp32",
                         {1, C, 1});
    // gate = sigmoid((top - offset) x slope) falls toward 0 when even the loudest group is quiet,
    // so silence drives every speaker's probability down.
    const Var loud = b.op("sub", "loud", {{"x", top}, {"y", b.f(lseendToneOffset)}}, "fp32", {1, C, 1});
    const Var gate = b.op("sigmoid", "gate",
                          {{"x", b.op("mul", "loud_scaled", {{"x", loud}, {"y", b.f(lseendToneSlope)}}, "fp32", {1, C, 1})}},
                          "fp32", {1, C, 1});
    // pick = sigmoid((peak - top + margin) x slope): the loudest group gets sigmoid(margin x
    // slope), and a group far more than margin below the top falls toward 0.
    const Var behind = b.op("sub", "behind", {{"x", peak}, {"y", top}}, "fp32", {1, C, kSpeakers});
    const Var near = b.op("add", "near", {{"x", behind}, {"y", b.f(lseendToneMargin)}}, "fp32", {1, C, kSpeakers});
    const Var pick = b.op("sigmoid", "pick",
                          {{"x", b.op("mul", "near_scaled", {{"x", near}, {"y", b.f(lseendToneSlope)}}, "fp32",
                                      {1, C, kSpeakers})}},
                          "fp32", {1, C, kSpeakers});
    const Var scaled = b.op("mul", "gated", {{"x", pick}, {"y", gate}}, "fp32", {1, C, kSpeakers});
    if (options.failAfterPredictions) {
        // gather from zeros at the counted predictions: out of range from the given count on.
        const Var raw = scaled;
        const Var first = b.op("slice_by_size", "count_f", {{"x", encScale}, {"begin", b.ints({0, 0})}, {"size", b.ints({1, 1})}},
                               "fp32", {1, 1});
        const Var flat = b.op("reshape", "count_flat", {{"x", first}, {"shape", b.ints({1})}}, "fp32", {1});
        const Var count = b.op("cast", "count", {{"x", flat}, {"dtype", b.s("int32")}}, "int32", {1});
        // With --fail-after 3, calls whose count reads 0, 1 or 2 add zero to probs, while a count
        // of 3 falls outside the three-element constant.
        const Var zeros = b.constant("budget", "fp32", {*options.failAfterPredictions},
                                     std::vector<float>(static_cast<std::size_t>(*options.failAfterPredictions), 0.0f));
        const Var nothing = b.op("gather", "nothing", {{"x", zeros}, {"indices", count}, {"axis", b.i(0)}}, "fp32", {1});
        b.output(b.op("add", "probs", {{"x", raw}, {"y", nothing}}, "fp32", {1, C, kSpeakers}));
    } else {
        // Multiplying by 1 gives the output its own "probs" op, the same name as in the failing
        // branch.
        b.output(b.op("mul", "probs", {{"x", scaled}, {"y", b.f(1.0f)}}, "fp32", {1, C, kSpeakers}));
    }
    for (const Var& v : stateOutputs)
        b.output(v);
    if (options.config) b.setUserMetadata("config", lseendToneConfigText(options));
    return b.write(modelFolder);
}

// Mirrors the graph for one 32-mel frame with groups of 8: a frame whose group 0 holds the top
// peak gives out[0] = sigmoid(margin x slope) x gate.
std::array<float, 4> lseendToneHead(std::span<const float> frame) {
    std::array<float, 4> peak{};
    for (std::size_t s = 0; s < 4; ++s)
        peak[s] = *std::max_element(frame.begin() + static_cast<std::ptrdiff_t>(s * 8),
                                    frame.begin() + static_cast<std::ptrdiff_t>(s * 8 + 8));
    const float top = *std::max_element(peak.begin(), peak.end());
    const auto sigmoid = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
    const float gate = sigmoid((top - lseendToneOffset) * lseendToneSlope);
    std::array<float, 4> out{};
    for (std::size_t s = 0; s < 4; ++s)
        out[s] = sigmoid((peak[s] - top + lseendToneMargin) * lseendToneSlope) * gate;
    return out;
}

std::vector<float> lseendToneAudio(const std::vector<SortformerTonePart>& parts) {
    constexpr double rate = 16000.0;
    constexpr std::size_t ramp = 480; // 30 ms
    std::vector<float> samples;
    for (const SortformerTonePart& part : parts) {
        // Each part's length is rounded to whole samples, so 0.5 s gives 8000 and 2.0 s gives
        // 32000.
        const auto n = static_cast<std::size_t>(part.seconds * rate + 0.5);
        // A negative speaker is silence; any other value indexes sortformerToneFrequencies.
        if (part.speaker < 0) {
            samples.insert(samples.end(), n, 0.0f);
            continue;
        }
        const double hz = sortformerToneFrequencies[static_cast<std::size_t>(part.speaker)];
        for (std::size_t i = 0; i < n; ++i) {
            // A raised-cosine fade runs over the first and last 480 samples of each tone: at edge
            // 240 the fade is 0.5, and parts of 960 samples or fewer never reach full level.
            const std::size_t edge = std::min(i, n - 1 - i);
            const double fade =
                edge >= ramp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / ramp);
            // Amplitude 0.5, with the phase starting again at 0 for each part.
            samples.push_back(static_cast<float>(0.5 * fade * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
        }
    }
    return samples;
}

std::vector<float> lseendTwoVoices() {
    // Half a second of silence, speaker 0 for 2 s, speaker 1 for 2 s, silence, speaker 0 again for
    // 1 s, then 1.5 s of silence: 7.5 s, or 120000 samples.
    return lseendToneAudio({{-1, 0.5}, {0, 2.0}, {1, 2.0}, {-1, 0.5}, {0, 1.0}, {-1, 1.5}});
}

std::filesystem::path lseendToneModelPath(const std::filesystem::path& folder) {
    using namespace solvane::ModelNames::LSEEND;
    const solvane::Repo repository = repo(defaultVariant);
    // value_or("") leaves out the sub-path level when the repository has none.
    return folder / solvane::folderName(repository) / solvane::subPath(repository).value_or("") /
           fileName(defaultVariant, defaultStep);
}

void writeLSEENDToneModelCommand(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    LSEENDToneModelOptions options;
    // --no-config leaves the config out, while --config-text, --drop-key and --set change it; each
    // option is read once, so a repeated one keeps only its last value.
    options.config = !read.flag("--no-config");
    options.configText = read.value("--config-text");
    if (const auto key = read.value("--drop-key")) options.droppedKeys.push_back(*key);
    if (const auto assignment = read.value("--set")) {
        // --set splits at the first '=', so "a=b=c" gives key a the JSON text "b=c".
        const auto equals = assignment->find('=');
        if (equals == std::string::npos) throw FixtureUsageError("--set needs KEY=JSON");
        options.replacedValues[assignment->substr(0, equals)] = assignment->substr(equals + 1);
    }
    // --fail-after must be a whole number from 0 to 1e9.
    if (const auto n = read.number("--fail-after", 0, 1e9, true))
        options.failAfterPredictions = static_cast<int>(*n);
    read.finish();
    // The model goes under the variant's path inside `folder`, and the two WAVs go directly in
    // `folder`.
    const auto model = writeLSEENDToneModel(lseendToneModelPath(folder), options);
    writeFixtureWav(folder / "two-voices.wav", lseendTwoVoices());
    // enrolment.wav holds half a second of silence, then speaker 1 alone for 3 s.
    writeFixtureWav(folder / "enrolment.wav", lseendToneAudio({{-1, 0.5}, {1, 3.0}}));
    std::printf("Wrote the tone LS-EEND model to %s and two-voices.wav and enrolment.wav beside it\n",
                model.c_str());
}

} // namespace ondrel::test
