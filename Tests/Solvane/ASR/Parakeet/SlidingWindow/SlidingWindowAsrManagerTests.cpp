// The sliding-window manager over a scripted inner recognizer: the windows a stream is cut into, overlap
// removal and stream frames, confirmation and promotion, what finish() returns or throws, the update stream,
// concurrent intake, reset during a window, and the start checks.
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Support/LogCapture.hpp"
#include "Support/ScriptedWindowRecognizer.hpp"

#include "Solvane/Shared/CancellationError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

namespace ondrel::test {
namespace {

using solvane::AppLogger;
using solvane::AsrManager;
using solvane::AudioSource;
using solvane::SlidingWindowAsrConfig;
using solvane::SlidingWindowAsrError;
using solvane::SlidingWindowAsrManager;
using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 16000;

// Tokens at window frames 5, 10, 15, ... with one confidence (past the first frames, where a window hears
// only the end of a word that began before it).
ScriptedWindowAnswer words(std::vector<int> ids, float confidence = 0.9f) {
    ScriptedWindowAnswer answer;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        answer.frames.push_back(static_cast<int>(5 * i + 5));
        answer.confidences.push_back(confidence);
    }
    answer.tokens = std::move(ids);
    return answer;
}

struct Harness {
    std::shared_ptr<ScriptedWindowScript> script = std::make_shared<ScriptedWindowScript>();
    std::shared_ptr<SlidingWindowAsrManager> manager;

    explicit Harness(SlidingWindowAsrConfig config = {}) {
        manager = SlidingWindowAsrManager::make(config, scriptedWindowFactory(script));
        manager->loadModels(scriptedWindowModels());
    }
    // Each pass answers the next entry (none past the end).
    void answerInTurn(std::vector<ScriptedWindowAnswer> answers) {
        script->answer = [answers](int index, const ScriptedWindowPass&, std::stop_token) {
            return index < static_cast<int>(answers.size()) ? answers[static_cast<std::size_t>(index)]
                                                            : ScriptedWindowAnswer{};
        };
    }
    void waitForPasses(std::size_t count) const {
        for (int i = 0; i < 2000 && script->passes().size() < count; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(script->passes().size(), count);
    }
};

TEST(SlidingWindowAsrManager, CutsTheStreamIntoWindowsAndFlushesTheRest) {
    struct Window {
        std::int64_t start, samples, originalLength;
        bool last;
    };
    struct Row {
        double seconds;
        bool firstWindowHasTokens;
        std::vector<Window> windows;
    };
    // Only the stream's first accepted window is padded to whole frames (176,000 -> 176,640).
    const Row rows[] = {
        {12, true, {{0, 176000, 176640, false}, {144000, 48000, 48000, true}}},
        {12, false, {{0, 176000, 176640, false}, {144000, 48000, 48640, true}}},
        // Exactly chunk + right context: one window while streaming, then the flush of [9 s, 13 s).
        {13, true, {{0, 208000, 208640, false}, {144000, 64000, 64000, true}}},
        {30,
         true,
         {{0, 208000, 208640, false}, {144000, 240000, 240000, false}, {320000, 160000, 160000, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.seconds << " s, tokens " << row.firstWindowHasTokens);
        Harness h;
        h.answerInTurn({row.firstWindowHasTokens ? words({1}) : ScriptedWindowAnswer{}, words({2})});
        h.manager->startStreaming(AudioSource::microphone);
        streamSamples(*h.manager, rampSamples(static_cast<std::int64_t>(row.seconds * kSecond)));
        h.manager->finish();
        const auto passes = h.script->passes();
        ASSERT_EQ(passes.size(), row.windows.size());
        for (std::size_t i = 0; i < passes.size(); ++i) {
            EXPECT_EQ(passes[i].paddedLength, 240000) << i;
            EXPECT_EQ(passes[i].windowStart, row.windows[i].start) << i;
            EXPECT_EQ(passes[i].realSamples, row.windows[i].samples) << i;
            EXPECT_EQ(passes[i].originalLength, row.windows[i].originalLength) << i;
            EXPECT_EQ(passes[i].isLastChunk, row.windows[i].last) << i;
        }
    }
}

TEST(SlidingWindowAsrManager, GlobalFrameOffsetIsTheWindowStartsWholeFrames) {
    const std::vector<int> frames{0, 7, 30};
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(frames, 0), frames);
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(frames, 1279), frames);
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(frames, 144000),
              (std::vector<int>{112, 119, 142}));
    EXPECT_TRUE(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 144000).empty());
}

// Overlap removal goes by time: a window drops the tokens an earlier window gave text for (timed within a
// frame of them: the window at 9 s lies half a frame off the first one's grid) and keeps everything timed
// later, even tokens that repeat the ones before (speech that repeats itself).
TEST(SlidingWindowAsrManager, OverlapRemovalDropsWhatEarlierWindowsReadAndKeepsRepeatsHeardLater) {
    Harness h;
    // The first window reads w1..w4 at 8.0, 8.8, 9.6 and 10.4 s; the second, from 9 s, reads w3 and w4 again
    // at 9.64 and 10.44 s, then w5, w3, w4 at 11.4, 12.2 and 13.0 s.
    h.answerInTurn({{{1, 2, 3, 4}, {100, 110, 120, 130}, {0.9f, 0.9f, 0.9f, 0.9f}},
                    {{3, 4, 5, 3, 4}, {8, 18, 30, 40, 50}, {0.2f, 0.3f, 0.95f, 0.95f, 0.95f}}});
    auto updates = h.manager->transcriptionUpdates();
    h.manager->startStreaming(AudioSource::microphone);
    streamSamples(*h.manager, rampSamples(24 * kSecond));
    ASSERT_TRUE(nextUpdate(updates));
    const auto update = nextUpdate(updates);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->tokenIds, (std::vector<std::int64_t>{5, 3, 4}));
    EXPECT_EQ(update->text, "w5 w3 w4");
    EXPECT_FLOAT_EQ(update->confidence, 0.95f);
    ASSERT_EQ(update->tokenTimings.size(), 3u);
    // Window frame 30 of the window at 9 s is stream frame 142.
    EXPECT_DOUBLE_EQ(update->tokenTimings[0].startTime, (142 - AsrManager::emissionDelayFrames()) * 0.08);
    EXPECT_EQ(h.manager->finish(), "w1 w2 w3 w4 w5 w3 w4");
}

TEST(SlidingWindowAsrManager, ConfirmsOnConfidenceAndReceivedAudio) {
    struct Row {
        float confidence;
        double seconds; // all of it flushed as one window, so that much has been received
        double threshold;
        bool confirmed;
        std::string reasonLine;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {0.9f, 10, 0.85, true, "CONFIRMED (0.9, 10.0s context): promoted to confirmed; new volatile 'w1'"},
        {0.75f, 10, 0.75, true, ""}, // equal to the threshold
        {0.74f, 10, 0.75, false, "VOLATILE (0.74): low confidence - updated volatile 'w1'"},
        {0.99f, 5, 0.85, false, "VOLATILE (0.99): insufficient context (5.0s) - updated volatile 'w1'"},
        {0.99f, 10, nan, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.confidence << " " << row.seconds << " s " << row.threshold);
        SlidingWindowAsrConfig config;
        config.confirmationThreshold = row.threshold;
        Harness h(config);
        h.answerInTurn({words({1}, row.confidence)});
        LogCapture logs;
        auto updates = h.manager->transcriptionUpdates();
        h.manager->startStreaming(AudioSource::microphone);
        streamSamples(*h.manager, rampSamples(static_cast<std::int64_t>(row.seconds * kSecond)));
        h.manager->finish();
        const auto update = updates.tryNext();
        ASSERT_TRUE(update);
        EXPECT_EQ(update->isConfirmed, row.confirmed);
        if (!row.reasonLine.empty()) {
            EXPECT_TRUE(logs.contains(AppLogger::Level::debug, row.reasonLine));
        }
    }
}

TEST(SlidingWindowAsrManager, ConfirmationPromotesThePreviousWindowsText) {
    struct Row {
        double seconds;
        std::vector<float> confidences; // per window
        std::string confirmed, volatileText;
    };
    const Row rows[] = {
        {10.5, {0.9f}, "", "w1"}, // a confirmed first window has nothing to promote
        {30, {0.9f, 0.9f, 0.9f}, "w1 w2", "w3"},
        // The previous reading is promoted whether or not it was confirmed; w1 was replaced by w2
        // unconfirmed.
        {30, {0.9f, 0.5f, 0.9f}, "w2", "w3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.confirmed);
        Harness h;
        std::vector<ScriptedWindowAnswer> answers;
        for (std::size_t i = 0; i < row.confidences.size(); ++i)
            answers.push_back(words({static_cast<int>(i) + 1}, row.confidences[i]));
        h.answerInTurn(answers);
        h.manager->startStreaming(AudioSource::microphone);
        streamSamples(*h.manager, rampSamples(static_cast<std::int64_t>(row.seconds * kSecond)));
        // Without vocabulary boosting the transcript is every token decoded at once.
        const std::string text = h.manager->finish();
        EXPECT_EQ(h.manager->confirmedTranscript(), row.confirmed);
        EXPECT_EQ(h.manager->volatileTranscript(), row.volatileText);
        if (row.seconds == 30) {
            EXPECT_EQ(text, "w1 w2 w3");
        }
    }
}

TEST(SlidingWindowAsrManager, FinishReportsWindowFailures) {
    {
        // Never started: nothing to say.
        EXPECT_EQ(SlidingWindowAsrManager::make()->finish(), "");
    }
    {
        Harness h;
        h.script->answer = [](int, const ScriptedWindowPass&, std::stop_token) -> ScriptedWindowAnswer {
            throw std::runtime_error("encoder fell over");
        };
        LogCapture logs;
        h.manager->startStreaming(AudioSource::microphone);
        streamSamples(*h.manager, rampSamples(24 * kSecond));
        try {
            h.manager->finish();
            ADD_FAILURE() << "finish() returned after every window failed";
        } catch (const SlidingWindowAsrError& e) {
            EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
            EXPECT_STREQ(e.what(), "Model processing failed: encoder fell over");
        }
        EXPECT_TRUE(
            logs.contains(AppLogger::Level::error,
                          "All 3 window(s) failed to process; throwing last error instead of returning "
                          "an empty transcript"));
    }
    {
        // A failed window is not retried, resets the decoder state and keeps the tokens before it.
        Harness h;
        h.script->answer = [](int index, const ScriptedWindowPass&, std::stop_token) {
            if (index == 1) throw std::runtime_error("joint fell over");
            return words({index + 1});
        };
        LogCapture logs;
        h.manager->startStreaming(AudioSource::microphone);
        streamSamples(*h.manager, rampSamples(30 * kSecond));
        EXPECT_EQ(h.manager->finish(), "w1 w3");
        const auto passes = h.script->passes();
        ASSERT_EQ(passes.size(), 3u);
        EXPECT_EQ(passes[0].decoderState, passes[1].decoderState);
        EXPECT_NE(passes[1].decoderState, passes[2].decoderState);
        EXPECT_TRUE(
            logs.contains(AppLogger::Level::error,
                          "Model processing error (window failure #1): Model processing failed: joint "
                          "fell over"));
        EXPECT_TRUE(logs.contains(AppLogger::Level::info,
                                  "Recovering from model processing error - resetting decoder state"));
        EXPECT_TRUE(logs.contains(AppLogger::Level::warning,
                                  "1 window(s) failed during streaming; transcript may be missing segments"));
    }
    {
        // A pass abandoned by cancel() is no failure.
        Harness h;
        h.script->answer = [](int, const ScriptedWindowPass&, std::stop_token stop) -> ScriptedWindowAnswer {
            while (!stop.stop_requested())
                std::this_thread::sleep_for(1ms);
            throw solvane::CancellationError();
        };
        LogCapture logs;
        h.manager->startStreaming(AudioSource::microphone);
        streamSamples(*h.manager, rampSamples(13 * kSecond));
        h.waitForPasses(1);
        h.manager->cancel();
        EXPECT_EQ(h.manager->finish(), "");
        EXPECT_FALSE(logs.contains("Model processing error"));
        EXPECT_EQ(h.script->passes().size(), 1u);
    }
}

TEST(SlidingWindowAsrManager, UpdateStreamsReachOnlyTheirCurrentConsumer) {
    Harness h;
    h.answerInTurn({words({1}), words({2}), words({3})});
    auto first = h.manager->transcriptionUpdates();
    h.manager->startStreaming(AudioSource::microphone);
    streamSamples(*h.manager, rampSamples(13 * kSecond));
    const auto one = nextUpdate(first);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->text, "w1");
    EXPECT_TRUE(one->isConfirmed);

    // A new stream finishes the one it replaces, so that consumer stops waiting ...
    auto second = h.manager->transcriptionUpdates();
    EXPECT_FALSE(nextUpdate(first, 2s));
    // ... and that consumer letting go does not cut off the current one.
    first.stop();
    std::vector<float> more = rampSamples(24 * kSecond);
    more.erase(more.begin(), more.begin() + 13 * kSecond);
    streamSamples(*h.manager, more);
    const auto two = nextUpdate(second);
    ASSERT_TRUE(two); // a late consumer sees only the windows after it subscribed
    EXPECT_EQ(two->text, "w2");

    // cancel() ends the stream.
    h.manager->cancel();
    EXPECT_FALSE(nextUpdate(second, 2s));
    EXPECT_TRUE(second.isFinished());
}

TEST(SlidingWindowAsrManager, ReleasingTheManagerFinishesItsUpdateStream) {
    Harness h;
    auto updates = h.manager->transcriptionUpdates();
    h.manager->startStreaming(AudioSource::system);
    streamSamples(*h.manager, rampSamples(2 * kSecond));
    h.manager.reset();
    EXPECT_FALSE(nextUpdate(updates, 2s));
    EXPECT_TRUE(updates.isFinished());
}

TEST(SlidingWindowAsrManager, AudioBeforeStartAndFromFourThreadsIsAllRecognized) {
    {
        Harness h;
        h.answerInTurn({words({1}), words({2})});
        streamSamples(*h.manager, rampSamples(13 * kSecond));
        h.manager->startStreaming(AudioSource::microphone);
        EXPECT_EQ(h.manager->finish(), "w1 w2");
        EXPECT_EQ(h.script->passes().size(), 2u);
    }
    {
        // 4 x 10 s arrive interleaved: windows [0, 13), [9, 24), [20, 35) and the flush [31, 40).
        Harness h;
        h.manager->startStreaming(AudioSource::microphone);
        const std::vector<float> ones(10 * kSecond, 1.0f);
        std::vector<std::jthread> producers;
        for (int i = 0; i < 4; ++i)
            producers.emplace_back([&] { streamSamples(*h.manager, ones); });
        producers.clear();
        h.manager->finish();
        const auto passes = h.script->passes();
        ASSERT_EQ(passes.size(), 4u);
        EXPECT_EQ(passes[3].realSamples, 9 * kSecond);
        EXPECT_TRUE(passes[3].isLastChunk);
    }
}

TEST(SlidingWindowAsrManager, ResetDuringAWindowLeavesAFreshUtterance) {
    Harness h;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    h.script->answer = [released](int index, const ScriptedWindowPass&, std::stop_token) {
        if (index == 0) released.wait();
        return words({index + 1});
    };
    h.manager->startStreaming(AudioSource::microphone);
    streamSamples(*h.manager, rampSamples(13 * kSecond));
    h.waitForPasses(1);
    std::jthread resetter([&] { h.manager->reset(); });
    std::this_thread::sleep_for(20ms); // lets the reset reach the lock; the outcome does not depend on it
    release.set_value();
    resetter.join();
    EXPECT_EQ(h.manager->volatileTranscript(), "");
    EXPECT_EQ(h.manager->confirmedTranscript(), "");

    streamSamples(*h.manager, rampSamples(5 * kSecond));
    EXPECT_EQ(h.manager->finish(), "w2");
    const auto passes = h.script->passes();
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_NE(passes[1].decoderState, passes[0].decoderState);
    EXPECT_EQ(passes[1].windowStart, 0);        // the new utterance starts the stream over
    EXPECT_EQ(passes[1].originalLength, 80640); // a first window again: 80,000 samples padded to whole frames
}

TEST(SlidingWindowAsrManager, StartChecksConfigurationModelsAndARunningStream) {
    {
        Harness h(SlidingWindowAsrConfig::custom(12.0, 0.85));
        try {
            h.manager->startStreaming(AudioSource::microphone);
            ADD_FAILURE() << "a 16 s window started";
        } catch (const SlidingWindowAsrError& e) {
            EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
            EXPECT_STREQ(e.what(),
                         "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds "
                         "= 16.0s (256000 samples) exceeds the model's maximum input of 15.0s (240000 "
                         "samples at 16 kHz)");
        }
    }
    EXPECT_THROW(SlidingWindowAsrManager::make()->startStreaming(AudioSource::microphone), solvane::ASRError);

    Harness h;
    h.answerInTurn({words({1})});
    h.manager->startStreaming(AudioSource::system);
    try {
        h.manager->startStreaming(AudioSource::microphone);
        ADD_FAILURE() << "a second stream started";
    } catch (const SlidingWindowAsrError& e) {
        EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::streamAlreadyExists);
        EXPECT_STREQ(e.what(), "A stream already exists for source: system");
    }
    EXPECT_EQ(h.manager->source(), AudioSource::system);
    streamSamples(*h.manager, rampSamples(3 * kSecond));
    EXPECT_EQ(h.manager->finish(), "w1"); // the running stream went on

    // After clean-up the models are gone until loaded again.
    h.manager->cleanup();
    EXPECT_EQ(h.script->cleanups(), 1);
    EXPECT_THROW(h.manager->startStreaming(AudioSource::system), solvane::ASRError);
}

} // namespace
} // namespace ondrel::test
