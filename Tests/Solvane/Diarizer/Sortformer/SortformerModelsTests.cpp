/*
 * Exercises `SortformerModels` against a small tone model that is written to a temporary directory
 * and run on the CPU. `runMainModel` packs the valid cache, FIFO and chunk rows into fixed-size
 * inputs and returns predictions, chunk embeddings and a chunk length. Output-name fallbacks
 * either succeed or throw `SortformerError` with exact messages. Other tests parse the integers
 * embedded in the model's metadata and pick compute units from device memory and CI. They also
 * check load logging, copies that run on two threads, and a hub download that happens once. The
 * helpers build banded rows and recompute the model's eight-frame mel pooling so that outputs can
 * be predicted.
 */
#include "Solvane/Diarizer/Sortformer/SortformerError.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerModels.hpp"

#include "Solvane/Download/HubFixture.hpp"
#include "Solvane/Repo.hpp"
#include "Support/LogCapture.hpp"
#include "Support/SortformerToneModel.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace solvane;
using coreml::MLComputeUnits;
using ondrel::test::SortformerToneModelOptions;
namespace fs = std::filesystem;

namespace {

// `kMel` is the width of a chunk row, `kDims` the width of a cache or FIFO embedding row, and
// `kSpeakers` the number of prediction values per frame.
constexpr std::int64_t kMel = 128, kDims = 512, kSpeakers = 4;
const SortformerConfig kConfig = SortformerConfig::default_;

// A row whose band group `group` peaks at `level` while the others sit at -20 (silence).
std::vector<float> bandRow(std::int64_t width, int group, float level) {
    // When `width` exceeds `kMel`, as with the 512-wide embedding rows, only the first 128 values
    // carry the pattern and the rest stay 0.
    std::vector<float> row(static_cast<std::size_t>(width), 0.0f);
    for (std::int64_t j = 0; j < kMel; ++j)
        row[static_cast<std::size_t>(j)] = j / 32 == group ? level - static_cast<float>(j % 3) : -20.0f;
    return row;
}

// `rows` rows of `width` values, row r peaking in group (r + shift) % 5 (group 4: all silent).
std::vector<float> bandRows(std::int64_t rows, std::int64_t width, int shift, float level = 3.0f) {
    std::vector<float> out;
    for (std::int64_t r = 0; r < rows; ++r) {
        // The level grows by 0.1 per row and repeats every 7 rows, so neighbouring rows differ
        // even when they share a group.
        const auto row =
            bandRow(width, static_cast<int>((r + shift) % 5), level + 0.1f * static_cast<float>(r % 7));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// The model frame rows (mel frames averaged in eights) of a chunk of 112 mel frames.
std::vector<float> pooledRow(const std::vector<float>& chunk, std::int64_t frame) {
    std::vector<float> row(kMel, 0.0f);
    for (std::int64_t j = 0; j < kMel; ++j) {
        float sum = 0.0f;
        for (std::int64_t t = 0; t < 8; ++t) {
            const auto i = static_cast<std::size_t>((frame * 8 + t) * kMel + j);
            // Indices past the end of the chunk count as zero, but the sum is still divided by 8.
            // For 50 mel frames, pooled frame 6 averages frames 48 and 49 with six zeros, which
            // matches the model's zero padding.
            sum += i < chunk.size() ? chunk[i] : 0.0f;
        }
        row[static_cast<std::size_t>(j)] = sum / 8.0f;
    }
    return row;
}

// Compares the first four values, one frame's speaker predictions, within 2e-6.
void expectRow(std::span<const float> got, const std::array<float, 4>& want, const std::string& what) {
    for (std::size_t s = 0; s < 4; ++s)
        EXPECT_NEAR(got[s], want[s], 2e-6f) << what << " speaker " << s;
}

// Each `loadTone` writes a new folder (m0, m1, …), so different options never reuse a compiled
// model inside one test.
class SortformerModelsTest : public ::testing::Test {
  protected:
    foundation::ScopedTemporaryDirectory tmp{"sortformer-models"};
    int written = 0;

    SortformerModels loadTone(SortformerToneModelOptions options = {}) {
        const auto folder = ondrel::test::writeSortformerToneModel(
            tmp.path() / ("m" + std::to_string(written++) + ".mlmodelc"), options);
        // The tone model is loaded with `options.config` and CPU-only compute units, which
        // `LoadLogsItsSteps` confirms.
        return SortformerModels::load(options.config, folder, MLComputeUnits::cpuOnly);
    }
};

} // namespace

TEST_F(SortformerModelsTest, RunMainModelPacksRowsByLengthAndPadsInputs) {
    const auto models = loadTone();
    const auto chunk = bandRows(112, kMel, 0);
    const auto cache = bandRows(3, kDims, 1);
    const auto fifo = bandRows(5, kDims, 2);
    // Cache and FIFO are passed short: only their valid rows.
    const auto out = models.runMainModel(chunk, 112, cache, 3, fifo, 5, kConfig);
    // The prediction array always covers the full capacity of 188 cache, 40 FIFO and 14 chunk rows
    // (242 × 4 values), whatever lengths are passed.
    ASSERT_EQ(out.predictions.size(), static_cast<std::size_t>((188 + 40 + 14) * kSpeakers));
    // 112 mel frames pooled in eights give 14 frames.
    EXPECT_EQ(out.chunkLength, 14);
    const std::span preds(out.predictions);
    // Rows are packed back to back by valid length: cache in rows 0-2, FIFO in rows 3-7, chunk in
    // rows 8-21. They are not placed at capacity offsets.
    for (std::int64_t r = 0; r < 3; ++r)
        expectRow(preds.subspan(r * 4, 4),
                  ondrel::test::sortformerToneHead(std::span(cache).subspan(r * kDims)), "cache");
    for (std::int64_t r = 0; r < 5; ++r)
        expectRow(preds.subspan((3 + r) * 4, 4),
                  ondrel::test::sortformerToneHead(std::span(fifo).subspan(r * kDims)), "fifo");
    for (std::int64_t m = 0; m < 14; ++m)
        expectRow(preds.subspan((8 + m) * 4, 4), ondrel::test::sortformerToneHead(pooledRow(chunk, m)),
                  "chunk");
    // Everything after row 22 must be exactly zero, so padding never produces predictions.
    for (std::size_t i = 22 * 4; i < out.predictions.size(); ++i)
        ASSERT_EQ(out.predictions[i], 0.0f) << i;
    ASSERT_EQ(out.chunkEmbeddings.size(), static_cast<std::size_t>(14 * kDims));
    // The tone model's chunk embedding equals the pooled mel row in its first 128 columns; this
    // spot-checks frame 5, column 3.
    EXPECT_NEAR(out.chunkEmbeddings[5 * kDims + 3], pooledRow(chunk, 5)[3], 1e-5f);

    // A short chunk after a full one: its tail is zero, nothing of the previous call remains.
    const std::vector<float> shortChunk(chunk.begin(), chunk.begin() + 50 * kMel);
    const auto shortOut = models.runMainModel(shortChunk, 50, cache, 3, fifo, 5, kConfig);
    EXPECT_EQ(shortOut.chunkLength, 7); // ceil(50 / 8)
    // Pooled frame 6 of a 50-frame chunk holds only mel frames 48 and 49. Matching `pooledRow`
    // proves that frames 50-55 were zeroed rather than left from the 112-frame call.
    for (std::int64_t j = 0; j < kMel; ++j)
        EXPECT_NEAR(shortOut.chunkEmbeddings[static_cast<std::size_t>(6 * kDims + j)],
                    pooledRow(shortChunk, 6)[static_cast<std::size_t>(j)], 1e-5f);
    for (std::size_t i = 7 * kDims; i < shortOut.chunkEmbeddings.size(); ++i)
        ASSERT_EQ(shortOut.chunkEmbeddings[i], 0.0f) << i;
    // Prediction rows 15-21 held chunk frames in the previous call and must now be zero.
    for (std::size_t i = (8 + 7) * 4; i < 22 * 4; ++i)
        ASSERT_EQ(shortOut.predictions[i], 0.0f) << i;

    // A long chunk: only the array's worth is copied.
    auto longChunk = chunk;
    // Three extra mel frames of value 50 follow the 112 declared ones. Identical outputs show that
    // nothing past the input array's size is read.
    longChunk.insert(longChunk.end(), 3 * kMel, 50.0f);
    const auto longOut = models.runMainModel(longChunk, 112, cache, 3, fifo, 5, kConfig);
    EXPECT_EQ(longOut.predictions, out.predictions);
    EXPECT_EQ(longOut.chunkEmbeddings, out.chunkEmbeddings);
}

TEST_F(SortformerModelsTest, OutputNamesFallBackAndFailWithTheirMessages) {
    using Names = SortformerToneModelOptions::Names;
    const auto chunk = bandRows(112, kMel, 0);
    const auto cache = bandRows(4, kDims, 1);
    const auto fifo = bandRows(2, kDims, 3);
    // Reference output with the default output names; every successful case must reproduce it.
    const auto reference = loadTone().runMainModel(chunk, 112, cache, 4, fifo, 2, kConfig);

    struct Case {
        const char* name;
        SortformerToneModelOptions options;
        std::int64_t chunkLength; // expected; -1: fails with `message`
        const char* message;
    };
    // Builds options by applying one change to the defaults.
    auto with = [](auto change) {
        SortformerToneModelOptions o;
        change(o);
        return o;
    };
    // When both plain and `_out` names exist, `_out` is read. An empty `_out` lengths output falls
    // through to the plain one, which the tone model makes visible with a length of 104.
    // Embeddings have no plain fallback, so their message names only `embs_out`.
    const Case cases[] = {
        {"plain names", with([](auto& o) { o.names = Names::plain; }), 14, ""},
        {"both names: _out wins", with([](auto& o) { o.names = Names::both; }), 14, ""},
        {"empty _out lengths fall through",
         with([](auto& o) { o.names = Names::both, o.emptyLengthsOut = true; }), 104, ""},
        {"fp16 embeddings", with([](auto& o) { o.fp16Embeddings = true; }), 14, ""},
        {"empty lengths, no other", with([](auto& o) { o.emptyLengthsOut = true; }), -1,
         "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {"no predictions", with([](auto& o) { o.missingOutput = "speaker_preds"; }), -1,
         "Inference failed: Missing speaker_preds or speaker_preds_out"},
        {"no lengths", with([](auto& o) { o.missingOutput = "chunk_pre_encoder_lengths"; }), -1,
         "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {"no embeddings", with([](auto& o) { o.missingOutput = "chunk_pre_encoder_embs"; }), -1,
         "Inference failed: Missing chunk_pre_encoder_embs_out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto models = loadTone(c.options);
        if (c.chunkLength < 0) {
            try {
                models.runMainModel(chunk, 112, cache, 4, fifo, 2, kConfig);
                ADD_FAILURE() << "no error";
            } catch (const SortformerError& e) {
                EXPECT_EQ(e.kind(), SortformerError::Kind::inferenceFailed);
                EXPECT_STREQ(e.what(), c.message);
            }
            continue;
        }
        // Predictions must match exactly in every case. Embeddings only need to agree to a
        // relative 1e-3, which allows for the fp16 embeddings case.
        const auto out = models.runMainModel(chunk, 112, cache, 4, fifo, 2, kConfig);
        EXPECT_EQ(out.chunkLength, c.chunkLength);
        EXPECT_EQ(out.predictions, reference.predictions);
        ASSERT_EQ(out.chunkEmbeddings.size(), reference.chunkEmbeddings.size());
        for (std::size_t i = 0; i < out.chunkEmbeddings.size(); ++i)
            ASSERT_NEAR(out.chunkEmbeddings[i], reference.chunkEmbeddings[i],
                        std::abs(reference.chunkEmbeddings[i]) * 1e-3f)
                << i;
    }
}

TEST_F(SortformerModelsTest, EmbeddedConfigReadsStrictIntegers) {
    using Embedded = SortformerModels::EmbeddedConfig;
    // `values` overrides metadata entries of the tone model, and `metadata` false drops the
    // metadata altogether. A key may carry one leading sign and then digits only: blanks, letters,
    // two signs, a missing value or an int64 overflow (20 digits) all reject the whole config.
    struct Case {
        const char* name;
        std::map<std::string, std::string> values;
        bool metadata;
        std::optional<Embedded> want;
    } cases[] = {
        {"present", {}, true, Embedded{6, 1, 7, 40, 188}},
        {"signs", {{"chunk_len", "+5"}, {"chunk_left_context", "-5"}}, true, Embedded{5, -5, 7, 40, 188}},
        {"missing key", {{"fifo_len", ""}}, true, std::nullopt},
        {"trailing letters", {{"chunk_len", "12a"}}, true, std::nullopt},
        {"leading blank", {{"spkcache_len", " 5"}}, true, std::nullopt},
        {"two signs", {{"chunk_len", "+-5"}}, true, std::nullopt},
        {"overflow", {{"chunk_len", "99999999999999999999"}}, true, std::nullopt},
        {"no metadata", {}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerToneModelOptions options;
        options.metadataValues = c.values;
        options.metadata = c.metadata;
        EXPECT_EQ(loadTone(options).embeddedConfig(), c.want);
    }
}

TEST(SortformerModels, RecommendedComputeUnits) {
    // Bytes per GiB, so `gib` values convert to the byte counts the function takes.
    constexpr double GiB = 1073741824.0;
    auto config = [](std::optional<ModelNames::Sortformer::Variant> v,
                     ModelNames::Sortformer::ModelPrecision p) {
        // Starts from `highContextV2_1` and then overrides only the variant and precision under
        // test.
        auto c = SortformerConfig::highContextV2_1;
        c.modelVariant = v;
        c.precision = p;
        return c;
    };
    using V = ModelNames::Sortformer::Variant;
    using P = ModelNames::Sortformer::ModelPrecision;
    struct Case {
        SortformerConfig config;
        double gib;
        MLComputeUnits want;
    } cases[] = {
        {config(V::highContextV2_1, P::fp16), 7.9, MLComputeUnits::cpuOnly},
        {config(V::highContextV2, P::fp16), 4.0, MLComputeUnits::cpuOnly},
        {config(V::highContextV2_1, P::fp16), 8.0, MLComputeUnits::all},
        {config(V::highContextV2_1, P::palettized), 2.0, MLComputeUnits::all},
        {config(V::fastV2_1, P::fp16), 2.0, MLComputeUnits::all},
        {config(std::nullopt, P::fp16), 2.0, MLComputeUnits::all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gib);
        ondrel::test::LogCapture log;
        EXPECT_EQ(
            SortformerModels::recommendedComputeUnits(c.config, static_cast<std::uint64_t>(c.gib * GiB)),
            c.want);
        // Exactly one warning is logged when CPU only is chosen, and none otherwise.
        EXPECT_EQ(log.lines(AppLogger::Level::warning).size(), c.want == MLComputeUnits::cpuOnly ? 1u : 0u);
    }
    ondrel::test::LogCapture log;
    // The warning prints the 7.9 GiB figure as "7.9GB".
    SortformerModels::recommendedComputeUnits(config(V::highContextV2_1, P::fp16),
                                              static_cast<std::uint64_t>(7.9 * GiB));
    EXPECT_TRUE(
        log.contains(AppLogger::Level::warning,
                     "Loading large fp16 highContextV2_1 head on a 7.9GB device with .cpuOnly to avoid the "
                     "multi-minute ANE compile hang. Use SortformerConfig.precision = .palettized for an "
                     "ANE-friendly ~330MB build, or pass computeUnits explicitly to override."));
}

TEST(SortformerModels, DefaultConfigurationFollowsCI) {
    {
        // `ScopedOverride` restores the variable when the block ends, so the unset case below
        // starts from a known state.
        foundation::environment::ScopedOverride ci("CI", "1");
        const auto c = SortformerModels::defaultConfiguration();
        EXPECT_EQ(c.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
    }
    foundation::environment::ScopedOverride noCi("CI", std::nullopt);
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
}

TEST_F(SortformerModelsTest, LoadLogsItsSteps) {
    ondrel::test::LogCapture log;
    const auto models = loadTone();
    EXPECT_TRUE(log.contains("Loading Sortformer models from local paths (combined pipeline mode)"));
    EXPECT_TRUE(log.contains("Compiling main model..."));
    // `computeUnits=0` is how the log prints the CPU-only setting that `loadTone` passes, as the
    // last check confirms.
    EXPECT_TRUE(log.contains("Loaded main Sortformer model (computeUnits=0)"));
    EXPECT_TRUE(log.contains("Models loaded in "));
    EXPECT_GE(models.compilationDuration(), 0.0);
    EXPECT_EQ(models.mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
}

TEST_F(SortformerModelsTest, CopiesOnTwoThreadsGetTheirOwnOutputs) {
    const auto first = loadTone();
    // Because the copy shares input arrays with `first`, the two threads below must not see each
    // other's writes in their outputs.
    const SortformerModels second = first; // shares the model and the input arrays
    const auto chunkA = bandRows(112, kMel, 0), chunkB = bandRows(112, kMel, 2);
    const auto cacheA = bandRows(10, kDims, 1), cacheB = bandRows(20, kDims, 3);
    const auto fifo = bandRows(6, kDims, 4);
    // Expected outputs are computed one after another before the threads start. B uses 90 mel
    // frames and only 3 of the 6 FIFO rows, so every output differs from A's.
    const auto wantA = first.runMainModel(chunkA, 112, cacheA, 10, fifo, 6, kConfig);
    const auto wantB = second.runMainModel(chunkB, 90, cacheB, 20, fifo, 3, kConfig);
    ASSERT_NE(wantA.predictions, wantB.predictions);

    // Atomic because both threads may increment it.
    std::atomic<int> mismatches{0};
    auto loop = [&](const SortformerModels& m, bool a) {
        for (int i = 0; i < 15; ++i) {
            const auto out = a ? m.runMainModel(chunkA, 112, cacheA, 10, fifo, 6, kConfig)
                               : m.runMainModel(chunkB, 90, cacheB, 20, fifo, 3, kConfig);
            const auto& want = a ? wantA : wantB;
            if (out.predictions != want.predictions || out.chunkEmbeddings != want.chunkEmbeddings ||
                out.chunkLength != want.chunkLength)
                ++mismatches;
        }
    };
    // `std::cref` makes each thread call through the existing object instead of a copy.
    std::thread ta(loop, std::cref(first), true), tb(loop, std::cref(second), false);
    ta.join();
    tb.join();
    EXPECT_EQ(mismatches.load(), 0);
}

class SortformerHubTest : public ondrel::test::HubTest {};

TEST_F(SortformerHubTest, LoadFromHuggingFaceFetchesTheVariantOnce) {
    // Without a variant no bundle name can be chosen, so loading must fail before any hub request
    // is made.
    auto noVariant = SortformerConfig::default_;
    noVariant.modelVariant.reset();
    try {
        SortformerModels::loadFromHuggingFace(noVariant, tmp.path(), MLComputeUnits::cpuOnly);
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& e) {
        EXPECT_STREQ(e.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_EQ(hub.requestCount("/"), 0u);

    // The default config is expected to resolve to the `fastV2_1` bundle name. Every regular file
    // of a written tone model is served under that name.
    const std::string name = ModelNames::Sortformer::fileName(ModelNames::Sortformer::Variant::fastV2_1);
    foundation::ScopedTemporaryDirectory source("sortformer-source");
    const auto folder = ondrel::test::writeSortformerToneModel(source.path() / name);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        hub.addFile(remotePath(Repo::sortformer),
                    name + "/" + fs::relative(entry.path(), folder).generic_string(), read(entry.path()));
    }

    const fs::path models = tmp.path() / "models";
    ondrel::test::LogCapture log;
    const auto loaded =
        SortformerModels::loadFromHuggingFace(SortformerConfig::default_, models, MLComputeUnits::cpuOnly);
    // Downloads land under models/<repo folder>/<bundle name>.
    EXPECT_TRUE(fs::exists(models / folderName(Repo::sortformer) / name / "model.mil"));
    EXPECT_TRUE(log.contains("Downloading Sortformer models from HuggingFace from bundle: " + name + "..."));
    EXPECT_TRUE(log.contains("Sortformer models loaded from HuggingFace in "));
    EXPECT_EQ(loaded.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
    // A cache and FIFO of length 0 still give 14 chunk frames.
    EXPECT_EQ(loaded.runMainModel(bandRows(112, kMel, 0), 112, {}, 0, {}, 0, kConfig).chunkLength, 14);

    // With the log cleared, a second load into the same folder must make no requests, so files
    // already downloaded are reused.
    hub.clearLog();
    SortformerModels::loadFromHuggingFace(SortformerConfig::default_, models, MLComputeUnits::cpuOnly);
    EXPECT_EQ(hub.requestCount("/"), 0u);
}
