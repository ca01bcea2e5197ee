// The long-audio driver with scripted workers: which windows it decodes and how (offsets, context, last
// chunk, warm-up), the progress it reports, the worker pool (one chunk per worker, results by chunk index)
// and its failures. The script places a word every four global frames, so the merged result must be every
// word of the frames the chunks decode, once.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include "Support/ScriptedChunkWorker.hpp"

#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Solvane/Shared/CancellationError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <thread>

namespace ondrel::test {
namespace {

using solvane::ASRConfig;
using solvane::AsrModelVersion;
using solvane::ChunkProcessor;

constexpr int kFirstId = 1000;

std::shared_ptr<ScriptedChunkScript> wordEveryFourFrames(int frames) {
    auto script = std::make_shared<ScriptedChunkScript>();
    for (int g = 0; g < frames; g += 4)
        script->tokens[g] = {kFirstId + g / 4, 0.9f, 2};
    return script;
}

solvane::AsrVocabulary words(int frames) {
    solvane::AsrVocabulary vocabulary;
    for (int g = 0; g < frames; g += 4)
        vocabulary[kFirstId + g / 4] = "\u2581w" + std::to_string(g / 4);
    return vocabulary;
}

ASRConfig config(int concurrency, bool melContext) {
    ASRConfig c;
    c.parallelChunkConcurrency = concurrency;
    c.melChunkContext = melContext;
    return c;
}

// Silence, or with `numbered` a signal that is never 0: sample i holds i % 4093 + 1.
ChunkProcessor processorOver(std::int64_t samples, bool numbered = false) {
    std::vector<float> signal(static_cast<std::size_t>(samples), 0.0f);
    if (numbered)
        for (std::size_t i = 0; i < signal.size(); ++i)
            signal[i] = static_cast<float>(i % 4093 + 1);
    return ChunkProcessor{std::make_shared<solvane::ArrayAudioSampleSource>(std::move(signal)), samples,
                          solvane::AppLogger("ChunkProcessor"), 2.0, 1280, 0};
}

struct Outcome {
    solvane::ASRResult result;
    std::vector<double> progress;
};

Outcome run(const ChunkProcessor& processor, ScriptedChunkHost& host) {
    const foundation::environment::ScopedOverride noDelay("TDT_EMISSION_DELAY_FRAMES", "0");
    Outcome r;
    r.result = processor.process(host, std::chrono::steady_clock::now(),
                                 [&](double p) { r.progress.push_back(p); }, std::nullopt);
    return r;
}

std::vector<int> expectedFrames(int lastFrame) {
    std::vector<int> frames;
    for (int g = 0; g <= lastFrame; g += 4)
        frames.push_back(g);
    return frames;
}

std::vector<int> resultFrames(const solvane::ASRResult& result) {
    std::vector<int> frames;
    for (const auto& timing : *result.tokenTimings)
        frames.push_back(static_cast<int>(std::lround(timing.startTime / 0.08))); // no emission delay
    return frames;
}

std::vector<ScriptedWindowCall> sortedCalls(ScriptedChunkScript& script) {
    std::vector<ScriptedWindowCall> calls = script.calls;
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
        return a.options.globalFrameOffset < b.options.globalFrameOffset;
    });
    return calls;
}

// 500,000 samples on v2, without and with mel context: the chunk windows, what they hold (the samples from the
// first one read, context included, then zeros: also in the last, shorter chunk of a worker whose window held a
// longer one before), progress after every chunk but the last, and the merged words.
TEST(ChunkProcessing, PlansDecodesAndMergesLongInput) {
    struct Window {
        int offset, context, actualFrames, originalLength;
        bool last;
    };
    struct Row {
        bool melContext;
        std::vector<Window> windows;
        std::vector<double> progress;
        int lastWordFrame;
    } rows[] = {
        {false,
         {{0, 0, 187, 239'360, false}, {162, 0, 187, 239'360, false}, {324, 0, 67, 85'280, true}},
         {239'360.0 / 500'000, 446'720.0 / 500'000},
         388},
        // With context the window starts a frame early, and its decoding skips that frame.
        {true,
         {{0, 0, 186, 238'080, false}, {160, 1, 186, 239'360, false}, {321, 1, 69, 89'120, true}},
         {238'080.0 / 500'000, 444'160.0 / 500'000},
         388},
    };
    for (const Row& row : rows) {
        for (const int workers : {1, 4}) {
            SCOPED_TRACE(std::string(row.melContext ? "context" : "no context") + ", workers " +
                         std::to_string(workers));
            auto script = wordEveryFourFrames(400);
            ScriptedChunkHost host(script, config(workers, row.melContext), AsrModelVersion::v2, words(400));
            const Outcome r = run(processorOver(500'000, true), host);
            EXPECT_EQ(r.progress, row.progress);
            const auto calls = sortedCalls(*script);
            ASSERT_EQ(calls.size(), row.windows.size());
            for (std::size_t i = 0; i < calls.size(); ++i) {
                const Window& w = row.windows[i];
                const auto& o = calls[i].options;
                EXPECT_EQ(calls[i].windowSamples, 240'000u);
                std::vector<float> expected(240'000, 0.0f);
                for (int k = 0; k < w.originalLength; ++k)
                    expected[static_cast<std::size_t>(k)] = static_cast<float>((w.offset * 1280 + k) % 4093 + 1);
                EXPECT_TRUE(calls[i].window == expected) << i;
                EXPECT_EQ(o.globalFrameOffset, w.offset) << i;
                EXPECT_EQ(o.contextFrameAdjustment, w.context) << i;
                EXPECT_EQ(o.actualAudioFrames, w.actualFrames) << i;
                EXPECT_EQ(o.originalLength, w.originalLength) << i;
                EXPECT_EQ(o.isLastChunk, w.last) << i;
                EXPECT_EQ(o.emitTokensAfterGlobalFrame, std::nullopt);
                EXPECT_EQ(calls[i].stateShape, (std::vector<std::int64_t>{2, 1, 640}));
            }
            EXPECT_EQ(resultFrames(r.result), expectedFrames(row.lastWordFrame));
            EXPECT_EQ(r.result.text.substr(0, 9), "w0 w1 w2 ");
            EXPECT_DOUBLE_EQ(r.result.duration, 500'000.0 / 16'000.0);
            EXPECT_NEAR(r.result.confidence, 0.9f, 1e-5f);
            EXPECT_LE(script->maxActive.load(), workers);
            EXPECT_EQ(host.made.size(), static_cast<std::size_t>(workers - 1));
        }
    }
}

TEST(ChunkProcessing, EmptyAndSingleChunkInput) {
    {
        auto script = wordEveryFourFrames(400);
        ScriptedChunkHost host(script, config(4, true), AsrModelVersion::v3, words(400));
        const Outcome r = run(processorOver(0), host);
        EXPECT_TRUE(script->calls.empty());
        EXPECT_TRUE(r.progress.empty());
        EXPECT_EQ(r.result.text, "");
        EXPECT_EQ(r.result.confidence, 0.1f);
        EXPECT_EQ(r.result.duration, 0.0);
        EXPECT_EQ(r.result.tokenTimings, std::vector<solvane::TokenTiming>{});
    }
    {
        // One chunk: decoded as the last one, no progress, its tokens sorted by frame.
        auto script = wordEveryFourFrames(400);
        script->onCall = [](int, const ScriptedWindowCall&, solvane::TdtHypothesis& h, std::stop_token) {
            std::reverse(h.ySequence.begin(), h.ySequence.end());
            std::reverse(h.timestamps.begin(), h.timestamps.end());
        };
        ScriptedChunkHost host(script, config(4, true), AsrModelVersion::v2, words(400));
        const Outcome r = run(processorOver(100'000), host);
        ASSERT_EQ(script->calls.size(), 1u);
        EXPECT_TRUE(script->calls[0].options.isLastChunk);
        EXPECT_TRUE(r.progress.empty());
        EXPECT_EQ(resultFrames(r.result), expectedFrames(76));
    }
}

// Concurrency 1, 0 and -1, and a recognizer without models: the manager alone decodes every chunk, one after
// another; without models the plan is regular and the state has two layers.
TEST(ChunkProcessing, SingleWorkerPools) {
    struct Row {
        int concurrency;
        std::optional<AsrModelVersion> version;
    } rows[] = {{1, AsrModelVersion::v3}, {0, AsrModelVersion::v3}, {-1, AsrModelVersion::tdtCtc110m},
                {4, std::nullopt}};
    for (const Row& row : rows) {
        auto script = wordEveryFourFrames(800);
        ScriptedChunkHost host(script, config(row.concurrency, true), row.version, words(800));
        const Outcome r = run(processorOver(900'000), host);
        EXPECT_TRUE(host.made.empty());
        EXPECT_EQ(script->maxActive.load(), 1);
        ASSERT_EQ(script->calls.size(), 5u);
        for (const auto& call : script->calls) {
            EXPECT_EQ(call.worker, 0);
            EXPECT_EQ(call.stateShape[0], row.version == AsrModelVersion::tdtCtc110m ? 1 : 2);
        }
        // Regular starts every 206,080 samples.
        EXPECT_EQ(sortedCalls(*script)[4].options.globalFrameOffset, (4 * 206'080 - 1280) / 1280);
        EXPECT_EQ(resultFrames(r.result).size(), expectedFrames(700).size());
    }
}

// Blocks until `needed` calls have arrived (at most ten seconds); false when the time ran out first.
bool meet(std::atomic<int>& arrived, int needed) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ++arrived;
    while (arrived.load() < needed && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    return arrived.load() >= needed;
}

// The workers that decode at once share the caller's threads (the first ones take the remainder, each at least
// one); a lone worker, or the manager of a recognizer without a bundle, has them all. Two chunks on four
// workers: two decode at once. Each worker's first window is held until all have begun one, so that none has
// run out of chunks yet (and handed its threads on) when they are counted.
TEST(ChunkProcessing, WorkersShareTheCallersThreads) {
    struct Row {
        int threads, concurrency;
        std::int64_t samples;
        std::optional<AsrModelVersion> version;
        std::vector<int> perWorker; // threads per prediction of worker 0, 1, ...
    } rows[] = {
        {1, 2, 900'000, AsrModelVersion::v3, {1, 1}},
        {3, 2, 900'000, AsrModelVersion::v3, {2, 1}},
        {5, 4, 900'000, AsrModelVersion::v3, {2, 1, 1, 1}},
        {4, 4, 300'000, AsrModelVersion::v3, {2, 2, 2, 2}},
        {3, 1, 900'000, AsrModelVersion::v3, {3}},
        {3, 4, 900'000, std::nullopt, {3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.threads) + " threads, " + std::to_string(row.concurrency) + " workers, " +
                     std::to_string(row.samples) + " samples");
        const coreml::ThreadCountScope scope(row.threads);
        const int atOnce = row.samples < 500'000 ? 2 : static_cast<int>(row.perWorker.size());
        auto script = wordEveryFourFrames(800);
        std::mutex mutex;
        std::vector<std::pair<int, int>> seen; // worker, threads
        std::atomic<int> arrived{0};
        script->onCall = [&](int call, const ScriptedWindowCall& window, solvane::TdtHypothesis&, std::stop_token) {
            if (call >= atOnce) return;
            const int threads = coreml::parallelThreads();
            EXPECT_TRUE(meet(arrived, atOnce));
            const std::lock_guard lock(mutex);
            seen.emplace_back(window.worker, threads);
        };
        ScriptedChunkHost host(script, config(row.concurrency, true), row.version, words(800));
        run(processorOver(row.samples), host);
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(atOnce));
        for (const auto& [worker, threads] : seen) {
            ASSERT_LT(worker, static_cast<int>(row.perWorker.size()));
            EXPECT_EQ(threads, row.perWorker[static_cast<std::size_t>(worker)]) << "worker " << worker;
        }
        EXPECT_EQ(coreml::parallelThreads(), row.threads); // the caller's own count is left as it was
    }
}

// Five chunks: the worker that takes the last one gets the threads of every worker that runs out of chunks
// meanwhile, up to all the caller's threads; with fewer threads than workers nothing is handed on.
TEST(ChunkProcessing, WorkersOutOfChunksHandTheirThreadsToTheLastChunk) {
    struct Row {
        int threads, concurrency, lastChunkEndsWith;
    } rows[] = {{4, 4, 4}, {8, 4, 8}, {3, 2, 3}, {2, 4, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.threads) + " threads, " + std::to_string(row.concurrency) + " workers");
        const coreml::ThreadCountScope scope(row.threads);
        auto script = wordEveryFourFrames(800);
        std::atomic<int> lastThreads{0};
        script->onCall = [&](int, const ScriptedWindowCall& window, solvane::TdtHypothesis&, std::stop_token) {
            if (!window.options.isLastChunk) return;
            // Where nothing is to be handed on, a while for a count above one to show.
            const int target = std::max(row.lastChunkEndsWith, 2);
            const auto until = std::chrono::steady_clock::now() + (row.lastChunkEndsWith > 1
                                                                        ? std::chrono::milliseconds(10'000)
                                                                        : std::chrono::milliseconds(200));
            int threads = coreml::parallelThreads();
            while (threads < target && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
                threads = coreml::parallelThreads();
            }
            lastThreads = threads;
        };
        ScriptedChunkHost host(script, config(row.concurrency, true), AsrModelVersion::v3, words(800));
        const Outcome r = run(processorOver(900'000), host);
        EXPECT_EQ(script->calls.size(), 5u);
        EXPECT_EQ(lastThreads.load(), row.lastChunkEndsWith);
        EXPECT_EQ(resultFrames(r.result), expectedFrames(700));
        EXPECT_EQ(coreml::parallelThreads(), row.threads);
    }
}

// v3 without context plans silence-aligned starts; on silence they move earlier, so the plan can end before
// the input: further chunks follow a stride apart, without warm-up.
TEST(ChunkProcessing, ChunksFollowAPlanThatEndsEarly) {
    const std::int64_t total = 600'000;
    const ChunkProcessor processor = processorOver(total);
    const auto layout = processor.chunkLayout(false, AsrModelVersion::v3);
    const auto plan = processor.silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, false);
    ASSERT_LT(plan.back().start + layout.chunkSamples, total);
    auto script = wordEveryFourFrames(600);
    ScriptedChunkHost host(script, config(2, false), AsrModelVersion::v3, words(600));
    run(processor, host);
    std::vector<std::int64_t> expected;
    for (const auto& decision : plan)
        expected.push_back(decision.start);
    while (expected.back() + layout.chunkSamples < total)
        expected.push_back(expected.back() + layout.strideSamples);
    std::vector<std::int64_t> starts;
    for (const auto& call : sortedCalls(*script))
        starts.push_back(static_cast<std::int64_t>(call.options.globalFrameOffset) * 1280);
    EXPECT_EQ(starts, expected);
}

// Chunk 0 finishes last; the merge still sees the chunks in time order.
TEST(ChunkProcessing, ChunksFinishingOutOfOrderMergeInTimeOrder) {
    auto script = wordEveryFourFrames(800);
    std::atomic<int> finishedOthers{0};
    script->onCall = [&](int, const ScriptedWindowCall& call, solvane::TdtHypothesis&, std::stop_token) {
        if (call.options.globalFrameOffset != 0) {
            ++finishedOthers;
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (finishedOthers.load() < 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ScriptedChunkHost host(script, config(4, true), AsrModelVersion::v2, words(800));
    const Outcome r = run(processorOver(900'000), host);
    EXPECT_EQ(finishedOthers.load(), 4);
    EXPECT_EQ(resultFrames(r.result), expectedFrames(700));
}

// A chunk whose lists disagree in length fails the call (once all three workers are decoding); chunks still
// decoding are stopped and joined first.
TEST(ChunkProcessing, MisalignedChunkCancelsTheOthers) {
    auto script = wordEveryFourFrames(800);
    std::atomic<int> stopped{0};
    script->onCall = [&](int, const ScriptedWindowCall& call, solvane::TdtHypothesis& h,
                         std::stop_token stop) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        if (call.options.globalFrameOffset == 160) {
            while (script->active.load() < 3 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            h.tokenConfidences.pop_back();
            return;
        }
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop.stop_requested()) {
            ++stopped;
            throw solvane::CancellationError();
        }
    };
    ScriptedChunkHost host(script, config(3, true), AsrModelVersion::v2, words(800));
    try {
        run(processorOver(900'000), host);
        ADD_FAILURE() << "no error";
    } catch (const solvane::ASRError& error) {
        EXPECT_EQ(error.message(), "Token, timestamp, and confidence arrays are misaligned");
    }
    EXPECT_EQ(script->active.load(), 0); // every chunk thread has ended
    EXPECT_EQ(stopped.load(), 2);        // chunks 0 and 2 were in flight
    EXPECT_EQ(script->calls.size(), 3u); // nothing was launched after the failure
}

// A stop of the caller ends the call with the cancellation error.
TEST(ChunkProcessing, StopRequestEndsTheCall) {
    auto script = wordEveryFourFrames(800);
    std::stop_source source;
    script->onCall = [&](int call, const ScriptedWindowCall&, solvane::TdtHypothesis&, std::stop_token) {
        if (call == 0) source.request_stop();
    };
    ScriptedChunkHost host(script, config(1, true), AsrModelVersion::v2, words(800));
    EXPECT_THROW(processorOver(900'000).process(host, std::chrono::steady_clock::now(), {}, std::nullopt,
                                                source.get_token()),
                 solvane::CancellationError);
    EXPECT_EQ(script->calls.size(), 1u);
}

} // namespace
} // namespace ondrel::test
