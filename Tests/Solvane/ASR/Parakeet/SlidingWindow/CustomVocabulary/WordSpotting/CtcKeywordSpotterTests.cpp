/*
 * Tests the keyword spotter on log-probability matrices built by hand, with a spotter constructed
 * from a blank id only, and the `CtcLogProbMath` helpers it uses. The spotter tests cover how the
 * score threshold relaxes with keyword length, which terms are skipped, detection order and
 * timing, and the constrained search's handling of windows and sentinels. The maths test covers
 * log-softmax with temperature and blank bias, trimming rows to the audio used, chunk ranges,
 * probability-space averaging and joining overlapping chunks.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcLogProbMath.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace solvane;
using Matrix = std::vector<std::vector<float>>;
using Ids = std::vector<std::int64_t>;

namespace {

// Frames over classes 0-9 and the blank 10, the blank at 0.9 unless `tokens` puts a token there at 0.99.
Matrix frames(std::size_t count, const std::vector<std::pair<std::size_t, std::int64_t>>& tokens = {}) {
    // Every class starts at log 0.001 and the blank (class 10) at log 0.9. A listed frame then
    // swaps in its token at log 0.99 and drops the blank to log 0.001.
    Matrix out(count, std::vector<float>(11, std::log(0.001f)));
    for (auto& row : out)
        row[10] = std::log(0.9f);
    for (const auto& [frame, token] : tokens) {
        out[frame][10] = std::log(0.001f);
        out[frame][static_cast<std::size_t>(token)] = std::log(0.99f);
    }
    return out;
}

// The CTC ids go in the fifth argument and the plain ids in the fourth. Tests pass an empty CTC
// list to see which of the two wins.
CustomVocabularyTerm term(std::string text, std::optional<Ids> ctc, std::optional<Ids> plain = std::nullopt) {
    return CustomVocabularyTerm(std::move(text), std::nullopt, std::nullopt, std::move(plain),
                                std::move(ctc));
}

} // namespace

// Without a minimum the threshold is −15 for any length. With one, the cases fit the minimum
// lowered by one per token beyond three, floored at −15. So −10 with 5 tokens gives −12, −10 with
// 8 gives −15, and −12 with 6 gives −15.
TEST(CtcKeywordSpotter, ThresholdsRelaxWithTokenCount) {
    // A term of k distinct tokens over k frames, frame f holding token f at `score` and nothing else: its
    // only alignment scores exactly `score` per token, so it is found at the threshold and not just below it.
    const CtcKeywordSpotter spotter(10);
    struct Case {
        std::optional<float> minScore;
        std::size_t tokens;
        float threshold;
    } cases[] = {{std::nullopt, 3, -15.0f}, {std::nullopt, 8, -15.0f}, {-10.0f, 3, -10.0f},
                 {-10.0f, 5, -12.0f},       {-10.0f, 8, -15.0f},       {-12.0f, 6, -15.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.tokens << " tokens, threshold " << c.threshold);
        Ids ids;
        for (std::size_t i = 0; i < c.tokens; ++i)
            ids.push_back(static_cast<std::int64_t>(i));
        const CustomVocabularyContext vocabulary{{term("term", ids)}};
        // Each threshold is tried exactly and 0.01 below, so the comparison must be inclusive.
        for (const float score : {c.threshold, c.threshold - 0.01f}) {
            // Everything, the blank included, sits at −1000 except the diagonal, leaving exactly
            // one alignment.
            Matrix matrix(c.tokens, std::vector<float>(11, -1000.0f));
            for (std::size_t f = 0; f < c.tokens; ++f)
                matrix[f][f] = score;
            const auto found =
                spotter.spotKeywordsFromLogProbs(matrix, 0.08, vocabulary, c.minScore).detections;
            EXPECT_EQ(found.size(), score == c.threshold ? 1u : 0u) << score;
        }
    }
}

TEST(CtcKeywordSpotter, TermsSkippedAndDetectionsInOrder) {
    const CtcKeywordSpotter spotter(10);
    // "abc" (tokens 1, 2) is spoken over frames 19-33 and again at 60-61; "ab" is too short; "xyz" has an
    // empty CTC list, which wins over its plain ids; "uvw" has only plain ids, spoken at frame 70.
    std::vector<std::pair<std::size_t, std::int64_t>> tokens;
    // Token 1 fills frames 19–25 and token 2 fills 26–33. The detection is the shortest alignment,
    // 25–27 with an exclusive end: the last frame of one token and the first of the next.
    for (std::size_t f = 19; f <= 25; ++f)
        tokens.emplace_back(f, 1);
    for (std::size_t f = 26; f <= 33; ++f)
        tokens.emplace_back(f, 2);
    tokens.emplace_back(60, 1);
    tokens.emplace_back(61, 2);
    tokens.emplace_back(70, 3);
    const Matrix matrix = frames(80, tokens);
    const CustomVocabularyContext vocabulary{{term("abc", Ids{1, 2}), term("ab", Ids{1, 2}),
                                              term("xyz", Ids{}, Ids{3}), term("uvw", std::nullopt, Ids{3})}};

    // Detections come back sorted by start frame, and the input matrix is returned unchanged as
    // `logProbs`.
    const auto result = spotter.spotKeywordsFromLogProbs(matrix, 0.08, vocabulary, std::nullopt);
    EXPECT_EQ(result.totalFrames, 80);
    EXPECT_EQ(result.frameDuration, 0.08);
    EXPECT_EQ(result.logProbs, matrix);
    struct Expected {
        std::string text;
        std::int64_t start, end;
    } expected[] = {{"abc", 25, 27}, {"abc", 60, 62}, {"uvw", 70, 71}};
    ASSERT_EQ(result.detections.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& d = result.detections[i];
        EXPECT_EQ(d.term.text(), expected[i].text) << i;
        EXPECT_EQ(d.startFrame, expected[i].start) << i;
        EXPECT_EQ(d.endFrame, expected[i].end) << i;
        EXPECT_EQ(d.totalFrames, 80);
        // The score is the per-token average, log 0.99, however long the bursts are.
        EXPECT_NEAR(d.score, std::log(0.99f), 1e-5f);
    }
    // Times are frames times duration: frame 25 × 0.08 s is 2.0 s.
    EXPECT_DOUBLE_EQ(result.detections[0].startTime, 2.0);
    EXPECT_DOUBLE_EQ(result.detections[0].endTime, 0.08 * 27);

    // With minTermLength 2 the two-character term is spotted too.
    CustomVocabularyContext shorter = vocabulary;
    // The default minimum length skips "ab". Lowering it to 2 lets "ab" match both spoken spans,
    // giving 5 detections.
    shorter.minTermLength = 2;
    EXPECT_EQ(spotter.spotKeywordsFromLogProbs(matrix, 0.08, shorter, std::nullopt).detections.size(), 5u);

    // Spotting on an empty matrix keeps the caller's frame duration.
    const auto empty = spotter.spotKeywordsFromLogProbs({}, 0.04, vocabulary, -10.0f);
    EXPECT_TRUE(empty.detections.empty());
    EXPECT_EQ(empty.frameDuration, 0.04);
    EXPECT_EQ(empty.totalFrames, 0);
}

// Windows are clamped to the matrix: a negative start becomes 0 and an end past the last row
// becomes the row count. A window shorter than the keyword, or a keyword with no tokens, gives −∞
// at the clamped start. An unreachable token gives half the lowest float at the window start
// instead.
TEST(CtcKeywordSpotter, ConstrainedSearchTable) {
    const CtcKeywordSpotter spotter(10);
    const Matrix matrix = frames(30, {{12, 1}, {13, 2}});
    constexpr float negInf = -INFINITY;
    using Match = CtcKeywordSpotter::ConstrainedMatch;
    struct Case {
        const char* name;
        Ids tokens;
        std::int64_t start, end;
        Match expected;
    } cases[] = {
        {"a start before the matrix is 0", {1, 2}, -5, 20, {std::log(0.99f), 12, 14}},
        {"an end past the matrix is its last row", {1, 2}, 10, 99, {std::log(0.99f), 12, 14}},
        {"a window shorter than the keyword", {1, 2, 3}, 5, 7, {negInf, 5, 5}},
        {"an empty window", {1}, 20, 20, {negInf, 20, 20}},
        {"no tokens", {}, 0, 30, {negInf, 0, 0}},
        {"an unreachable token", {1, 42}, 4, 30, {-3.4028235e38f / 2, 4, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Match found = spotter.ctcWordSpotConstrained(matrix, c.tokens, c.start, c.end);
        // Both sentinels are compared exactly, and only real scores get a tolerance.
        if (std::isfinite(c.expected.score) && c.expected.score > -1e30f)
            EXPECT_NEAR(found.score, c.expected.score, 1e-5f);
        else
            EXPECT_EQ(found.score, c.expected.score);
        EXPECT_EQ(found.startFrame, c.expected.startFrame);
        EXPECT_EQ(found.endFrame, c.expected.endFrame);
    }
}

TEST(CtcLogProbMath, SoftmaxTrimChunksAndJoin) {
    const Matrix raw{{1.0f, 2.0f, 3.0f}, {}};
    // An empty row stays empty instead of failing.
    const Matrix plain = CtcLogProbMath::applyLogSoftmax(raw, 2, 1.0f, 0.0f);
    float sum = 0.0f;
    for (const float v : plain[0])
        sum += std::exp(v);
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_TRUE(plain[1].empty());
    const Matrix biased = CtcLogProbMath::applyLogSoftmax(raw, 2, 2.0f, 0.5f);
    // Temperature 2 halves the logit gap. The bias of 0.5 lowers the blank column (2), so adding
    // it back recovers (3 − 1) / 2.
    EXPECT_FLOAT_EQ(biased[0][2] + 0.5f - biased[0][0], 1.0f);             // (3 - 1) / temperature 2
    EXPECT_EQ(CtcLogProbMath::applyLogSoftmax(raw, 3, 1.0f, 0.5f), plain); // a blank beyond the row: no bias

    // F = 188 frames for a full input: 240,000, 120,000 and 1 used samples keep 188, 94 and 1 rows.
    const Matrix full(188, std::vector<float>{0.0f});
    // Rows kept are proportional to the samples used out of a full 240,000-sample pass of 188
    // rows, rounded up. So 120,000 samples keep 94 rows and a single sample keeps 1, and anything
    // past 240,000 is capped at 188.
    for (const auto& [used, rows] : {std::pair{240000, 188}, {120000, 94}, {1, 1}, {240001, 188}})
        EXPECT_EQ(CtcLogProbMath::trimLogProbs(full, used).size(), static_cast<std::size_t>(rows)) << used;

    using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Chunks span 240,000 samples and start every 208,000, giving an overlap of 32,000. The last
    // chunk ends at the audio's length.
    EXPECT_EQ(CtcLogProbMath::chunkRanges(500000), (Ranges{{0, 240000}, {208000, 448000}, {416000, 500000}}));
    EXPECT_EQ(CtcLogProbMath::chunkRanges(240001), (Ranges{{0, 240000}, {208000, 240001}}));

    // The average is taken in probability space: (0.2 + 0.6) / 2 = 0.4. Two −∞ inputs stay −∞
    // instead of producing NaN.
    EXPECT_NEAR(CtcLogProbMath::averageLogProb(std::log(0.2f), std::log(0.6f)), std::log(0.4f), 1e-6f);
    EXPECT_EQ(CtcLogProbMath::averageLogProb(-INFINITY, -INFINITY), -INFINITY);

    // A later chunk shorter than the overlap averages into the tail and appends nothing.
    Matrix joined{{std::log(0.2f)}, {std::log(0.2f)}, {std::log(0.2f)}};
    // With an overlap of 25 rows against a one-row chunk, only the last joined row is averaged, so
    // the total stays at 3.
    CtcLogProbMath::appendChunk(joined, {{std::log(0.6f)}}, 25);
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_FLOAT_EQ(joined[1][0], std::log(0.2f));
    EXPECT_NEAR(joined[2][0], std::log(0.4f), 1e-6f);
    // With an overlap of 2, the first two chunk rows average into joined rows 1 and 2. Only the
    // third chunk row, −1, is appended.
    CtcLogProbMath::appendChunk(joined, {{0.0f}, {0.0f}, {-1.0f}}, 2);
    ASSERT_EQ(joined.size(), 4u);
    EXPECT_EQ(joined[3][0], -1.0f);
}
