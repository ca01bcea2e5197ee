// The offline diarizer manager around its model stages: preparation through a scripted loader (the call
// sequence and the cache folder matter), the clustering steps as tables, chunk embeddings and the export
// file.
#include "Support/CommandRun.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"
#include "Solvane/Shared/Download/FileError.hpp"
#include "Support/LogCapture.hpp"
#include "Support/OfflineDiarizerToneModels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>

namespace fs = std::filesystem;

namespace solvane {
namespace {

using Level = AppLogger::Level;
using Rows = std::vector<std::vector<double>>;
using Indices = std::vector<std::int64_t>;

// Quiet not-a-number shared by the assignment cases, where it must never win a similarity
// comparison, and by the export case, where it must make encoding throw.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whole file as a string; used both to copy the tone parameter file into each test's base folder
// and to prove that a failed export left the target byte for byte unchanged.
std::string readText(const fs::path& file) {
    return ondrel::test::contents(file);
}

// Parent folders are created first because the cache folder under a fresh temporary base does not
// exist yet; binary mode keeps the copied parameter text exactly as it was read.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// --- Preparation ---

class OfflineManagerPreparation : public ::testing::Test {
  protected:
    // The tone model set is written once for the whole suite and only read afterwards: the loader
    // loads models from `folder`, and SetUp copies its parameter file into every test's own base.
    static void SetUpTestSuite() {
        tones = new foundation::ScopedTemporaryDirectory();
        folder = ondrel::test::writeOfflineDiarizerToneModels(tones->path());
    }
    // Resetting the pointer after deleting it leaves the static ready for a later SetUpTestSuite
    // to fill again.
    static void TearDownTestSuite() {
        delete tones;
        tones = nullptr;
    }

    // Every test has its own `base`, so a test that replaces the cache folder with a link or
    // deletes files still leaves the next test a freshly written folder.
    void SetUp() override {
        // The base models folder: the parameter file at its top, the cache folder with a marker file.
        writeText(base.path() / "plda-parameters.json", readText(folder / "plda-parameters.json"));
        writeText(cacheMarker(), "cached");
    }

    // The marker sits inside the diarizer repository folder under the base; tests check that it is
    // still there, and unchanged, to show that no load path clears that folder.
    fs::path cacheMarker() const { return base.path() / folderName(Repo::diarizer) / "marker"; }

    // Each call pops the next scripted error, if any, else loads the asked models from the tone set
    // (`swap` names a model to load in place of another one).
    OfflineDiarizerModels::ModelLoader loader(std::map<std::string, std::string> swap = {}) {
        // The lambda captures the fixture, so `calls` and `failures` are shared with the test
        // body, and it captures `swap` by value. Every call, failed or not, is counted before any
        // error is thrown, and the directory check fails the test if the manager passes anything
        // but the base path.
        return [this, swap](const std::vector<std::string>& names, const fs::path& directory,
                            coreml::MLComputeUnits, const std::optional<std::string>&, const ProgressHandler&,
                            const std::stop_token&) {
            ++calls;
            EXPECT_EQ(directory, base.path());
            // Errors are consumed front first, one per call: with one scripted error only the
            // first load fails, and with two the fallback load fails as well.
            if (!failures.empty()) {
                const auto error = failures.front();
                failures.erase(failures.begin());
                std::rethrow_exception(error);
            }
            ModelHub::LoadedModels models;
            for (const auto& name : names)
                models[name] = coreml::MLModel::load(folder / (swap.count(name) ? swap.at(name) : name));
            return models;
        };
    }

    static inline foundation::ScopedTemporaryDirectory* tones = nullptr;
    static inline fs::path folder;
    foundation::ScopedTemporaryDirectory base;
    // Loader invocations since the last reset, failures included: one clean preparation makes 2,
    // and a preparation whose first load fails makes 3.
    int calls = 0;
    // Scripted errors; the front one is thrown by the next call.
    std::vector<std::exception_ptr> failures;
};

// The first preparation makes two loader calls. The second finds models present, makes none and
// logs the skip instead.
TEST_F(OfflineManagerPreparation, PreparesOnceAndWarmsUp) {
    ondrel::test::LogCapture log;
    OfflineDiarizerManager manager({}, loader());
    manager.prepareModels(base.path());
    manager.prepareModels(base.path());
    EXPECT_EQ(calls, 2); // one load: the three main models, then the filter bank
    ASSERT_TRUE(manager.models());
    const std::vector<float> psi = ondrel::test::offlineTonePsi();
    // Psi comes from the parameter file that SetUp copied to the top of the base, widened element
    // by element from float to double.
    EXPECT_EQ(manager.models()->pldaPsi(), std::vector<double>(psi.begin(), psi.end()));
    EXPECT_TRUE(log.contains(Level::debug, "Offline diarizer models already prepared; skipping load"));
    // regex_match needs the whole line to match, and exactly two matches are required, one per
    // model, each with a duration printed to three decimals.
    const std::regex prewarmed("(Segmentation model|Embedding stack) prewarmed in \\d+\\.\\d{3}s");
    const auto debug = log.lines(Level::debug);
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [&](const std::string& line) { return std::regex_match(line, prewarmed); }),
              2);
    EXPECT_TRUE(log.contains(Level::info, "Offline diarizer models loaded from " + base.path().string()));
    EXPECT_TRUE(fs::exists(cacheMarker()));
}

// The repository folder is shared with the streaming diarizer: a forced reload and a failed first load load again
// and delete nothing, whatever the error, a folder that is a link included.
TEST_F(OfflineManagerPreparation, ReloadsAndFallbacksDeleteNothing) {
    {
        OfflineDiarizerManager manager({}, loader());
        manager.prepareModels(base.path());
        // The third argument forces a reload although models are present, so both preparations
        // load: 2 + 2 = 4 calls.
        manager.prepareModels(base.path(), std::nullopt, true);
        EXPECT_EQ(calls, 4);
        EXPECT_TRUE(fs::exists(cacheMarker()));
    }
    // Below, the repository folder is replaced by a link to another folder holding a marker with
    // different text; each case then checks that the link and the text behind it survive.
    foundation::ScopedTemporaryDirectory elsewhere;
    writeText(elsewhere.path() / "marker", "kept");
    fs::remove_all(cacheMarker().parent_path());
    fs::create_directory_symlink(elsewhere.path(), cacheMarker().parent_path());

    using coreml::MLModelError;
    // Five unlike failures, each scripted for the first load only, so in every case the fallback
    // load succeeds.
    const std::vector<std::pair<std::string, std::exception_ptr>> cases = {
        {"malformed model", std::make_exception_ptr(MLModelError(MLModelError::Kind::malformedModel, "bad mil"))},
        {"missing model", std::make_exception_ptr(MLModelError(MLModelError::Kind::notFound, "no folder"))},
        {"cache validation",
         std::make_exception_ptr(FileError(FileError::Code::fileReadCorruptFile, "x", "corrupt coremldata.bin"))},
        {"transport", std::make_exception_ptr(DownloadError::downloadFailed("Embedding.mlmodelc", nullptr))},
        {"unsupported op",
         std::make_exception_ptr(MLModelError(MLModelError::Kind::unsupportedOperation, "no such op"))},
    };
    for (const auto& [name, error] : cases) {
        // Counters and manager are fresh per case, so the expected 3 is the failed first load plus
        // the two calls of the fallback.
        calls = 0;
        failures = {error};
        ondrel::test::LogCapture log;
        OfflineDiarizerManager manager({}, loader());
        manager.prepareModels(base.path());
        EXPECT_TRUE(manager.models()) << name;
        EXPECT_EQ(calls, 3) << name;
        EXPECT_TRUE(fs::is_symlink(cacheMarker().parent_path())) << name;
        EXPECT_EQ(readText(cacheMarker()), "kept") << name;
        // The recovered failure is logged at info level only; no error-level line is written for
        // it.
        EXPECT_TRUE(log.lines(Level::error).empty()) << name;
        EXPECT_TRUE(log.contains(Level::info, "Initial offline diarizer model load failed: " + describeError(error)))
            << name;
        const auto info = log.lines(Level::info);
        // Every regex metacharacter in the base path is prefixed with a backslash ($& is the
        // matched character), so the path matches literally: a path /tmp/a.b becomes /tmp/a\.b.
        // Here the duration has two decimals, and the line must be the last info line.
        const std::regex completed(
            "Fallback download \\+ compile completed in \\d+\\.\\d\\ds at " +
            std::regex_replace(base.path().string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&"));
        EXPECT_TRUE(std::regex_match(info.back(), completed)) << name << ": " << info.back();
    }
}

// Both the first load and the fallback fail. The error thrown is the fallback's, recognised by the
// text "second", and no model set is kept.
TEST_F(OfflineManagerPreparation, TwoFailedLoadsThrowTheSecondErrorAndKeepEarlierModels) {
    failures = {std::make_exception_ptr(DownloadError::modelNotFound("first")),
                std::make_exception_ptr(DownloadError::modelNotFound("second"))};
    ondrel::test::LogCapture log;
    OfflineDiarizerManager manager({}, loader());
    try {
        manager.prepareModels(base.path());
        FAIL() << "no error";
    } catch (const DownloadError& e) {
        EXPECT_NE(std::string(e.what()).find("second"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(manager.models());
    EXPECT_TRUE(log.lines(Level::error).empty()); // the caller reports the error
    EXPECT_TRUE(log.contains(Level::info, "Fallback offline diarizer model load failed: " +
                                              describeError(std::make_exception_ptr(DownloadError::modelNotFound("second")))));

    // Models from before survive a failed forced reload.
    manager.prepareModels(base.path());
    // The queue is empty by now, so the plain call above prepared models. These two errors then
    // make both the forced reload and its fallback fail, and the models from before must still be
    // present.
    failures = {std::make_exception_ptr(DownloadError::invalidResponse()),
                std::make_exception_ptr(DownloadError::invalidResponse())};
    EXPECT_THROW(manager.prepareModels(base.path(), std::nullopt, true), DownloadError);
    EXPECT_TRUE(manager.models());
}

TEST_F(OfflineManagerPreparation, FailingWarmUpsLeavePreparationSuccessful) {
    // Counts debug lines that start with either skip prefix (rfind at position 0 is a starts-with
    // test); each case expects one per model, so 2.
    const auto skipped = [](const ondrel::test::LogCapture& log) {
        int count = 0;
        for (const auto& line : log.lines(Level::debug))
            count += line.rfind("Segmentation prewarm skipped: ", 0) == 0 ||
                     line.rfind("Embedding prewarm skipped: ", 0) == 0;
        return count;
    };
    {
        // Models that do not take the warm-up inputs.
        ondrel::test::LogCapture log;
        // The segmentation slot gets the embedding tone model and the embedding slot gets the PLDA
        // model. Neither accepts the warm-up inputs, yet preparation succeeds.
        OfflineDiarizerManager manager({}, loader({{"Segmentation.mlmodelc", "Embedding.mlmodelc"},
                                                   {"Embedding.mlmodelc", "PldaRho.mlmodelc"}}));
        manager.prepareModels(base.path());
        EXPECT_TRUE(manager.models());
        EXPECT_EQ(skipped(log), 2);
    }
    // A window of infinitely many samples is skipped, never allocated.
    OfflineDiarizerConfig config;
    // With an infinite window duration, the segmentation warm-up reports an invalid configuration
    // and the embedding warm-up is skipped too, still 2 in all.
    config.segmentation.windowDurationSeconds = std::numeric_limits<double>::infinity();
    ondrel::test::LogCapture log;
    OfflineDiarizerManager manager(config, loader());
    manager.prepareModels(base.path());
    EXPECT_TRUE(manager.models());
    EXPECT_EQ(skipped(log), 2);
    EXPECT_TRUE(log.contains(Level::debug, "Segmentation prewarm skipped: Invalid configuration: "));
}

// --- Clustering steps ---

TimedEmbedding timed(std::int64_t chunk, std::int64_t slot, std::vector<float> embedding = {1.0f, 0.0f}) {
    // Frames are fixed at 3 to 9. Times depend on the chunk: start is 2·chunk + 0.25 and end is
    // 1.5 s later, so chunk 1 gives 2.25 to 3.75 and chunk 0 gives 0.25 to 1.75. The default
    // embedding is the unit vector {1, 0}.
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = slot;
    e.startFrame = 3;
    e.endFrame = 9;
    e.startTime = 2.0 * static_cast<double>(chunk) + 0.25;
    e.endTime = e.startTime + 1.5;
    e.embedding256 = std::move(embedding);
    e.rho128 = {0.5, -0.25, 0.1};
    return e;
}

// Returns the indices of embeddings whose values are all finite; an empty vector has no non-finite
// value and is kept (index 3). When none is finite, as in the second call, every index is
// returned; no input gives no index.
TEST(OfflineManagerSteps, TrainingSelectionKeepsFiniteEmbeddingsOrAll) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(OfflineDiarizerManager::selectTrainingEmbeddings(
                  {timed(0, 0), timed(0, 1, {1.0f, nan}), timed(1, 0), timed(1, 1, {})}),
              (Indices{0, 2, 3}));
    EXPECT_EQ(OfflineDiarizerManager::selectTrainingEmbeddings({timed(0, 0, {nan}), timed(0, 1, {inf})}),
              (Indices{0, 1}));
    EXPECT_TRUE(OfflineDiarizerManager::selectTrainingEmbeddings({}).empty());
}

// Worked case for speaker 0: weights 1, 0 and 0.5 on (1,0), (0,1) and (1,1) sum to (1.5, 0.5), and
// dividing by 1.5 gives (1, 1/3). Speaker 2, with weights 0, 1 and 0.5, gives (1/3, 1). With the
// correction's flag and centroids, those centroids are returned unchanged.
TEST(OfflineManagerSteps, CentroidsFollowTheSpeakersVBxKeptThenTheCorrectionThenTheClusters) {
    const Rows training = {{1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}};
    VBxOutput kept;
    kept.gamma = {{1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, {0.5, 0.3, 0.5}};
    kept.pi = {0.6, 0.00000005, 0.4};
    VBxOutput adjusted = kept;
    adjusted.wasAdjusted = true;
    adjusted.centroids = {{7.0, 7.0}, {8.0, 8.0}, {9.0, 9.0}};
    VBxOutput adjustedWithoutCentroids = kept;
    adjustedWithoutCentroids.wasAdjusted = true;
    adjustedWithoutCentroids.pi = {0.0, 0.0, 0.0};
    VBxOutput unweighted = kept;
    unweighted.gamma = {{0.0, 0.0, 0.0}};

    // Each case lists a name, the training rows, the VBx output, the cluster per row and the
    // expected centroids. With the flag but no speaker kept, the clusters decide: cluster 0 is
    // (0,1), cluster 2 is the mean of (1,0) and (1,1), and the memberless cluster 1 yields no row.
    // A zero-weight gamma gives zero rows rather than dividing by zero.
    const std::vector<std::tuple<std::string, Rows, VBxOutput, Indices, Rows>> cases = {
        {"no training embeddings", {}, kept, {}, {}},
        // Speaker 1 (pi 5e-8) is left out; position 0 is speaker 0, position 1 speaker 2.
        {"gamma-weighted means", training, kept, {0, 1, 0}, {{1.0, 1.0 / 3.0}, {1.0 / 3.0, 1.0}}},
        {"the correction's centroids", training, adjusted, {0, 1, 0}, adjusted.centroids},
        {"no speaker kept: means per cluster",
         training,
         adjustedWithoutCentroids,
         {2, 0, 2},
         {{0.0, 1.0}, {1.0, 0.5}}},
        {"no weight: zeros", training, unweighted, {0, 1, 0}, {{0.0, 0.0}, {0.0, 0.0}}},
        {"no VBx output", training, VBxOutput{}, {1, 1, 0}, {{1.0, 1.0}, {0.5, 0.5}}},
    };
    for (const auto& [name, rows, vbx, clusters, expected] : cases) {
        const Rows centroids = OfflineDiarizerManager::computeCentroids(rows, vbx, clusters);
        ASSERT_EQ(centroids.size(), expected.size()) << name;
        for (std::size_t k = 0; k < expected.size(); ++k)
            for (std::size_t i = 0; i < expected[k].size(); ++i)
                EXPECT_NEAR(centroids[k][i], expected[k][i], 1e-12) << name << " " << k << "," << i;
    }
    // Two cluster ids for three training rows give no centroids. The fallback is the mean of all
    // rows, (2/3, 2/3), and gives nothing for no rows.
    EXPECT_TRUE(OfflineDiarizerManager::computeCentroidsFromClusters(training, {0, 1}).empty());
    EXPECT_EQ(OfflineDiarizerManager::computeFallbackCentroids(training), (Rows{{2.0 / 3.0, 2.0 / 3.0}}));
    EXPECT_TRUE(OfflineDiarizerManager::computeFallbackCentroids({}).empty());
}

// Scores are cosine similarities, and ties go to the lower index. (0.1, 0.9) lies nearer (1, 0) by
// distance but points along (0, 5), so it gets 1. A not-a-number score never beats another, so 0
// stays. A centroid of another length scores 0, which beats the -1 of the opposite centroid. A
// zero feature scores 0 everywhere and takes the first.
TEST(OfflineManagerSteps, AssignmentPicksTheFirstMostSimilarCentroid) {
    const std::vector<std::tuple<std::string, Rows, Rows, Indices>> cases = {
        {"no features", {}, {{1.0, 0.0}}, {}},
        {"no centroids", {{1.0, 0.0}, {0.0, 1.0}}, {}, {0, 0}},
        {"by cosine, not distance", {{10.0, 1.0}, {0.1, 0.9}}, {{1.0, 0.0}, {0.0, 5.0}}, {0, 1}},
        {"identical centroids", {{1.0, 0.0}, {0.0, 1.0}}, {{1.0, 1.0}, {1.0, 1.0}}, {0, 0}},
        {"not-a-number never wins", {{kNaN, 1.0}, {0.0, 1.0}}, {{1.0, 0.0}, {0.0, 1.0}}, {0, 1}},
        {"other lengths score 0", {{-1.0, 0.0}}, {{1.0, 0.0}, {1.0, 0.0, 0.0}}, {1}},
        {"a zero feature ties at 0", {{0.0, 0.0}}, {{1.0, 0.0}, {0.0, 1.0}}, {0}},
    };
    for (const auto& [name, features, centroids, expected] : cases)
        EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings(features, centroids), expected) << name;
}

// The table is chunks × speaker slots, with -2 wherever no valid assignment lands. Skipped here
// are cluster 2 (not below the count of 2), chunks 2 and -1 (outside 0..1) and slot 3 (outside
// 0..2). Slot (0,2) is written twice, by 0 and then by 1, and the later write stays.
TEST(OfflineManagerSteps, ChunkTableHoldsValidAssignmentsOnly) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 3;
    const std::vector<TimedEmbedding> embeddings = {timed(0, 0), timed(0, 2),  timed(1, 1), timed(2, 0),
                                                    timed(1, 3), timed(-1, 0), timed(1, 0), timed(0, 2)};
    const Indices assignments = {1, 0, 2, 0, 0, 0, 1, 1}; // 2 equals the cluster count
    EXPECT_EQ(OfflineDiarizerManager::buildChunkAssignments(segmentation, embeddings, assignments, 2),
              (std::vector<Indices>{{1, -2, 1}, {1, -2, -2}}));
    // Only as many embeddings as assignments count.
    EXPECT_EQ(OfflineDiarizerManager::buildChunkAssignments(segmentation, embeddings, {0}, 2),
              (std::vector<Indices>{{0, -2, -2}, {-2, -2, -2}}));
}

// Speaker ids are "S" plus the cluster plus one, so cluster 0 is S1. The full entry shows the
// fields copied from timed(0, 1): chunk 0, slot 1, times 0.25 to 1.75, the embedding and the PLDA
// features.
TEST(OfflineManagerSteps, ChunkEmbeddingsNameTheSpeakerOrAreEmptyOnAMismatch) {
    const std::vector<TimedEmbedding> embeddings = {timed(0, 0), timed(0, 1), timed(1, 0)};
    const AppLogger logger("OfflineDiarizer");
    const auto chunks = OfflineDiarizerManager::buildPublicChunkEmbeddings(embeddings, {0, 1, 0}, logger);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].speakerId, "S1");
    EXPECT_EQ(chunks[1].speakerId, "S2");
    EXPECT_EQ(chunks[2].speakerId, "S1");
    EXPECT_EQ(chunks[1], (ChunkEmbedding{"S2", 0, 1, 0.25, 1.75, {1.0f, 0.0f}, {0.5, -0.25, 0.1}}));

    // With three embeddings and two assignments, no entry is built at all, and a single warning
    // gives both counts.
    ondrel::test::LogCapture log;
    EXPECT_TRUE(OfflineDiarizerManager::buildPublicChunkEmbeddings(embeddings, {0, 1}, logger).empty());
    EXPECT_EQ(log.lines(Level::warning),
              std::vector<std::string>{"buildPublicChunkEmbeddings: timedEmbeddings.count (3) != "
                                       "assignments.count (2); chunkEmbeddings will be empty"});
}

// With two assignments for three embeddings, the third object is still written, with cluster -1.
// Each object has exactly the nine keys checked below.
TEST(OfflineManagerSteps, ExportWritesEveryEmbeddingAndFailsWithoutTouchingTheTarget) {
    foundation::ScopedTemporaryDirectory dir;
    const fs::path file = dir.path() / "embeddings.json";
    const std::vector<TimedEmbedding> embeddings = {timed(0, 0, {0.1f, -3.5f}), timed(0, 1), timed(1, 2)};
    const OfflineDiarizerManager manager;
    {
        ondrel::test::LogCapture log;
        manager.exportEmbeddings(embeddings, {1, 0}, file.string());
        EXPECT_TRUE(log.contains(Level::info, "Exported 3 embeddings to " + file.string()));
    }
    const foundation::Json json = foundation::Json::parse(readText(file));
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 3u);
    const Indices clusters = {1, 0, -1};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& object = json[i];
        EXPECT_EQ(object.size(), 9u);
        EXPECT_EQ(object.at("chunkIndex").get<std::int64_t>(), embeddings[i].chunkIndex);
        EXPECT_EQ(object.at("speakerIndex").get<std::int64_t>(), embeddings[i].speakerIndex);
        EXPECT_EQ(object.at("startFrame").get<std::int64_t>(), 3);
        EXPECT_EQ(object.at("endFrame").get<std::int64_t>(), 9);
        EXPECT_EQ(object.at("startTime").get<double>(), embeddings[i].startTime);
        EXPECT_EQ(object.at("endTime").get<double>(), embeddings[i].endTime);
        EXPECT_EQ(object.at("embedding256").get<std::vector<float>>(), embeddings[i].embedding256);
        EXPECT_EQ(object.at("rho128").get<std::vector<double>>(), embeddings[i].rho128);
        EXPECT_EQ(object.at("cluster").get<std::int64_t>(), clusters[i]);
    }

    // A not-a-number value is an encoding error; the earlier file stays whole and nothing else is left.
    const std::string before = readText(file);
    // A copy with one PLDA value set to not-a-number.
    auto broken = embeddings;
    broken[2].rho128[1] = kNaN;
    EXPECT_THROW(manager.exportEmbeddings(broken, {1, 0, 0}, file.string()), foundation::Json::type_error);
    EXPECT_EQ(readText(file), before);
    // Exactly one entry in the folder: the export file, with nothing left over from the failed
    // attempt.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A missing parent folder is not created; the filesystem error reaches the caller.
    EXPECT_THROW(manager.exportEmbeddings(embeddings, {}, (dir.path() / "missing" / "e.json").string()),
                 fs::filesystem_error);
}

} // namespace
} // namespace solvane
