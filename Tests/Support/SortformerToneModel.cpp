/*
 * Builds the tone Sortformer models as MIL graphs, a host-side copy of their head, the tone audio
 * they are tested with, and the two command entry points that write them. In the streaming graph,
 * the chunk's mel frames are averaged per model frame into 128-value rows. Those rows, plus the
 * leading 128 values of the cache and FIFO rows, go through the shared `head`. Its predictions are
 * packed by an index gather according to the cache and FIFO lengths. The offline graph reuses
 * `head` on pooled windows, and `sortformerToneHead` repeats the same arithmetic in C++ so tests
 * can predict the model's output.
 */
#include "Support/SortformerToneModel.hpp"

#include "Support/FixtureFamilies.hpp"
#include "Support/MILModelBuilder.hpp"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace ondrel::test {
namespace {

using Var = MILModelBuilder::Var;
constexpr std::int64_t kMel = 128;
constexpr std::int64_t kSpeakers = 4;
// 128 / 4 = 32 mel bins per speaker group.
constexpr std::int64_t kGroup = kMel / kSpeakers;

// x [1, n, 128] -> [1, n, 4] probabilities.
Var head(MILModelBuilder& b, const Var& x, std::int64_t n, const std::string& prefix) {
    // Splits each 128-value row into four groups of 32 consecutive bins, so group k holds bins 32k
    // to 32k + 31.
    const Var groups =
        b.op("reshape", prefix + "_groups", {{"x", x}, {"shape", b.ints({1, n, kSpeakers, kGroup})}}, "fp32",
             {1, n, kSpeakers, kGroup});
    // The maximum over each group's 32 bins is the group's peak; axis 3 is dropped, leaving one
    // value per speaker.
    const Var peak =
        b.op("reduce_max", prefix + "_peak",
             {{"x", groups}, {"axes", b.ints({3})}, {"keep_dims", b.b(false)}}, "fp32", {1, n, kSpeakers});
    // With offset -2 and slope 1, a peak of 0 gives sigmoid(2) ≈ 0.88 and a peak of -6 gives
    // sigmoid(-4) ≈ 0.018.
    const Var shifted = b.op("sub", prefix + "_shifted", {{"x", peak}, {"y", b.f(sortformerToneOffset)}},
                             "fp32", {1, n, kSpeakers});
    const Var scaled = b.op("mul", prefix + "_scaled", {{"x", shifted}, {"y", b.f(sortformerToneSlope)}},
                            "fp32", {1, n, kSpeakers});
    return b.op("sigmoid", prefix + "_probs", {{"x", scaled}}, "fp32", {1, n, kSpeakers});
}

// The first 128 values of each embedding row.
Var leading(MILModelBuilder& b, const Var& x, std::int64_t n, const std::string& prefix) {
    // Cache and FIFO rows are D wide; only their first 128 values feed the head, which needs D >=
    // 128.
    return b.op("slice_by_size", prefix + "_leading",
                {{"x", x}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, n, kMel})}}, "fp32",
                {1, n, kMel});
}

} // namespace

std::filesystem::path writeSortformerToneModel(const std::filesystem::path& modelFolder,
                                               const SortformerToneModelOptions& options) {
    const auto& c = options.config;
    const std::int64_t T = c.chunkMelFrames(), sub = c.subsamplingFactor;
    // G model frames per chunk; the reshape of chunk [1, T, 128] into [1, G, sub, 128] below only
    // holds when T equals G * sub.
    const std::int64_t G = c.chunkLen + c.chunkLeftContext + c.chunkRightContext;
    const std::int64_t C = c.spkcacheLen, F = c.fifoLen, D = c.preEncoderDims;
    // R prediction rows; `all_preds` has R + 1 rows, the extra last row at index R being all
    // zeros.
    const std::int64_t R = C + F + G;

    MILModelBuilder b;
    const Var chunk = b.input("chunk", "fp32", {1, T, kMel});
    const Var chunkLengths = b.input("chunk_lengths", "int32", {1});
    const Var spkcache = b.input("spkcache", "fp32", {1, C, D});
    const Var spkcacheLengths = b.input("spkcache_lengths", "int32", {1});
    const Var fifo = b.input("fifo", "fp32", {1, F, D});
    const Var fifoLengths = b.input("fifo_lengths", "int32", {1});

    // Embeddings: each model frame's mel frames averaged, padded to the embedding width.
    const Var frames = b.op("reshape", "frames", {{"x", chunk}, {"shape", b.ints({1, G, sub, kMel})}}, "fp32",
                            {1, G, sub, kMel});
    // Averages the sub consecutive mel frames of each model frame over axis 2.
    const Var pooled =
        b.op("reduce_mean", "pooled", {{"x", frames}, {"axes", b.ints({2})}, {"keep_dims", b.b(false)}},
             "fp32", {1, G, kMel});
    // Pads only the end of the last axis with D - 128 zeros; the begin/end pairs for the first two
    // axes are 0.
    const Var embs = b.op("pad", "embs",
                          {{"x", pooled},
                           {"pad", b.ints({0, 0, 0, 0, 0, D - kMel})},
                           {"mode", b.s("constant")},
                           {"constant_val", b.f(0.0f)}},
                          "fp32", {1, G, D});

    // Valid model frames: ceil(chunk_lengths / sub).
    const Var lengthPlus =
        b.op("add", "length_plus", {{"x", chunkLengths}, {"y", b.i(sub - 1)}}, "int32", {1});
    // floor((chunk_lengths + sub - 1) / sub) is the ceiling: 100 mel frames with sub 8 give 107 /
    // 8 = 13 valid model frames.
    const Var lengths = b.op("floor_div", "lengths", {{"x", lengthPlus}, {"y", b.i(sub)}}, "int32", {1});
    const Var frameIndex =
        b.op("range_1d", "frame_index", {{"start", b.i(0)}, {"end", b.i(G)}, {"step", b.i(1)}}, "int32", {G});
    // Frame i is valid when i < lengths; the cast and reshape turn this into a [1, G, 1] mask that
    // broadcasts over the four speakers.
    const Var valid = b.op("less", "valid", {{"x", frameIndex}, {"y", lengths}}, "bool", {G});
    const Var validF = b.op("cast", "valid_f", {{"x", valid}, {"dtype", b.s("fp32")}}, "fp32", {G});
    const Var mask =
        b.op("reshape", "mask", {{"x", validF}, {"shape", b.ints({1, G, 1})}}, "fp32", {1, G, 1});

    const Var cachePreds = head(b, leading(b, spkcache, C, "cache"), C, "cache");
    const Var fifoPreds = head(b, leading(b, fifo, F, "fifo"), F, "fifo");
    // The pooled rows are the unpadded embeddings, so this equals the head of the leading 128
    // embedding values.
    const Var chunkRaw = head(b, pooled, G, "chunk");
    // Frames past the valid length give exactly 0, not the head's value for silence.
    const Var chunkPreds =
        b.op("mul", "chunk_masked", {{"x", chunkRaw}, {"y", mask}}, "fp32", {1, G, kSpeakers});
    const Var zeroRow =
        b.constant("zero_row", "fp32", {1, 1, kSpeakers}, std::vector<float>(kSpeakers, 0.0f));
    // Concatenation order fixes absolute rows: cache 0 to C-1, FIFO C to C+F-1, chunk C+F to R-1,
    // zero row R.
    const Var all = b.op("concat", "all_preds",
                         {{"values", MILModelBuilder::list({cachePreds, fifoPreds, chunkPreds, zeroRow})},
                          {"axis", b.i(1)},
                          {"interleave", b.b(false)}},
                         "fp32", {1, R + 1, kSpeakers});

    // Output row r reads cache row r, FIFO row r - cacheLen, chunk row r - cacheLen - fifoLen, else zero.
    const Var r =
        b.op("range_1d", "rows", {{"start", b.i(0)}, {"end", b.i(R)}, {"step", b.i(1)}}, "int32", {R});
    // Worked example with C=3, F=2, G=4, spkcache_lengths 1, fifo_lengths 2 (R=9): rows 0..8
    // gather indices 0, 3, 4, 5, 6, 7, 8, 9, 9.
    const Var inCache = b.op("less", "in_cache", {{"x", r}, {"y", spkcacheLengths}}, "bool", {R});
    const Var rf = b.op("sub", "fifo_row", {{"x", r}, {"y", spkcacheLengths}}, "int32", {R});
    const Var inFifo = b.op("less", "in_fifo", {{"x", rf}, {"y", fifoLengths}}, "bool", {R});
    const Var rc = b.op("sub", "chunk_row", {{"x", rf}, {"y", fifoLengths}}, "int32", {R});
    // Chunk rows past G fall through to the zero row index R.
    const Var inChunk = b.op("less", "in_chunk", {{"x", rc}, {"y", b.i(G)}}, "bool", {R});
    const Var fifoIndex = b.op("add", "fifo_index", {{"x", rf}, {"y", b.i(C)}}, "int32", {R});
    const Var chunkIndex = b.op("add", "chunk_index", {{"x", rc}, {"y", b.i(C + F)}}, "int32", {R});
    const Var zeroIndex =
        b.op("fill", "zero_index", {{"shape", b.ints({R})}, {"value", b.i(R)}}, "int32", {R});
    // Nested selects give cache precedence over FIFO, FIFO over chunk, chunk over zero, so
    // negative rf or rc values are never used for rows an earlier test already claimed.
    const Var s1 =
        b.op("select", "pick_chunk", {{"cond", inChunk}, {"a", chunkIndex}, {"b", zeroIndex}}, "int32", {R});
    const Var s2 = b.op("select", "pick_fifo", {{"cond", inFifo}, {"a", fifoIndex}, {"b", s1}}, "int32", {R});
    const Var index = b.op("select", "pick_cache", {{"cond", inCache}, {"a", r}, {"b", s2}}, "int32", {R});

    using Names = SortformerToneModelOptions::Names;
    // Names::both sets both flags; withOut sets only withOut, plain only plain.
    const bool withOut = options.names != Names::plain;
    const bool plain = options.names != Names::withOut;
    // True only when an output kind to omit was given and equals `kind`.
    const auto missing = [&](const char* kind) {
        return options.missingOutput && *options.missingOutput == kind;
    };
    std::vector<Var> outputs;

    if (!missing("speaker_preds")) {
        if (withOut)
            outputs.push_back(b.op("gather", "speaker_preds_out",
                                   {{"x", all}, {"indices", index}, {"axis", b.i(1)}}, "fp32",
                                   {1, R, kSpeakers}));
        if (plain) {
            const Var preds =
                b.op("gather", withOut ? "preds_plain_raw" : "speaker_preds",
                     {{"x", all}, {"indices", index}, {"axis", b.i(1)}}, "fp32", {1, R, kSpeakers});
            if (withOut) {
                const Var zero = b.op("mul", "preds_plain_zero", {{"x", preds}, {"y", b.f(0.0f)}}, "fp32",
                                      {1, R, kSpeakers});
                // Every element of the plain output is 0.5, which tests can tell apart from the
                // real predictions.
                outputs.push_back(
                    b.op("add", "speaker_preds", {{"x", zero}, {"y", b.f(0.5f)}}, "fp32", {1, R, kSpeakers}));
            } else {
                outputs.push_back(preds);
            }
        }
    }
    if (!missing("chunk_pre_encoder_lengths")) {
        if (withOut) {
            // A slice of size 0 yields an int32 tensor of shape {0}.
            if (options.emptyLengthsOut)
                outputs.push_back(b.op("slice_by_size", "chunk_pre_encoder_lengths_out",
                                       {{"x", lengths}, {"begin", b.ints({0})}, {"size", b.ints({0})}},
                                       "int32", {0}));
            else
                outputs.push_back(b.op("add", "chunk_pre_encoder_lengths_out",
                                       {{"x", lengths}, {"y", b.i(0)}}, "int32", {1}));
        }
        // Under both names the plain lengths are offset by 90; under plain names alone they equal
        // the real lengths.
        if (plain)
            outputs.push_back(b.op("add", "chunk_pre_encoder_lengths",
                                   {{"x", lengths}, {"y", b.i(withOut ? 90 : 0)}}, "int32", {1}));
    }
    if (!missing("chunk_pre_encoder_embs")) {
        if (withOut) {
            if (options.fp16Embeddings)
                outputs.push_back(b.op("cast", "chunk_pre_encoder_embs_out",
                                       {{"x", embs}, {"dtype", b.s("fp16")}}, "fp16", {1, G, D}));
            else
                outputs.push_back(b.op("add", "chunk_pre_encoder_embs_out", {{"x", embs}, {"y", b.f(0.0f)}},
                                       "fp32", {1, G, D}));
        }
        if (plain) {
            if (withOut) {
                const Var zero =
                    b.op("mul", "embs_plain_zero", {{"x", embs}, {"y", b.f(0.0f)}}, "fp32", {1, G, D});
                // Under both names every plain embedding value is 7.
                outputs.push_back(b.op("add", "chunk_pre_encoder_embs", {{"x", zero}, {"y", b.f(7.0f)}},
                                       "fp32", {1, G, D}));
            } else {
                outputs.push_back(b.op("add", "chunk_pre_encoder_embs", {{"x", embs}, {"y", b.f(0.0f)}},
                                       "fp32", {1, G, D}));
            }
        }
    }
    // Outputs are declared in push order: predictions, lengths, embeddings, with each "_out" name
    // before its plain one.
    for (const auto& v : outputs)
        b.output(v);

    if (options.metadata) {
        // Defaults come from the config's geometry.
        std::map<std::string, std::string> values = {
            {"chunk_len", std::to_string(c.chunkLen)},
            {"chunk_left_context", std::to_string(c.chunkLeftContext)},
            {"chunk_right_context", std::to_string(c.chunkRightContext)},
            {"fifo_len", std::to_string(c.fifoLen)},
            {"spkcache_len", std::to_string(c.spkcacheLen)},
        };
        // Overrides replace a key's value, and an empty value removes the key entirely.
        for (const auto& [key, value] : options.metadataValues) {
            if (value.empty())
                values.erase(key);
            else
                values[key] = value;
        }
        // std::map iterates keys in sorted order, so metadata is written in that order.
        for (const auto& [key, value] : values)
            b.setUserMetadata(key, value);
    }
    return b.write(modelFolder);
}

std::filesystem::path writeSortformerOfflineToneModel(const std::filesystem::path& modelFolder) {
    // 3072 mel frames in groups of 8 give N = 384 output frames.
    constexpr std::int64_t W = 3072, sub = 8, N = W / sub;
    MILModelBuilder b;
    const Var mel = b.input("mel", "fp32", {1, kMel, W});
    const Var melLength = b.input("mel_length", "int32", {1});
    // The input is feature-major, so grouping 8 consecutive frames is done on the last axis: [1,
    // 128, N, 8].
    const Var frames = b.op("reshape", "frames", {{"x", mel}, {"shape", b.ints({1, kMel, N, sub})}}, "fp32",
                            {1, kMel, N, sub});
    const Var pooled =
        b.op("reduce_mean", "pooled", {{"x", frames}, {"axes", b.ints({3})}, {"keep_dims", b.b(false)}},
             "fp32", {1, kMel, N});
    // Transposing to [1, N, 128] gives the head one time-major row per output frame.
    const Var rows =
        b.op("transpose", "rows", {{"x", pooled}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, N, kMel});
    const Var probs = head(b, rows, N, "window");

    const Var lengthPlus = b.op("add", "length_plus", {{"x", melLength}, {"y", b.i(sub - 1)}}, "int32", {1});
    // Same ceiling as the streaming graph: mel_length 3000 gives 3007 / 8 = 375, so frames 375 to
    // 383 output 0.
    const Var lengths = b.op("floor_div", "lengths", {{"x", lengthPlus}, {"y", b.i(sub)}}, "int32", {1});
    const Var frameIndex =
        b.op("range_1d", "frame_index", {{"start", b.i(0)}, {"end", b.i(N)}, {"step", b.i(1)}}, "int32", {N});
    const Var valid = b.op("less", "valid", {{"x", frameIndex}, {"y", lengths}}, "bool", {N});
    const Var validF = b.op("cast", "valid_f", {{"x", valid}, {"dtype", b.s("fp32")}}, "fp32", {N});
    const Var mask =
        b.op("reshape", "mask", {{"x", validF}, {"shape", b.ints({1, N, 1})}}, "fp32", {1, N, 1});
    b.output(b.op("mul", "speaker_preds", {{"x", probs}, {"y", mask}}, "fp32", {1, N, kSpeakers}));
    return b.write(modelFolder);
}

// Indexes without bounds checks, so `row` must hold at least 128 values; values past 128 are
// ignored.
std::array<float, 4> sortformerToneHead(std::span<const float> row) {
    std::array<float, 4> out{};
    for (std::int64_t k = 0; k < kSpeakers; ++k) {
        // Starting at -infinity means any finite value becomes the peak.
        float peak = -INFINITY;
        for (std::int64_t j = 0; j < kGroup; ++j)
            peak = std::max(peak, row[static_cast<std::size_t>(k * kGroup + j)]);
        // Same affine map and sigmoid as the graph's head, so the results match up to
        // floating-point rounding.
        const float x = (peak - sortformerToneOffset) * sortformerToneSlope;
        out[static_cast<std::size_t>(k)] = 1.0f / (1.0f + std::exp(-x));
    }
    return out;
}

std::vector<float> sortformerToneConversation(float amplitude) {
    constexpr int rate = 16000;
    std::vector<float> samples;
    // Each tone restarts at phase 0 and lasts floor(seconds * 16000) samples.
    auto tone = [&](double hz, double seconds) {
        const auto n = static_cast<std::size_t>(seconds * rate);
        for (std::size_t i = 0; i < n; ++i)
            samples.push_back(amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                                      static_cast<double>(i) / rate)));
    };
    // Speakers 0 and 1 speak back to back, then 8000 zeros (0.5 s), then speakers 2 and 3: 72000
    // samples in all.
    tone(sortformerToneFrequencies[0], 1.0);
    tone(sortformerToneFrequencies[1], 1.0);
    samples.insert(samples.end(), rate / 2, 0.0f);
    tone(sortformerToneFrequencies[2], 1.0);
    tone(sortformerToneFrequencies[3], 1.0);
    return samples;
}

std::vector<float> sortformerToneAudio(const std::vector<SortformerTonePart>& parts, float amplitude,
                                       int sampleRate) {
    std::vector<float> samples;
    for (const SortformerTonePart& part : parts) {
        // Adding 0.5 before truncation rounds to the nearest sample count, e.g. 0.5 s at 16000 Hz
        // gives 8000 samples.
        const auto n = static_cast<std::size_t>(part.seconds * sampleRate + 0.5);
        // Any negative speaker means silence of that length.
        if (part.speaker < 0) {
            samples.insert(samples.end(), n, 0.0f);
            continue;
        }
        const double hz = sortformerToneFrequencies[static_cast<std::size_t>(part.speaker)];
        for (std::size_t i = 0; i < n; ++i)
            samples.push_back(amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                                      static_cast<double>(i) / sampleRate)));
    }
    return samples;
}

std::vector<float> sortformerTwoVoices(int sampleRate) {
    // Parts add up to 7.5 s, matching the edges listed with the declaration.
    return sortformerToneAudio({{-1, 0.5}, {0, 2.0}, {1, 2.0}, {-1, 0.5}, {0, 1.0}, {-1, 1.5}}, 0.5f,
                               sampleRate);
}

void writeSortformerToneModelCommand(const std::filesystem::path& folder,
                                     const std::vector<std::string>& arguments) {
    using solvane::SortformerConfig;
    FixtureArguments read(arguments);
    SortformerToneModelOptions options;
    // Without --preset, the config stays SortformerConfig::default_.
    if (const auto preset = read.value("--preset")) {
        const std::pair<const char*, const SortformerConfig*> presets[] = {
            {"default", &SortformerConfig::default_},
            {"fastV2", &SortformerConfig::fastV2},
            {"fastV2_1", &SortformerConfig::fastV2_1},
            {"balancedV2", &SortformerConfig::balancedV2},
            {"balancedV2_1", &SortformerConfig::balancedV2_1},
            {"highContextV2", &SortformerConfig::highContextV2},
            {"highContextV2_1", &SortformerConfig::highContextV2_1},
            {"efficientV2_1", &SortformerConfig::efficientV2_1},
        };
        const SortformerConfig* found = nullptr;
        for (const auto& [name, config] : presets)
            if (*preset == name) found = config;
        // An unmatched preset name throws a usage error before anything is written.
        if (!found) throw FixtureUsageError("unknown preset: " + *preset);
        options.config = *found;
    }
    if (read.flag("--plain-names")) options.names = SortformerToneModelOptions::Names::plain;
    // If both --plain-names and --both-names are given, the later check wins, so the result is
    // both.
    if (read.flag("--both-names")) options.names = SortformerToneModelOptions::Names::both;
    options.fp16Embeddings = read.flag("--fp16-embeddings");
    options.missingOutput = read.value("--missing");
    options.emptyLengthsOut = read.flag("--empty-lengths");
    options.metadata = !read.flag("--no-metadata");
    // The given text replaces chunk_len in the metadata as is, so non-numeric text can be written
    // for error tests.
    if (const auto text = read.value("--chunk-len")) options.metadataValues["chunk_len"] = *text;
    read.finish();

    // A config with no model variant is filed under the fastV2_1 file name with the config's
    // precision.
    const auto name = solvane::ModelNames::Sortformer::fileName(
        options.config.modelVariant.value_or(solvane::ModelNames::Sortformer::Variant::fastV2_1),
        options.config.precision);
    const auto model = writeSortformerToneModel(folder / solvane::folderName(solvane::Repo::sortformer) / name, options);
    // The WAV files go in the folder root, beside the sortformer subfolder.
    writeFixtureWav(folder / "conversation.wav", sortformerToneConversation());
    writeFixtureWav(folder / "two-voices.wav", sortformerTwoVoices());
    writeFixtureWav(folder / "enrolment.wav", sortformerToneAudio({{0, 3.0}}));
    std::printf("Wrote the tone Sortformer model to %s and conversation.wav, two-voices.wav and "
                "enrolment.wav beside it\n",
                model.c_str());
}

} // namespace ondrel::test

namespace ondrel::test {

// Takes no options; `finish` is still called on the empty argument reader before anything is
// written.
void writeSortformerOfflineToneModelCommand(const std::filesystem::path& folder,
                                            const std::vector<std::string>& arguments) {
    FixtureArguments read(arguments);
    read.finish();
    const auto model =
        writeSortformerOfflineToneModel(folder / solvane::folderName(solvane::Repo::sortformer) /
                                        solvane::ModelNames::Sortformer::offlineBundle(
                                                     solvane::ModelNames::Sortformer::ModelPrecision::fp16));
    std::printf("Wrote the tone offline Sortformer model to %s\n", model.c_str());
}

} // namespace ondrel::test
