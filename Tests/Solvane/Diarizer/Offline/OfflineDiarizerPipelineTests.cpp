// Whole offline runs through the runtime with the tone model set: the tone conversation diarized from a file,
// from samples and from a sample source, the speaker-count request, silence, and failing stages (models that
// do not fit their stage) with both stage threads ended before the run returns.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Diarizer/Core/DiarizationDER.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Solvane/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Support/LogCapture.hpp"
#include "Support/OfflineDiarizerToneModels.hpp"
#include "Support/ToneConversation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace solvane {
namespace {

using Level = AppLogger::Level;

// Converts result segments to DER segments (speaker, start, end) so they can be scored against the
// tone conversation's reference.
std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& result) {
    std::vector<DERSpeakerSegment> segments;
    for (const auto& s : result.segments)
        segments.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return segments;
}

// Distinct speaker ids in a result, used to check how many speakers were found.
std::set<std::string> speakers(const DiarizationResult& result) {
    std::set<std::string> ids;
    for (const auto& s : result.segments)
        ids.insert(s.speakerId);
    return ids;
}

// Seconds during which two reference speakers talk at once, as a share of all reference speech.
double overlappedShare(const std::vector<DERSpeakerSegment>& reference) {
    // Each pair of segments adds its overlap: with [0, 2] and [1, 3], speech is 4 s and overlap 1
    // s, a share of 0.25. Three segments covering the same moment count that moment once per pair.
    double overlap = 0.0;
    double speech = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        speech += reference[i].end - reference[i].start;
        for (std::size_t j = i + 1; j < reference.size(); ++j)
            overlap += std::max(0.0, std::min(reference[i].end, reference[j].end) -
                                         std::max(reference[i].start, reference[j].start));
    }
    return overlap / speech;
}

// Models and the conversation WAV are written once per suite and only read; each test gets its own
// scratch folder.
class OfflinePipeline : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new foundation::ScopedTemporaryDirectory();
        folder = ondrel::test::writeOfflineDiarizerToneModels(dir->path());
        conversation = new ondrel::test::ToneConversation(ondrel::test::makeToneConversation(40.0, 2));
        ondrel::test::writeToneConversation(dir->path(), *conversation);
    }
    static void TearDownTestSuite() {
        delete conversation;
        delete dir;
    }

    // The tone set, with a model of another stage in place of one (a model that cannot do the stage's job).
    static OfflineDiarizerModels models(const std::string& segmentation = "Segmentation.mlmodelc",
                                        const std::string& embedding = "Embedding.mlmodelc") {
        // The set is assembled directly from model files, with a fixed compilation time of 0.25 s
        // that the timings report back. The arguments let a test put a model of another stage into
        // the segmentation or embedding slot.
        const auto load = [](const std::string& name) { return coreml::MLModel::load(folder / name); };
        return {load(segmentation),
                load("FBank.mlmodelc"),
                load(embedding),
                load("PldaRho.mlmodelc"),
                OfflineDiarizerModels::loadPLDAPsi(folder),
                0.25};
    }

    // initialize hands the manager a ready set, so process never goes through preparation or a
    // loader.
    static OfflineDiarizerManager manager(OfflineDiarizerConfig config = {},
                                          OfflineDiarizerModels set = models()) {
        OfflineDiarizerManager m(std::move(config));
        m.initialize(std::move(set));
        return m;
    }

    static fs::path wav() { return dir->path() / "conversation.wav"; }

    static inline foundation::ScopedTemporaryDirectory* dir = nullptr;
    static inline fs::path folder;
    static inline ondrel::test::ToneConversation* conversation = nullptr;
    // Per-test folder, set as TMPDIR where a test needs to count or check what a run leaves
    // behind.
    foundation::ScopedTemporaryDirectory scratch;
};

TEST_F(OfflinePipeline, DiarizesTheConversationFromAFile) {
    // The run's temporary files go to scratch, so the final count there shows what remains.
    const foundation::environment::ScopedOverride tmp("TMPDIR", scratch.path().string());
    OfflineDiarizerConfig config;
    config.postProcessing.exclusiveSegments = false;
    config.exposeChunkEmbeddings = true;
    config.exportSection.embeddingsPath = (scratch.path() / "embeddings.json").string();
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const DiarizationResult result =
        manager(config).process(wav(), [&](std::int64_t done, std::int64_t estimate) {
            progress.emplace_back(done, estimate); // the segmentation thread is the only caller
        });

    EXPECT_EQ(speakers(result), (std::set<std::string>{"S1", "S2", "S3"}));
    // DER against the tone reference must stay under 5%; the failure message splits the error into
    // its three parts.
    const DERResult der = DiarizationDER::compute(conversation->segments, hypothesis(result), 0.01);
    EXPECT_LT(der.der, 0.05) << "confusion " << der.confusion << " miss " << der.miss << " false alarm "
                             << der.falseAlarm;
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 3u);
    for (const auto& [id, embedding] : *result.speakerDatabase)
        EXPECT_EQ(embedding.size(), 256u) << id;

    ASSERT_TRUE(result.timings);
    // The compilation time is the 0.25 given to the model set, passed through unchanged.
    EXPECT_EQ(result.timings->modelCompilationSeconds, 0.25);
    EXPECT_GT(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_GT(result.timings->segmentationSeconds, 0.0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds, 0.0);
    EXPECT_GE(result.timings->postProcessingSeconds, 0.0);

    // Progress: windows in order against the estimate of ceil(640,000 / 32,000) = 20.
    ASSERT_FALSE(progress.empty());
    // Every report carries the same estimate of 20, and done counts up from 1 with no gap or
    // repeat.
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], std::make_pair(static_cast<std::int64_t>(i + 1), std::int64_t{20}));

    // One chunk embedding and one exported object per embedding, with the same speakers.
    ASSERT_TRUE(result.chunkEmbeddings);
    const foundation::Json exported = foundation::json::parseFile(scratch.path() / "embeddings.json");
    ASSERT_EQ(exported.size(), result.chunkEmbeddings->size());
    for (std::size_t i = 0; i < exported.size(); ++i) {
        const auto& chunk = (*result.chunkEmbeddings)[i];
        // Exported cluster c is speaker S(c+1), so cluster 0 appears as S1.
        EXPECT_EQ("S" + std::to_string(exported[i].at("cluster").get<int>() + 1), chunk.speakerId);
        EXPECT_EQ(exported[i].at("embedding256").get<std::vector<float>>(), chunk.embedding256);
        // The PLDA features come back from the clustering to both.
        ASSERT_EQ(chunk.rho128.size(), 128u);
        EXPECT_EQ(exported[i].at("rho128").get<std::vector<double>>(), chunk.rho128);
    }
    // Only the export is left in the temporary folder: the converted audio is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
}

TEST_F(OfflinePipeline, ExclusiveSegmentsNeverOverlapAndLoseAtMostTheOverlappedSpeech) {
    OfflineDiarizerConfig overlapping;
    overlapping.postProcessing.exclusiveSegments = false;
    const DiarizationResult open = manager(overlapping).process(conversation->samples);
    // The default configuration gives exclusive segments and no chunk embeddings.
    const DiarizationResult exclusive = manager().process(conversation->samples);

    EXPECT_FALSE(exclusive.chunkEmbeddings);
    // Segments come in order, each ending no later than the next one begins.
    for (std::size_t i = 1; i < exclusive.segments.size(); ++i)
        EXPECT_LE(exclusive.segments[i - 1].endTimeSeconds, exclusive.segments[i].startTimeSeconds) << i;
    const double openDer = DiarizationDER::compute(conversation->segments, hypothesis(open), 0.01).der;
    const double exclusiveDer =
        DiarizationDER::compute(conversation->segments, hypothesis(exclusive), 0.01).der;
    // Making segments exclusive may cost at most the speech where two reference speakers overlap,
    // plus 0.005 of slack.
    EXPECT_LE(exclusiveDer, openDer + overlappedShare(conversation->segments) + 0.005);
}

TEST_F(OfflinePipeline, SamplesAndASampleSourceGiveTheSameSegments) {
    auto m = manager();
    const DiarizationResult fromSamples = m.process(conversation->samples);
    // The second argument is reported back as the audio loading time. The same manager serves both
    // runs, and every segment field must match exactly.
    const DiarizationResult fromSource = m.process(ArrayAudioSampleSource(conversation->samples), 1.5);
    ASSERT_EQ(fromSamples.segments.size(), fromSource.segments.size());
    for (std::size_t i = 0; i < fromSamples.segments.size(); ++i) {
        const auto& a = fromSamples.segments[i];
        const auto& b = fromSource.segments[i];
        EXPECT_EQ(std::tie(a.speakerId, a.startTimeSeconds, a.endTimeSeconds, a.qualityScore, a.embedding),
                  std::tie(b.speakerId, b.startTimeSeconds, b.endTimeSeconds, b.qualityScore, b.embedding))
            << i;
    }
    EXPECT_EQ(fromSource.timings->audioLoadingSeconds, 1.5);
}

TEST_F(OfflinePipeline, AnExactSpeakerCountIsMet) {
    // A request for exactly two speakers yields exactly S1 and S2, on a conversation where the
    // unconstrained run finds three.
    const DiarizationResult result =
        manager(OfflineDiarizerConfig{}.withSpeakers(std::int64_t{2})).process(conversation->samples);
    EXPECT_EQ(speakers(result), (std::set<std::string>{"S1", "S2"}));
}

TEST_F(OfflinePipeline, SilenceHasNoSpeechAfterBothStagesReport) {
    ondrel::test::LogCapture log;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    try {
        // 50,000 silent samples take two windows, so progress reports (1, 2) and (2, 2) before the
        // run fails.
        manager().process(std::vector<float>(50000, 0.0f), [&](std::int64_t done, std::int64_t estimate) {
            progress.emplace_back(done, estimate);
        });
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {2, 2}}));
    const auto debug = log.lines(Level::debug);
    // Returns an iterator to the first debug line with the prefix; comparing two such iterators
    // compares their order in the log.
    const auto at = [&](const std::string& prefix) {
        return std::find_if(debug.begin(), debug.end(),
                            [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(at("Segmentation completed in "), debug.end());
    ASSERT_NE(at("Embedding extraction produced 0 vectors in "), debug.end());
    EXPECT_LT(at("Segmentation completed in "), at("Embedding extraction produced 0 vectors in "));
    // Clustering never starts when no embedding was produced.
    EXPECT_EQ(at("Clustering will use "), debug.end());
}

// A stage that fails ends the run with its own error, once both threads have ended; the file form removes its
// temporary audio either way.
TEST_F(OfflinePipeline, AFailingStageEndsTheRunWithItsErrorAndNoThreadLeft) {
    const foundation::environment::ScopedOverride tmp("TMPDIR", scratch.path().string());
    // `returned` is set as soon as each process call has come back. A progress call seen after
    // that would come from a stage thread still running, and lateCalls counts it.
    std::atomic<bool> returned = false;
    std::atomic<int> lateCalls = 0;
    const auto progress = [&](std::int64_t, std::int64_t) { lateCalls += returned.load() ? 1 : 0; };

    // The embedding stage cannot use a PLDA model as its embedding model; segmentation still runs to its end.
    {
        ondrel::test::LogCapture log;
        try {
            // The PLDA model in the embedding slot makes the embedding stage fail with
            // modelNotLoaded. The segmentation timings line shows that the segmentation thread
            // finished before the run returned.
            manager({}, models("Segmentation.mlmodelc", "PldaRho.mlmodelc")).process(wav(), progress);
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::modelNotLoaded) << e.what();
        }
        returned = true;
        const auto debug = log.lines(Level::debug);
        EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& l) {
            return l.starts_with("Segmentation timings: ");
        })) << "segmentation did not end";
    }

    // A filter-bank model cannot segment: the run throws what segmentation throws.
    std::string expected;
    // The expected message is taken from segmentation run on its own with the filter-bank model,
    // so the run must pass on exactly that error.
    try {
        OfflineSegmentationProcessor().process(
            ArrayAudioSampleSource(conversation->samples),
            CoreMLOfflineModel(coreml::MLModel::load(folder / "FBank.mlmodelc")), OfflineDiarizerConfig{});
    } catch (const std::exception& e) {
        expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    returned = false;
    try {
        manager({}, models("FBank.mlmodelc")).process(wav(), progress);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), expected);
    }
    returned = true;

    // A short wait gives any leftover stage thread time to call progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lateCalls, 0);
    // Both failing file runs removed their converted audio, leaving scratch empty.
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST_F(OfflinePipeline, AnExportIntoAMissingFolderFailsTheRun) {
    OfflineDiarizerConfig config;
    config.exportSection.embeddingsPath = (scratch.path() / "missing" / "embeddings.json").string();
    // The export's filesystem error fails the whole run rather than being logged.
    EXPECT_THROW(manager(config).process(conversation->samples), fs::filesystem_error);
}

TEST_F(OfflinePipeline, AnInvalidConfigurationFailsBeforeAnyWork) {
    OfflineDiarizerConfig config;
    // A batch size of 0 is rejected with invalidBatchSize, and models() stays empty, so validation
    // comes before preparation.
    config.embedding.batchSize = 0;
    OfflineDiarizerManager m(config); // no models: preparation would be the first work
    try {
        m.process(conversation->samples);
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::invalidBatchSize);
    }
    EXPECT_FALSE(m.models());
}

} // namespace
} // namespace solvane
