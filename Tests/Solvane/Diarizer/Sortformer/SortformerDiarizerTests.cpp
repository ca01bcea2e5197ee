/*
 * Tests the streaming Sortformer diarizer against the tone model: when chunks run as samples
 * arrive, whether piece sizes change the result, and how frames move from tentative to finalized.
 * It also covers how a geometry mismatch is logged, the batch entry point's progress,
 * finalization, debug output and enrolment handling, and that a failed or cancelled call rolls the
 * stream back. Audio is fed through process, addAudio and finalizeSession, while the fixture's
 * recording subclass captures each model step's features and can make one step throw. Results are
 * compared through finalized segments, timeline snapshots and the streaming state, and the shared
 * diarizer contract suite is instantiated for this diarizer too.
 */
#include "Solvane/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include "Solvane/Diarizer/Sortformer/SortformerDiarizerFixture.hpp"
#include "Support/DiarizerContract.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace solvane;
using namespace ondrel::test;

namespace {

// Mel frame 103 is the last of the first chunk's 104 frames, 48 core plus 56 right context, so
// this many samples is the earliest point at which a chunk can run.
constexpr std::size_t kFirstChunk = 16680; // the window of mel frame 103 complete
// 7680 = 48 * 160 samples, one chunk's core; each such step completes the next chunk's right
// context.
constexpr std::size_t kNextChunk = 7680;   // 48 mel frames

std::vector<float> voice(int speaker, double seconds) {
    return sortformerToneAudio({{speaker, seconds}});
}

// The contract suite uses this to build loaded and unloaded diarizers and 3 s of two voices, and
// to know which error a missing model raises.
struct SortformerFactory {
    using NotLoadedError = SortformerError;
    static std::shared_ptr<Diarizer> loaded() { return loadedSortformerDiarizer(); }
    static std::shared_ptr<Diarizer> unloaded() { return std::make_shared<SortformerDiarizer>(); }
    static std::vector<float> audio() { return sortformerToneAudio({{0, 1.5}, {1, 1.5}}); }
};

// Streams `audio` in pieces whose sizes come from `piece`, then finalizes.
template <class Piece> void stream(SortformerDiarizer& diarizer, std::span<const float> audio, Piece piece) {
    // Each piece is clamped to what remains, so the last piece may be shorter than piece() asked
    // for.
    for (std::size_t at = 0; at < audio.size();) {
        const std::size_t n = std::min(piece(), audio.size() - at);
        diarizer.process(audio.subspan(at, n), std::nullopt);
        at += n;
    }
    diarizer.finalizeSession();
}

std::vector<DiarizerSegment> finalizedSegments(const DiarizerTimeline& timeline) {
    std::vector<DiarizerSegment> out;
    for (const auto& [index, speaker] : timeline.speakers())
        for (const auto& segment : speaker->finalizedSegments())
            out.push_back(segment);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

namespace ondrel::test {
INSTANTIATE_TYPED_TEST_SUITE_P(Sortformer, DiarizerContract, SortformerFactory);
} // namespace ondrel::test

TEST(SortformerDiarizer, ChunksRunOnceTheirFramesAndRightContextHaveArrived) {
    const auto diarizer = loadedSortformerDiarizer();
    const auto audio = voice(0, 3.0);
    const std::span all(audio);
    // One sample short of the first chunk gives no update yet.
    EXPECT_FALSE(diarizer->process(all.first(kFirstChunk - 1), std::nullopt));
    const auto first = diarizer->process(all.subspan(kFirstChunk - 1, 1), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.startFrame, 0);
    // Each chunk finalizes its 6 core output frames (48 / 8) and reports its 7 right-context
    // frames (56 / 8) as tentative.
    EXPECT_EQ(first->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(first->chunkResult.tentativeFrameCount, 7);
    for (std::int64_t chunk = 1; chunk <= 3; ++chunk) {
        // Chunk n completes after kFirstChunk + (n - 1) * kNextChunk samples and starts 6 * n
        // output frames in.
        const std::size_t at = kFirstChunk + static_cast<std::size_t>(chunk - 1) * kNextChunk;
        EXPECT_FALSE(diarizer->process(all.subspan(at, kNextChunk - 1), std::nullopt)) << chunk;
        const auto update = diarizer->process(all.subspan(at + kNextChunk - 1, 1), std::nullopt);
        ASSERT_TRUE(update) << chunk;
        EXPECT_EQ(update->chunkResult.startFrame, 6 * chunk);
        EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
        EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
    }
    // Four chunks of 6 finalized frames make 24; tentative frames are not counted here.
    EXPECT_EQ(diarizer->numFramesProcessed(), 24);
    // 12.5 Hz is one output frame per 80 ms.
    EXPECT_NEAR(*diarizer->modelFrameHz(), 12.5, 1e-5);
}

TEST(SortformerDiarizer, PieceSizesChangeNothingAndStreamedFeaturesAreTheWholeRecordingsFeatures) {
    const auto audio = sortformerToneConversation();
    // A fixed seed keeps the random piece sizes the same on every run.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> sizes(1, 9000);

    const auto whole = loadedSortformerDiarizer();
    whole->processComplete(audio, std::nullopt, std::nullopt, true, {});
    const auto reference = whole->timeline()->takeSnapshot();
    // The batch path's chunks are cut from the loader's features of the whole recording.
    SortformerFeatureLoader loader(SortformerConfig::default_, audio);
    std::vector<std::vector<float>> loaderChunks;
    while (auto chunk = loader.next())
        loaderChunks.push_back(chunk->features);
    // The batch path must cut exactly the loader's chunks, so each streamed run can be matched
    // against it chunk by chunk.
    ASSERT_EQ(whole->chunks, loaderChunks);

    const std::pair<const char*, std::function<std::size_t()>> pieces[] = {
        {"20 ms", [] { return std::size_t{320}; }},
        {"random", [&] { return sizes(random); }},
        {"one piece", [&] { return audio.size(); }},
    };
    for (const auto& [name, piece] : pieces) {
        SCOPED_TRACE(name);
        const auto streamed = loadedSortformerDiarizer();
        stream(*streamed, audio, piece);
        EXPECT_EQ(streamed->chunks, loaderChunks);
        // Snapshots must match exactly, not just in their segments.
        EXPECT_TRUE(streamed->timeline()->takeSnapshot() == reference);
        EXPECT_EQ(streamed->numFramesProcessed(), whole->numFramesProcessed());
    }
}

TEST(SortformerDiarizer, TwoVoicesGiveTwoSlotsWithinOneFrameOfTheToneEdges) {
    struct Case {
        const char* name;
        int rate;
        std::optional<double> given;
    };
    // 960 samples is 60 ms at 16 kHz and 20 ms at 48 kHz; the 48 kHz run names its rate so the
    // diarizer resamples.
    for (const Case c : {Case{"16 kHz as it is", 16000, std::nullopt}, Case{"16 kHz named", 16000, 16000.0},
                         Case{"48 kHz resampled", 48000, 48000.0}}) {
        SCOPED_TRACE(c.name);
        const auto diarizer = loadedSortformerDiarizer();
        const auto audio = sortformerTwoVoices(c.rate);
        for (std::size_t at = 0; at < audio.size(); at += 960)
            diarizer->process(std::span(audio).subspan(at, std::min<std::size_t>(960, audio.size() - at)),
                              c.given);
        diarizer->finalizeSession();
        const auto segments = finalizedSegments(*diarizer->timeline());
        ASSERT_EQ(segments.size(), 3u);
        // Edges are in output frames at 12.5 per second: 6.25 is 0.5 s, 31.25 is 2.5 s, 56.25 is
        // 4.5 s, 62.5 is 5 s and 75 is 6 s. The returning first voice must land in its earlier
        // slot 0.
        const double edges[3][2] = {{6.25, 31.25}, {31.25, 56.25}, {62.5, 75.0}};
        const std::int64_t slots[3] = {0, 1, 0};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(segments[i].speakerIndex, slots[i]) << i;
            EXPECT_NEAR(static_cast<double>(segments[i].startFrame), edges[i][0], 1.0) << i;
            EXPECT_NEAR(static_cast<double>(segments[i].endFrame), edges[i][1], 1.0) << i;
        }
    }
}

TEST(SortformerDiarizer, FinalizingAfterAnAbsentStepPromotesTheTentativeFrames) {
    const auto diarizer = loadedSortformerDiarizer();
    const auto audio = voice(0, 1.5);
    ASSERT_TRUE(diarizer->process(std::span(audio).first(kFirstChunk), std::nullopt));
    // process() with no new audio has nothing to run and returns no update.
    ASSERT_FALSE(diarizer->process());
    const auto tentative = diarizer->timeline()->tentativePredictions();
    const auto update = diarizer->finalizeSession();
    ASSERT_TRUE(update);
    // The final update's predictions are exactly the 7 tentative frames, now finalized, making 6 +
    // 7 = 13 frames.
    EXPECT_EQ(update->chunkResult.finalizedPredictions, tentative);
    EXPECT_EQ(diarizer->numFramesProcessed(), 13);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 13);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    // A second finalize has nothing left to promote.
    EXPECT_FALSE(diarizer->finalizeSession());
}

TEST(SortformerDiarizer, AModelOfOtherGeometryIsReportedOncePerInitializeAndStillRuns) {
    const foundation::ScopedTemporaryDirectory dir{"sortformer-mismatch"};
    SortformerToneModelOptions options;
    // The metadata says fifo 41 while the default config has 40.
    options.metadataValues = {{"fifo_len", "41"}};
    const auto models = SortformerModels::load(SortformerConfig::default_,
                                               writeSortformerToneModel(dir.path() / "m.mlmodelc", options),
                                               coreml::MLComputeUnits::cpuOnly);
    SortformerDiarizer diarizer;
    LogCapture log;
    diarizer.initialize(models);
    diarizer.initialize(models);
    const std::string expected =
        "Sortformer config mismatch — diarizer config does not match the loaded model. This produces "
        "incorrect and much slower diarization. diarizer(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, "
        "spkcacheLen=188) vs model(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=41, spkcacheLen=188). "
        "Construct "
        "SortformerDiarizer with the SortformerConfig matching the model variant.";
    // Each initialize logs the mismatch again, so two identical lines appear.
    EXPECT_EQ(log.lines(AppLogger::Level::error), (std::vector<std::string>{expected, expected}));
    // Despite the mismatch the model still runs, and 1.5 s is enough for a chunk.
    EXPECT_TRUE(diarizer.process(voice(0, 1.5), std::nullopt));
}

TEST(SortformerDiarizer, WithoutModelsAudioIsBufferedAndEveryRunIsRefused) {
    SortformerDiarizer diarizer;
    // Adding audio needs no models; only running the model checks for them.
    EXPECT_NO_THROW(diarizer.addAudio(voice(0, 1.5), 16000.0));
    try {
        diarizer.process();
        FAIL();
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.kind(), SortformerError::Kind::notInitialized);
        EXPECT_STREQ(e.what(), "Sortformer diarizer not initialized. Call initialize() first.");
    }
}

TEST(SortformerDiarizer, ProcessCompleteReportsProgressPerChunk) {
    const auto diarizer = loadedSortformerDiarizer();
    std::vector<std::array<std::int64_t, 3>> calls;
    diarizer->processComplete(voice(2, 10.0), std::nullopt, std::nullopt, true,
                              [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                  calls.push_back({done, total, chunks});
                              });
    ASSERT_EQ(calls.size(), 19u);
    // done counts core samples, 7680 per chunk, so the last call reports 19 * 7680 = 145920 of the
    // 160000 total; the third value is the number of chunks so far.
    EXPECT_EQ(calls.front(), (std::array<std::int64_t, 3>{7680, 160000, 1}));
    EXPECT_EQ(calls.back(), (std::array<std::int64_t, 3>{145920, 160000, 19}));
}

TEST(SortformerDiarizer, ProcessCompleteFinalizesOnlyWhenAskedAndPrintsTheDebugLineOnlyInDebugMode) {
    const auto audio = voice(1, 3.0);
    for (const bool debug : {false, true}) {
        for (const bool finalize : {false, true}) {
            SortformerConfig config = SortformerConfig::default_;
            config.debugMode = debug;
            const auto diarizer = loadedSortformerDiarizer(config);
            diarizer->process(audio, std::nullopt); // the batch run replaces this session
            testing::internal::CaptureStdout();
            const auto timeline = diarizer->processComplete(audio, std::nullopt, std::nullopt, finalize, {});
            const std::string out = testing::internal::GetCapturedStdout();
            // The returned pointer is the diarizer's own timeline.
            EXPECT_EQ(timeline, diarizer->timeline());
            // 3 s: 299 mel frames make 5 chunks, 30 final frames and 7 from the last right context.
            EXPECT_EQ(diarizer->numFramesProcessed(), 37);
            // Unfinalized, the last chunk's 7 right-context frames stay tentative.
            EXPECT_EQ(timeline->numTentativeFrames(), finalize ? 0 : 7);
            EXPECT_EQ(timeline->numFinalizedFrames(), finalize ? 37 : 30);
            EXPECT_EQ(out,
                      debug ? "[DEBUG] Phase 2 complete: diarizerChunks=5, totalProbs=148, totalFrames=37\n"
                            : "");
        }
    }
}

TEST(SortformerDiarizer, ProcessCompleteKeepsEnrolledSpeakersOnlyOnAnUntouchedSession) {
    const auto audio = voice(1, 3.0);
    const auto fresh = loadedSortformerDiarizer();
    fresh->processComplete(audio, std::nullopt, std::nullopt, true, {});

    const auto enrolled = loadedSortformerDiarizer();
    // Enrolment names slot 0 and feeds its frames into the streaming memory, which is why fifo
    // plus cache end up longer than in the fresh run.
    ASSERT_TRUE(enrolled->enrollSpeaker(voice(0, 3.0), std::nullopt, "Ada", false));
    enrolled->processComplete(audio, std::nullopt, std::nullopt, true, {});
    ASSERT_EQ(enrolled->timeline()->speakers().count(0), 1u);
    EXPECT_EQ(enrolled->timeline()->speakers().at(0)->name(), "Ada");
    EXPECT_GT(enrolled->state().fifoLength + enrolled->state().spkcacheLength,
              fresh->state().fifoLength + fresh->state().spkcacheLength);

    // Streaming after the enrolment touches the session: the batch run starts afresh.
    enrolled->process(voice(3, 1.5), std::nullopt);
    enrolled->processComplete(audio, std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(enrolled->timeline()->speakers().count(0), 0u);
    // The batch run must leave the same memory, frame count and timeline as a never-enrolled
    // diarizer.
    expectSameStream(*enrolled, *fresh);
}

// A failing call leaves the stream as before it, and a retry continues as if the failure never happened.
TEST(SortformerDiarizer, AFailedOrCancelledCallLeavesTheStreamAsItWas) {
    const auto audio = sortformerToneConversation();
    const std::span all(audio);
    const std::size_t head = kFirstChunk + kNextChunk; // two chunks
    const std::size_t body = 3 * kNextChunk;           // three more

    const auto before = loadedSortformerDiarizer();
    before->process(all.first(head), std::nullopt);

    enum class Call { processSamples, addThenProcess, finalize, cancelled };
    for (const Call call : {Call::processSamples, Call::addThenProcess, Call::finalize, Call::cancelled}) {
        SCOPED_TRACE(static_cast<int>(call));
        const auto diarizer = loadedSortformerDiarizer();
        diarizer->process(all.first(head), std::nullopt);
        std::stop_source stop;
        if (call == Call::cancelled)
            stop.request_stop();
        else
            diarizer->failAtStep = diarizer->steps + 1; // the second step of the call fails
        const auto run = [&] {
            switch (call) {
            case Call::processSamples:
                return diarizer->process(all.subspan(head, body), std::nullopt, stop.get_token());
            case Call::addThenProcess:
                diarizer->addAudio(all.subspan(head, body));
                return diarizer->process(stop.get_token());
            case Call::finalize:
                diarizer->addAudio(all.subspan(head));
                return diarizer->finalizeSession(stop.get_token());
            case Call::cancelled:
                return diarizer->process(all.subspan(head, body), std::nullopt, stop.get_token());
            }
            return std::optional<DiarizerTimelineUpdate>();
        };
        if (call == Call::cancelled)
            EXPECT_THROW(run(), CancellationError);
        else
            EXPECT_THROW(run(), SortformerError);
        // Every change made inside the failed call, including the first step's, must be gone.
        expectSameStream(*diarizer, *before);

        // The retry, with the audio a failed process(samples) call did not keep.
        if (call == Call::processSamples || call == Call::cancelled)
            diarizer->process(all.subspan(head, body), std::nullopt);
        else if (call == Call::addThenProcess)
            diarizer->process();
        else
            diarizer->finalizeSession();
        const auto uninterrupted = loadedSortformerDiarizer();
        // For finalize the uninterrupted run streams the whole recording and finalizes; otherwise
        // it streams head plus body only.
        if (call == Call::finalize) {
            uninterrupted->process(all, std::nullopt);
            uninterrupted->finalizeSession();
        } else {
            uninterrupted->process(all.first(head + body), std::nullopt);
        }
        expectSameStream(*diarizer, *uninterrupted);
    }
}
