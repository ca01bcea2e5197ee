// The recognizer's result operations: frame alignment, text from token ids, token timings with the emission
// delay from the environment, the confidence (with a mean that is not a number), and the removal of tokens
// a window repeats from the one before.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include "Support/LogCapture.hpp"

#include "Platform/Foundation/Environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace solvane {
namespace {

using foundation::environment::ScopedOverride;

TEST(AsrManagerResult, FrameAlignedAudio) {
    struct Row {
        std::size_t samples;
        bool allow;
        std::int64_t length;
    } rows[] = {{1, true, 1280}, {1280, true, 1280}, {4800, true, 5120}, {239'360, true, 239'360},
                {239'361, true, 239'361}, {1, false, 1}};
    for (const Row& row : rows) {
        const std::vector<float> samples(row.samples, 0.5f);
        const auto aligned = AsrManager::frameAlignedAudio(samples, row.allow);
        EXPECT_EQ(aligned.frameAlignedLength, row.length) << row.samples;
        ASSERT_EQ(aligned.samples.size(), static_cast<std::size_t>(row.length));
        EXPECT_EQ(aligned.samples[row.samples - 1], 0.5f);
        if (row.length > static_cast<std::int64_t>(row.samples)) {
            EXPECT_EQ(aligned.samples.back(), 0.0f);
        }
    }
}

TEST(AsrManagerResult, TextFromTokenIds) {
    const AsrVocabulary vocabulary{{1, "\u2581Hel"}, {2, "lo"}, {3, "\u2581world"}, {4, "\t"}, {5, "\n"}};
    struct Row {
        std::vector<int> ids;
        std::string text;
    } rows[] = {
        {{}, ""},
        {{1, 2, 3}, "Hello world"},
        {{1, 99, 2}, "Hello"},        // an id without a piece vanishes
        {{4, 1, 2, 4}, "Hello"},      // tabs are trimmed
        {{1, 2, 5}, "Hello\n"},       // line breaks are not
        {{99}, ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AsrManager::convertTokensToText(vocabulary, row.ids), row.text);
}

TEST(AsrManagerResult, TokenTimingsFollowTheEmissionDelay) {
    const AsrVocabulary vocabulary{{1, "\u2581a"}, {2, "b"}};
    const auto timings = [&](std::vector<int> ids, std::vector<int> frames, std::vector<int> durations) {
        std::vector<float> confidences(ids.size(), 0.5f);
        return AsrManager::createTokenTimings(vocabulary, ids, frames, confidences, durations);
    };
    {
        ScopedOverride delay("TDT_EMISSION_DELAY_FRAMES", std::nullopt);
        // One token at frame 0 without durations: the delay of 1 frame is raised to frame 0.
        const auto one = timings({1}, {0}, {});
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].token, " a");
        EXPECT_DOUBLE_EQ(one[0].startTime, 0.0);
        EXPECT_DOUBLE_EQ(one[0].endTime, 0.08);
        // Sorted by frame; an unknown id is named; without durations a token ends where the next begins.
        const auto sorted = timings({1, 7}, {5, 3}, {});
        ASSERT_EQ(sorted.size(), 2u);
        EXPECT_EQ(sorted[0].token, "token_7");
        EXPECT_DOUBLE_EQ(sorted[0].startTime, 2 * 0.08);
        EXPECT_DOUBLE_EQ(sorted[0].endTime, 4 * 0.08);
        EXPECT_DOUBLE_EQ(sorted[1].endTime, 4 * 0.08 + 0.08);
        // A known duration of 3 frames.
        const auto known = timings({2}, {10}, {3});
        EXPECT_DOUBLE_EQ(known[0].endTime, 9 * 0.08 + 3 * 0.08);
        // Lists of other lengths give nothing.
        EXPECT_TRUE(AsrManager::createTokenTimings(vocabulary, {1, 2}, {1}, {0.5f, 0.5f}, {}).empty());
        EXPECT_TRUE(AsrManager::createTokenTimings(vocabulary, {1}, {1}, {}, {}).empty());
    }
    const std::pair<std::optional<std::string>, int> delays[] = {
        {"0", 0},  {"+2", 2}, {"-3", -3}, {"2x", 1}, {" 2", 1}, {"", 1}, {"+", 1},
        {"99999999999", 1}, {std::nullopt, 1}};
    for (const auto& [value, frames] : delays) {
        ScopedOverride delay("TDT_EMISSION_DELAY_FRAMES", value);
        EXPECT_EQ(AsrManager::emissionDelayFrames(), frames) << value.value_or("(unset)");
        const auto shifted = timings({1}, {10}, {});
        EXPECT_DOUBLE_EQ(shifted[0].startTime, std::max(10 - frames, 0) * 0.08) << value.value_or("(unset)");
    }
}

TEST(AsrManagerResult, ConfidenceIsTheClampedMean) {
    const AppLogger logger("ASR");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(AsrManager::calculateConfidence(logger, 2, false, {0.02f, 0.04f}), 0.1f);
    EXPECT_EQ(AsrManager::calculateConfidence(logger, 2, false, {1.5f, 1.5f}), 1.0f);
    EXPECT_EQ(AsrManager::calculateConfidence(logger, 2, false, {0.5f, 0.75f}), 0.625f);
    EXPECT_EQ(AsrManager::calculateConfidence(logger, 2, true, {0.9f, 0.9f}), 0.1f);
    // Undefined confidences are not full confidence.
    EXPECT_EQ(AsrManager::calculateConfidence(logger, 2, false, {nan, 0.9f}), 0.1f);
    ondrel::test::LogCapture log;
    EXPECT_EQ(AsrManager::calculateConfidence(logger, 2, false, {}), 0.5f);
    EXPECT_EQ(AsrManager::calculateConfidence(logger, 2, false, {0.9f}), 0.5f);
    EXPECT_TRUE(log.contains("Expected token confidences but got none - this should not happen"));
}

TEST(AsrManagerResult, RemovesTheRepeatedStartOfAWindow) {
    const auto manager = AsrManager::make();
    struct Row {
        std::vector<int> previous, current, deduped;
        int removed;
    } rows[] = {
        {{1, 2, 3}, {2, 3, 4}, {4}, 2},
        {{9, 7883}, {7883, 5}, {5}, 1},
        {{9, 5}, {5, 6}, {5, 6}, 0},           // one ordinary token is no repeat
        {{}, {1, 2}, {1, 2}, 0},
        {{1, 2, 3, 4}, {8, 9, 3, 4, 5}, {5}, 4}, // bounded search: a match after two other tokens
        {{1, 2}, {1, 2, 3}, {3}, 2},
    };
    for (const Row& row : rows) {
        const auto result = manager->removeDuplicateTokenSequence(row.previous, row.current, 12);
        EXPECT_EQ(result.deduped, row.deduped);
        EXPECT_EQ(result.removedCount, row.removed);
    }
}

} // namespace
} // namespace solvane
