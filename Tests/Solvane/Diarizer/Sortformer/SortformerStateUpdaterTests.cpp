#include "Solvane/Diarizer/Sortformer/SortformerError.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace solvane;

namespace {

constexpr std::int64_t D = 512;
constexpr std::int64_t S = 4;
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float qnan = std::numeric_limits<float>::quiet_NaN();

// `rows` embedding rows, row r holding the value firstTag + r in every element, so a row can be traced
// to the frame it came from.
std::vector<float> taggedRows(std::int64_t rows, float firstTag) {
    std::vector<float> out(static_cast<std::size_t>(rows * D));
    for (std::int64_t r = 0; r < rows; ++r)
        std::fill_n(out.begin() + r * D, D, firstTag + static_cast<float>(r));
    return out;
}

float rowTag(const std::vector<float>& rows, std::int64_t r) {
    return rows[static_cast<std::size_t>(r * D)];
}

std::vector<float> slice(const std::vector<float>& v, std::int64_t from, std::int64_t to) {
    return {v.begin() + from, v.begin() + to};
}

// Probabilities in [0.3, 1) for speaker 0 so that no frame is silence, [0, 1) for the others.
std::vector<float> randomPreds(std::int64_t frames, std::mt19937& rng, float silentShare = 0.0f) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(frames * S));
    for (std::int64_t f = 0; f < frames; ++f) {
        const bool silent = u(rng) < silentShare;
        for (std::int64_t s = 0; s < S; ++s) {
            float p = u(rng);
            if (s == 0 && !silent) p = 0.3f + 0.7f * p;
            out[static_cast<std::size_t>(f * S + s)] = silent ? 0.01f * p : p;
        }
    }
    return out;
}

void expectConsistent(const SortformerStreamingState& st, const SortformerConfig& c) {
    EXPECT_LE(st.fifoLength, c.fifoLen);
    EXPECT_LE(st.spkcacheLength, c.spkcacheLen);
    EXPECT_EQ(st.fifo.size(), static_cast<std::size_t>(st.fifoLength * D));
    EXPECT_EQ(st.spkcache.size(), static_cast<std::size_t>(st.spkcacheLength * D));
    if (st.fifoPreds) {
        EXPECT_EQ(st.fifoPreds->size(), static_cast<std::size_t>(st.fifoLength * S));
    }
    if (st.spkcachePreds) {
        EXPECT_EQ(st.spkcachePreds->size(), static_cast<std::size_t>(st.spkcacheLength * S));
    }
    EXPECT_EQ(st.meanSilenceEmbedding.size(), static_cast<std::size_t>(D));
}

// The small geometry of the selection tests: 16 cache slots, a FIFO of 4, one silence slot per speaker.
SortformerConfig smallConfig() {
    return SortformerConfig(std::nullopt, ModelNames::Sortformer::ModelPrecision::fp16, 2, 0, 0, 4, 16, 2,
                            0.2f, 1, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

} // namespace

TEST(SortformerStateUpdater, FirstChunkFillsTheFifo) {
    const auto config = SortformerConfig::default_;
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    std::mt19937 rng(1);
    const auto preds = randomPreds(13, rng);
    const auto result = updater.streamingUpdate(state, taggedRows(13, 0), preds, 0, 7);
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(result.numSpeakers, 4);
    EXPECT_EQ(result.confirmed, slice(preds, 0, 24));
    EXPECT_EQ(result.tentative, slice(preds, 24, 52));
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.fifo, taggedRows(6, 0));
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_FALSE(state.spkcachePreds.has_value());
}

TEST(SortformerStateUpdater, FifoOverflowMovesAWholeUpdatePeriod) {
    const auto config = SortformerConfig::default_;
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    state.fifo = taggedRows(36, 100);
    state.fifoLength = 36;
    state.fifoPreds = std::vector<float>(36 * S, 0.0f); // stale: the step's predictions replace them
    std::mt19937 rng(2);
    const auto preds = randomPreds(36 + 14, rng);
    updater.streamingUpdate(state, taggedRows(14, 200), preds, 1, 7);

    EXPECT_EQ(state.spkcacheLength, 31);
    EXPECT_EQ(state.fifoLength, 11);
    EXPECT_EQ(rowTag(state.spkcache, 0), 100.0f);
    EXPECT_EQ(rowTag(state.spkcache, 30), 130.0f);
    EXPECT_EQ(rowTag(state.fifo, 0), 131.0f);
    EXPECT_EQ(rowTag(state.fifo, 5), 201.0f); // the core starts after one left-context row
    EXPECT_EQ(rowTag(state.fifo, 10), 206.0f);
    // The FIFO keeps the refreshed probabilities of its remaining rows, then the chunk's confirmed ones.
    auto expected = slice(preds, 31 * S, 36 * S);
    const auto confirmed = slice(preds, 37 * S, 43 * S);
    expected.insert(expected.end(), confirmed.begin(), confirmed.end());
    EXPECT_EQ(state.fifoPreds, expected);
    EXPECT_FALSE(state.spkcachePreds.has_value()); // the cache has not overflowed yet
    expectConsistent(state, config);
}

TEST(SortformerStateUpdater, FirstCompressionUsesTheStepsCachePredictions) {
    const auto config = SortformerConfig::default_;
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    // Tags start at 1 so that rows of the (all-zero) silence mean stand out.
    const auto cacheRows = taggedRows(186, 1), fifoRows = taggedRows(36, 187);
    state.spkcache.assign(cacheRows.begin(), cacheRows.end()); // within the reserved room
    state.spkcacheLength = 186;
    state.fifo.assign(fifoRows.begin(), fifoRows.end());
    state.fifoLength = 36;
    state.fifoPreds = std::vector<float>(36 * S, 0.0f);
    const auto capacity = state.spkcache.capacity();
    std::mt19937 rng(3);
    const auto preds = randomPreds(186 + 36 + 14, rng);
    updater.streamingUpdate(state, taggedRows(14, 300), preds, 1, 7);

    ASSERT_TRUE(state.spkcachePreds.has_value());
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.fifoLength, 11);
    EXPECT_EQ(state.spkcache.capacity(), capacity);
    int silenceRows = 0;
    float lastTag = 0.0f;
    for (std::int64_t r = 0; r < 188; ++r) {
        const float tag = rowTag(state.spkcache, r);
        const auto rowPreds = slice(*state.spkcachePreds, r * S, (r + 1) * S);
        if (tag == 0.0f) {
            ++silenceRows;
            EXPECT_EQ(rowPreds, std::vector<float>(S, 0.0f)) << r;
            continue;
        }
        // Frame f of the 217 (186 cached, 31 moved) carries the step's prediction row f.
        const auto f = static_cast<std::int64_t>(tag) - 1;
        ASSERT_LT(f, 217);
        EXPECT_EQ(rowPreds, slice(preds, f * S, (f + 1) * S)) << r;
        lastTag = tag;
    }
    EXPECT_GE(silenceRows, 12);
    EXPECT_GT(lastTag, 0.0f);
    expectConsistent(state, config);
}

TEST(SortformerStateUpdater, SilenceProfileAveragesFramesStrictlyBelowTheThreshold) {
    const auto config = SortformerConfig::default_;
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const std::vector<float> preds = {
        0.2f,  0.0f,  0.0f, 0.0f, // exactly the threshold: speech
        0.1f,  0.1f,  0.0f, 0.0f, // sums to exactly the threshold: speech
        0.19f, 0.0f,  0.0f, 0.0f, // silence
        0.05f, 0.05f, 0.0f, 0.0f, // silence
    };
    updater.updateSilenceProfile(state, taggedRows(4, 1), preds, 4);
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(D, 3.5f)); // mean of rows 3 and 4
}

TEST(SortformerStateUpdater, FailuresLeaveTheStateAsDocumented) {
    const auto config = SortformerConfig::default_;
    struct Case {
        const char* name;
        std::size_t predCount;
        std::int64_t chunkRows;
        float predScoreThreshold;
        SortformerError::Kind kind;
        const char* message;
        bool fifoPredsRefreshed;
    } cases[] = {
        {"fifo", 15, 14, 0.25f, SortformerError::Kind::insufficientPredsLength,
         "Not enough predictions for FIFO in streaming update: 16 > 15", false},
        {"no core", 100, 7, 0.25f, SortformerError::Kind::insufficientChunkLength,
         "Not enough chunk embeddings for streaming update: 4096 > 3584", true},
        {"chunk", 43, 14, 0.25f, SortformerError::Kind::insufficientPredsLength,
         "Not enough predictions for chunk in streaming update: 44 > 43", true},
        {"tentative", 71, 14, 0.25f, SortformerError::Kind::insufficientPredsLength,
         "Not enough predictions for tentative predictions in streaming update: 72 > 71", true},
        {"threshold", 72, 14, 1.5f, SortformerError::Kind::configurationError,
         "predScoreThreshold must be at most 1, got 1.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config;
        cfg.predScoreThreshold = c.predScoreThreshold;
        SortformerStateUpdater updater(cfg);
        SortformerStreamingState state(config);
        state.fifo = taggedRows(4, 1);
        state.fifoLength = 4;
        state.fifoPreds = std::vector<float>(4 * S, 0.0f);
        std::vector<float> preds(c.predCount);
        for (std::size_t i = 0; i < preds.size(); ++i)
            preds[i] = 0.5f + static_cast<float>(i) * 1e-3f;
        try {
            updater.streamingUpdate(state, taggedRows(c.chunkRows, 10), preds, 1, 7);
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(state.fifo, taggedRows(4, 1));
        EXPECT_EQ(state.fifoLength, 4);
        EXPECT_EQ(state.spkcacheLength, 0);
        EXPECT_EQ(state.silenceFrameCount, 0);
        EXPECT_EQ(*state.fifoPreds,
                  c.fifoPredsRefreshed ? slice(preds, 0, 16) : std::vector<float>(16, 0.0f));
    }

    // A cleaned-up state is refused before anything changes.
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    state.cleanup();
    EXPECT_THROW(updater.streamingUpdate(state, taggedRows(13, 0), std::vector<float>(52, 0.5f), 0, 7),
                 SortformerError);
}

TEST(SortformerStateUpdater, FortyRandomChunksKeepEveryInvariant) {
    const auto config = SortformerConfig::default_;
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const auto cacheCapacity = state.spkcache.capacity(), fifoCapacity = state.fifo.capacity();
    std::mt19937 rng(40);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const std::int64_t left = i == 0 ? 0 : 1;
        const std::int64_t rows = left + 6 + 7;
        // The model's output may run past the rows the update reads.
        const auto preds = randomPreds(state.spkcacheLength + state.fifoLength + rows + 3, rng, 0.2f);
        const auto result =
            updater.streamingUpdate(state, taggedRows(rows, static_cast<float>(i * 100)), preds, left, 7);
        EXPECT_EQ(result.confirmedFrameCount(), 6);
        EXPECT_EQ(result.tentativeFrameCount(), 7);
        expectConsistent(state, config);
        EXPECT_EQ(state.spkcache.capacity(), cacheCapacity);
        EXPECT_EQ(state.fifo.capacity(), fifoCapacity);
    }
    EXPECT_TRUE(state.spkcachePreds.has_value());
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_GT(state.silenceFrameCount, 0);
}

TEST(SortformerStateUpdater, LogPredScoresAndDisabling) {
    SortformerStateUpdater updater(smallConfig());
    const std::vector<float> preds = {
        0.6f, 0.9f, 0.0f, 0.0f, // two speakers overlap
        0.5f, 0.0f, 0.0f, 0.0f, //
        0.9f, 0.9f, 0.5f, 0.0f, //
    };
    auto scores = updater.getLogPredScores(preds, 3);
    ASSERT_EQ(scores.size(), 12u);
    // ln max(p, t) - ln max(1 - p, t) + ln 2 + the frame's sum of ln max(1 - p, t).
    const float expected[] = {
        std::log(0.3f),    std::log(0.72f),    std::log(0.05f), std::log(0.05f),  0.0f,
        std::log(0.25f),   std::log(0.25f),    std::log(0.25f), std::log(0.225f), std::log(0.225f),
        std::log(0.0625f), std::log(0.015625f)};
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_NEAR(scores[i], expected[i], 1e-5f) << i;

    // Speaker 0 has two positive frames, speaker 1 one: with minPos 2 only speaker 0 loses its
    // non-positive frame; probabilities of 0.5 and below are always out.
    std::vector<float> s = {1.0f,  1.0f,  3.0f, 3.0f, //
                            -0.5f, -0.5f, 3.0f, 3.0f, //
                            2.0f,  0.0f,  3.0f, 3.0f};
    const std::vector<float> p = {0.9f, 0.9f, 0.5f, 0.0f, //
                                  0.9f, 0.9f, 0.4f, 0.0f, //
                                  0.9f, 0.4f, 0.2f, 0.0f};
    updater.disableLowScores(p, s, 3, 2);
    const std::vector<float> want = {1.0f, 1.0f, -inf, -inf, -inf, -0.5f, -inf, -inf, 2.0f, -inf, -inf, -inf};
    EXPECT_EQ(s, want);
}

TEST(SortformerStateUpdater, BoostPicksTheHighestScoresPerSpeaker) {
    SortformerStateUpdater updater(smallConfig());
    // Frame-major, four speakers.
    std::vector<float> scores = {
        1.0f, 5.0f, -inf, qnan,  //
        3.0f, 2.0f, -inf, -1.0f, //
        2.0f, 2.0f, 0.5f, -2.0f, //
        3.0f, 1.0f, -inf, -3.0f, //
        -inf, 2.0f, -inf, -4.0f, //
    };
    updater.boostTopKScores(scores, 5, 2, 10.0f);
    // Speaker 0: equal threes both taken. Speaker 1: of the three twos the earliest takes the last
    // place. Speaker 2: one candidate only. Speaker 3: the not-a-number score takes no boost.
    const std::vector<float> want = {
        1.0f,  15.0f, -inf,  qnan,  //
        13.0f, 12.0f, -inf,  9.0f,  //
        2.0f,  2.0f,  10.5f, 8.0f,  //
        13.0f, 1.0f,  -inf,  -3.0f, //
        -inf,  2.0f,  -inf,  -4.0f, //
    };
    ASSERT_EQ(scores.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(scores[i])) << i;
        else
            EXPECT_EQ(scores[i], want[i]) << i;
    }
}

TEST(SortformerStateUpdater, TopKIndicesRankGroupAndDisable) {
    SortformerStateUpdater updater(smallConfig()); // one silence slot per speaker
    // Four frames, the last being the silence slot of every speaker.
    const std::vector<float> scores = {
        2.0f, -inf, 0.5f, qnan, //
        1.0f, 3.0f, -inf, -inf, //
        2.0f, 0.0f, -inf, -inf, //
        inf,  inf,  inf,  inf,  //
    };
    struct Case {
        std::int64_t k;
        std::vector<std::int64_t> indices;
        std::vector<bool> disabled;
    } cases[] = {
        // Equal twos of speaker 0: the earlier frame ranks first and takes the last place.
        {6, {0, 0, 1, 0, 0, 0}, {false, true, false, true, true, true}},
        {8, {0, 1, 2, 0, 1, 0, 0, 0}, {false, false, false, true, false, true, true, true}},
        // Past the numbers, only -inf and not-a-number remain: those slots hold no frame.
        {12,
         {0, 1, 2, 0, 1, 2, 0, 0, 0, 0, 0, 0},
         {false, false, false, true, false, false, true, false, true, true, true, true}},
        {0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        const auto top = updater.getTopKIndices(scores, 4, c.k);
        EXPECT_EQ(top.indices, c.indices);
        EXPECT_EQ(top.isDisabled, c.disabled);
    }
}

TEST(SortformerStateUpdater, CompressionKeepsBestFramesGroupedBySpeaker) {
    const auto config = smallConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    std::vector<float> preds(20 * S, 0.0f);
    auto set = [&](std::int64_t frame, std::int64_t speaker, float p) {
        preds[static_cast<std::size_t>(frame * S + speaker)] = p;
    };
    // Speaker 0 alone in frames 0-7; the weakest of them (frame 0) loses the last place.
    const float s0[] = {0.6f, 0.9f, 0.7f, 0.95f, 0.8f, 0.65f, 0.62f, 0.61f};
    for (std::int64_t f = 0; f < 8; ++f)
        set(f, 0, s0[f]);
    // Speaker 1 alone in frames 8-10 and, beyond the capacity, 17.
    for (std::int64_t f : {8, 9, 10, 17})
        set(f, 1, 0.7f);
    // Frame 11: speakers 0 and 3 overlap, both scores negative. Speaker 0 has enough positive frames
    // to lose it; speaker 3 has none, keeps it, and its boosts lift it above speaker 0's frame 0.
    set(11, 0, 0.9f);
    set(11, 3, 0.6f);
    // Speaker 2 never rises above 0.5.
    for (std::int64_t f : {12, 13, 14, 15, 16, 18, 19})
        set(f, 2, 0.4f);

    state.spkcache = taggedRows(20, 0);
    state.spkcacheLength = 20;
    state.spkcachePreds = preds;
    state.meanSilenceEmbedding.assign(D, -1.0f);
    updater.compressSpkcache(state);

    ASSERT_EQ(state.spkcacheLength, 16);
    const float want[] = {1, 2, 3, 4, 5, 6, 7, -1, 8, 9, 10, 17, -1, -1, 11, -1};
    for (std::int64_t r = 0; r < 16; ++r) {
        const float tag = want[r];
        EXPECT_EQ(rowTag(state.spkcache, r), tag) << r;
        const auto rowPreds = slice(*state.spkcachePreds, r * S, (r + 1) * S);
        if (tag < 0)
            EXPECT_EQ(rowPreds, std::vector<float>(S, 0.0f)) << r;
        else
            EXPECT_EQ(rowPreds, slice(preds, static_cast<std::int64_t>(tag) * S,
                                      (static_cast<std::int64_t>(tag) + 1) * S))
                << r;
    }
    EXPECT_EQ(state.spkcache.size(), static_cast<std::size_t>(16 * D));
}

TEST(SortformerStateUpdater, Sigmoid) {
    const auto out = SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, 2.0f, -inf});
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_NEAR(out[1], 0.880797f, 1e-6f);
    EXPECT_EQ(out[2], 0.0f);
}
