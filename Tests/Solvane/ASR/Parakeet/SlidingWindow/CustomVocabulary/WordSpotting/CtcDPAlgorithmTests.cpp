#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace dp = solvane::CtcDPAlgorithm;
using Matrix = std::vector<std::vector<float>>;
using Detections = std::vector<dp::Detection>;

namespace {

// 16 frames over six classes, blank 5 at 0.95, except token 1 at 0.9 on frames 8 and 9 and token 2 at 0.9 on
// frames 10 and 11; the other classes share the rest.
Matrix sixteenFrames() {
    Matrix frames;
    for (int f = 0; f < 16; ++f) {
        const int peak = f == 8 || f == 9 ? 1 : f == 10 || f == 11 ? 2 : 5;
        const float high = peak == 5 ? 0.95f : 0.9f;
        std::vector<float> row(6, std::log((1.0f - high) / 5.0f));
        row[peak] = std::log(high);
        frames.push_back(row);
    }
    return frames;
}

Matrix constantRows(std::size_t count, std::vector<float> row) {
    return Matrix(count, row);
}

} // namespace

TEST(CtcDPAlgorithm, TheShortestLikelyAlignmentIsFound) {
    const Matrix frames = sixteenFrames();
    const auto found = dp::ctcWordSpotMultiple(frames, {1, 2}, -5.0f, true, 5);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].score, std::log(0.9f), 1e-5f);
    EXPECT_EQ(found[0].startFrame, 9);
    EXPECT_EQ(found[0].endFrame, 11);

    const auto tables = dp::fillDPTable(frames, {1, 2}, 5);
    ASSERT_EQ(tables.rows, 17u);
    ASSERT_EQ(tables.columns, 3u);
    EXPECT_LT(tables.score(12, 2), tables.score(11, 2)); // frame 11 spent on token 2 as well
    for (std::size_t row = 13; row <= 15; ++row)
        EXPECT_EQ(tables.end(row, 2), 12) << row;
    EXPECT_EQ(tables.score(1, 2), dp::unreachable);
}

TEST(CtcDPAlgorithm, KeywordShapesTable) {
    const Matrix frames = constantRows(5, {std::log(0.5f), std::log(0.2f), std::log(0.3f)});
    struct Case {
        const char* name;
        Matrix frames;
        std::vector<std::int64_t> tokens;
        float minScore;
        std::int64_t blankId;
        Detections expected;
    } cases[] = {
        {"empty keyword", frames, {}, -100.0f, 2, {}},
        {"fewer frames than tokens", constantRows(2, {0.0f, 0.0f, 0.0f}), {0, 1, 0}, -100.0f, 2, {}},
        {"one wildcard scores 0 everywhere; the last row wins", frames, {-1}, 0.0f, 2, {{0.0f, 0, 5}}},
        {"a minimum above every score", frames, {0}, 0.0f, 2, {}},
        {"an unknown token is unreachable", frames, {7}, -1e30f, 2, {}},
        {"a negative token is unreachable", frames, {-3}, -1e30f, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dp::ctcWordSpotMultiple(c.frames, c.tokens, c.minScore, true, c.blankId), c.expected);
    }
    const auto empty = dp::fillDPTable(frames, {}, 2);
    EXPECT_EQ(empty.columns, 1u);
    EXPECT_EQ(empty.dp, std::vector<float>(6, 0.0f));
    EXPECT_EQ(dp::nonWildcardCount({-1, 3, -1, 4}), 2);
}

TEST(CtcDPAlgorithm, RepeatedTokensAndWildcardsNeedABlankBetween) {
    // Token 7 is certain on every frame and the blank (class 8) impossible: [7, 7] cannot skip the blank
    // between its tokens, so no alignment is reachable in two frames and one is in three only by paying for
    // the blank.
    std::vector<float> row(9, -1e3f);
    row[7] = 0.0f;
    EXPECT_EQ(dp::fillDPTable(Matrix(2, row), {7, 7}, 8).score(2, 2), dp::unreachable);
    row[8] = std::log(0.5f);
    const auto three = dp::fillDPTable(Matrix(3, row), {7, 7}, 8);
    EXPECT_FLOAT_EQ(three.score(3, 2), std::log(0.5f));
    EXPECT_EQ(three.start(3, 2), 0);
    EXPECT_EQ(three.end(3, 2), 3);
    // Two wildcards likewise pay for one blank frame; a blank id outside the rows makes blanks free.
    EXPECT_FLOAT_EQ(dp::fillDPTable(Matrix(3, row), {-1, -1}, 8).score(3, 2), std::log(0.5f));
    EXPECT_FLOAT_EQ(dp::fillDPTable(Matrix(3, row), {-1, -1}, 99).score(3, 2), 0.0f);
}

TEST(CtcDPAlgorithm, EqualRunsAndMerging) {
    // Token 0 certain on frames 0-1 and 6-7, the blank (class 1) at 0.9 elsewhere: two separate spans. Rows
    // 1 and 2 score alike; only the last of the run qualifies.
    Matrix frames;
    for (int f = 0; f < 10; ++f) {
        const bool token = f <= 1 || f == 6 || f == 7;
        frames.push_back({token ? 0.0f : -20.0f, token ? -20.0f : std::log(0.9f)});
    }
    EXPECT_EQ(dp::ctcWordSpotMultiple(frames, {0}, -1.0f, true, 1), (Detections{{0.0f, 0, 2}, {0.0f, 6, 8}}));

    // [0, 1] spoken twice in a row: the two spans touch at frame 2 and merge unless merging is off.
    const Matrix twice{{0, -20, -20}, {-20, 0, -20}, {0, -20, -20}, {-20, 0, -20}};
    EXPECT_EQ(dp::ctcWordSpotMultiple(twice, {0, 1}, -1.0f, false, 2),
              (Detections{{0.0f, 0, 2}, {0.0f, 2, 4}}));
    EXPECT_EQ(dp::ctcWordSpotMultiple(twice, {0, 1}, -1.0f, true, 2), (Detections{{0.0f, 0, 4}}));
}
