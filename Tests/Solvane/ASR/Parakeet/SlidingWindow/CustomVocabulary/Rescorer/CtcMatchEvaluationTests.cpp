/*
 * Checks the single-candidate CTC comparison and two static rule helpers of VocabularyRescorer. A
 * candidate phrase and a vocabulary term are scored against a hand-built log-probability matrix
 * over the candidate's timed span, and the term should replace the phrase only when its boosted
 * score is strictly higher. `candidate` fills a CTCMatchCandidate with a fixed similarity of 0.8
 * and span indices 0 to span - 1. Each case passes that candidate, a matrix, the frame duration,
 * the weight and the margin to evaluateCTCMatch. Later cases cover the widened frame window,
 * refused timings, capitalisation of the replacement, the missing-tokenizer outcome, and the
 * length-ratio and stopword thresholds.
 */
#include "RescorerFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace solvane;
using namespace solvane::rescorer_test;
using namespace ondrel::test;

namespace {

using Access = VocabularyRescorerTestAccess;
using Candidate = VocabularyRescorer::CTCMatchCandidate;
constexpr float inf = std::numeric_limits<float>::infinity();

// Span indices are always 0 to span - 1 whatever the timing; only the span length varies, and at 2
// the reason wording gains "(multi-word)".
Candidate candidate(std::string phrase, std::string termText, Ids tokens, double start, double end,
                    std::int64_t span = 1) {
    Candidate c;
    c.originalPhrase = std::move(phrase);
    c.vocabTerm = std::move(termText);
    c.vocabTokens = std::move(tokens);
    c.similarity = 0.8f;
    c.spanLength = span;
    for (std::int64_t i = 0; i < span; ++i)
        c.spanIndices.push_back(i);
    c.spanStartTime = start;
    c.spanEndTime = end;
    return c;
}

TEST(CtcMatchEvaluation, TheTermWinsOnlyWhenStrictlyAboveThePhrase) {
    const auto rescorer = Access::make({}, pieceTokenizer());
    // Two frames: the term's pieces at -6 each, the phrase's ("▁mary" "▁gold") at `phrase` each.
    const auto matrix = [](float phrase) {
        return logFrames(kClasses, -100.0f,
                         {{{kCtcPieceMari, -6.0f}, {kCtcPieceMary, phrase}},
                          {{kCtcPieceGold, -6.0f}, {kCtcPieceSpacedGold, phrase}}});
    };
    // The span 0.0 to 0.16 s over 0.08 s frames covers frames 0 and 1, exactly the two rows of the
    // matrix.
    const Candidate c = candidate("mary gold", "Marigold", {kCtcPieceMari, kCtcPieceGold}, 0.0, 0.16, 2);
    struct Case {
        float phrase;
        float cbw;
        bool replace;
    } cases[] = {{-1.6f, 4.5f, true}, {-1.5f, 4.5f, false}, {-1.6f, std::nanf(""), false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.phrase << " with weight " << k.cbw);
        const auto result = rescorer.evaluateCTCMatch(c, matrix(k.phrase), 0.08, k.cbw, 0.0);
        EXPECT_EQ(result.shouldReplace, k.replace);
        EXPECT_FLOAT_EQ(result.originalScore, k.phrase);
        if (!std::isnan(k.cbw)) {
            EXPECT_FLOAT_EQ(result.boostedVocabScore, -1.5f);
        }
        EXPECT_EQ(result.replacement, "Marigold");
    }
    EXPECT_EQ(rescorer.evaluateCTCMatch(c, matrix(-1.6f), 0.08, 4.5f, 0.0).reason,
              "CTC-vs-CTC (multi-word): 'Marigold'=-1.50 > 'mary gold'=-1.60");

    // Beyond the last frame neither side aligns: negative infinity is not below negative infinity.
    const auto beyond = rescorer.evaluateCTCMatch(candidate("mary", "Marigold", {0, 1}, 1.0, 1.2),
                                                  matrix(-1.6f), 0.08, 4.5f, 0.0);
    // 1.0 s over 0.08 s frames is frame 12, far past the two rows, so both sides come out at -inf
    // and the reason still prints them.
    EXPECT_FALSE(beyond.shouldReplace);
    EXPECT_EQ(beyond.originalScore, -inf);
    EXPECT_EQ(beyond.reason, "CTC-vs-CTC: 'Marigold'=-inf > 'mary'=-inf");
}

TEST(CtcMatchEvaluation, WindowIsTheSpanWidenedByTheTruncatedMargin) {
    const auto rescorer = Access::make({}, pieceTokenizer());
    // "▁mari" certain at frames 0 and 12 only; everything else, the phrase's "▁mary" too, at e^-20.
    auto frames = std::vector<FrameTable>(20);
    frames[0] = frames[12] = {{kCtcPieceMari, 0.0f}};
    const auto matrix = logFrames(kClasses, -20.0f, frames);
    // With weight 0, term and phrase both score -20 outside frames 0 and 12. A tie does not
    // replace, so the outcome shows only whether the window reached a certain "▁mari" frame.
    const auto replaces = [&](double start, double end, double margin) {
        return rescorer
            .evaluateCTCMatch(candidate("mary", "mari", {kCtcPieceMari}, start, end), matrix, 0.08, 0.0f,
                              margin)
            .shouldReplace;
    };
    // Span frames 6 to 7: 0.5 s widens by 6 frames (6.25 truncated) and reaches frame 12; 0.45 s by 5 does
    // not.
    EXPECT_TRUE(replaces(0.48, 0.56, 0.5));
    // 0.45 s is 5.625 frames, truncated to 5, so the window starts at frame 1 and stops short of
    // frame 12, missing both certain frames.
    EXPECT_FALSE(replaces(0.48, 0.56, 0.45));
    // A span at 0.1 s starts its widened window at frame 0, clamped.
    EXPECT_TRUE(replaces(0.1, 0.2, 0.5));
    // 0.1 s is frame 1. A 6-frame margin would start at -5 and clamps to 0, which holds a certain
    // frame. A zero margin leaves only frames 1 and 2.
    EXPECT_FALSE(replaces(0.1, 0.2, 0.0));
}

TEST(CtcMatchEvaluation, UnusableTimingNeverReplaces) {
    const auto rescorer = Access::make({}, pieceTokenizer());
    const auto matrix = termAlwaysWins(10);
    const double nan = std::nan(""), huge = 1e300;
    // Each case breaks one input: a zero, negative, NaN or 1e-300 frame duration, a NaN start, an
    // infinite end, or a 1e300 s margin. A 1e-300 s frame puts 0.4 s at a frame index far beyond
    // any int64.
    struct Case {
        double frameDuration, start, end, margin;
    } cases[] = {{0.0, 0.0, 0.4, 0.1},  {-0.08, 0.0, 0.4, 0.1}, {nan, 0.0, 0.4, 0.1},   {0.08, nan, 0.4, 0.1},
                 {0.08, 0.0, inf, 0.1}, {0.08, 0.0, 0.4, huge}, {1e-300, 0.0, 0.4, 0.1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.frameDuration << " " << c.start << " " << c.end << " " << c.margin);
        const auto result =
            rescorer.evaluateCTCMatch(candidate("mary", "mari", {kCtcPieceMari}, c.start, c.end), matrix,
                                      c.frameDuration, 3.0f, c.margin);
        EXPECT_FALSE(result.shouldReplace);
        // rfind at position 0 checks that the reason starts with "Invalid timing".
        EXPECT_EQ(result.reason.rfind("Invalid timing", 0), 0u) << result.reason;
    }
    // The same candidate with sane timing replaces, so every refusal above comes from the timing
    // alone.
    EXPECT_TRUE(
        rescorer
            .evaluateCTCMatch(candidate("mary", "mari", {kCtcPieceMari}, 0.0, 0.4), matrix, 0.08, 3.0f, 0.1)
            .shouldReplace);
}

TEST(CtcMatchEvaluation, SecondEncodingCapitalisationAndMissingTokenizer) {
    const auto rescorer = Access::make({}, pieceTokenizer());
    // The term "gold" stored as "▁gold" but heard inside a word: its unmarked encoding "gold" scores 0.
    const auto inside = logFrames(kClasses, -20.0f, {{{kCtcPieceGold, 0.0f}, {kCtcPieceSpacedGold, -5.0f}}});
    const auto unmarked = rescorer.evaluateCTCMatch(
        candidate("Mary", "gold", {kCtcPieceSpacedGold}, 0.0, 0.08), inside, 0.08, 1.0f, 0.0);
    // 1.0 is the unmarked encoding's 0 plus the weight 1.0, so the better encoding is the one
    // scored; the stored "▁gold" would give -4.
    EXPECT_FLOAT_EQ(unmarked.boostedVocabScore, 1.0f);
    EXPECT_TRUE(unmarked.shouldReplace);
    // The replacement takes a capital first letter because the phrase "Mary" has one.
    EXPECT_EQ(unmarked.replacement, "Gold");
    EXPECT_EQ(unmarked.reason, "CTC-vs-CTC: 'gold'=1.00 > 'Mary'=-20.00");

    // The expected replacements fit one rule. A term containing capitals is kept as written. A
    // lower-case term is capitalised when the phrase's first non-space character is upper case,
    // and left lower-case otherwise.
    struct Case {
        const char* phrase;
        const char* term;
        const char* replacement;
    } cases[] = {{"Cooper netties", "kubernetes", "Kubernetes"},
                 {"cooper netties", "kubernetes", "kubernetes"},
                 {"  Cooper", "kubernetes", "Kubernetes"},
                 {"Cooper", "NASA", "NASA"}};
    for (const auto& c : cases)
        EXPECT_EQ(
            rescorer.evaluateCTCMatch(candidate(c.phrase, c.term, {0}, 0.0, 0.08), inside, 0.08, 1.0f, 0.0)
                .replacement,
            c.replacement)
            << c.phrase;

    // Without a tokenizer the phrase cannot be encoded. Nothing is replaced, the phrase scores
    // -inf, and the term gets the raw -5 of "▁gold" with no weight added.
    const auto none = Access::make({}, nullptr)
                          .evaluateCTCMatch(candidate("mary", "gold", {kCtcPieceSpacedGold}, 0.0, 0.08),
                                            inside, 0.08, 1.0f, 0.0);
    EXPECT_FALSE(none.shouldReplace);
    EXPECT_EQ(none.originalScore, -inf);
    EXPECT_FLOAT_EQ(none.boostedVocabScore, -5.0f);
    EXPECT_EQ(none.replacement, "gold");
    EXPECT_EQ(none.reason, "No tokenizer available");
}

TEST(CtcMatchEvaluation, LengthRatioAndStopwordRules) {
    // The expected values show the threshold rising to 0.8 when the word is short against the term
    // (kube 4/10, cat 3/8). A higher threshold such as 0.9 is kept. A 6/10 word, a word longer
    // than the term, or an empty term leaves the threshold unchanged.
    struct Ratio {
        const char* word;
        const char* term;
        float threshold;
        float expected;
    } ratios[] = {{"kube", "kubernetes", 0.5f, 0.8f},   {"kube", "kubernetes", 0.9f, 0.9f},
                  {"kubern", "kubernetes", 0.5f, 0.5f}, {"cats", "Cat", 0.5f, 0.5f},
                  {"cat", "Catalyst", 0.6f, 0.8f},      {"cat", "", 0.6f, 0.6f}};
    for (const auto& r : ratios)
        EXPECT_FLOAT_EQ(VocabularyRescorer::checkLengthRatioRules(r.word, r.term, 0.7f, r.threshold),
                        r.expected)
            << r.word << " / " << r.term;

    // A lone stopword is skipped. A span holding "of" or "the" at either end lifts the threshold
    // to 0.85. "went" is skipped on its own, yet leaves a two-word span at 0.6.
    struct Stop {
        const char* word;
        std::int64_t span;
        std::vector<std::string> words;
        bool skip;
        float threshold;
    } stops[] = {{"the", 1, {"the"}, true, 0.6f},
                 {"of", 2, {"of", "kubernetes"}, false, 0.85f},
                 {"kubernetes", 2, {"kubernetes", "the"}, false, 0.85f},
                 {"went", 2, {"went", "home"}, false, 0.6f}, // a verb only a lone word may not be
                 {"went", 1, {"went"}, true, 0.6f},
                 {"cluster", 1, {"cluster"}, false, 0.6f}};
    for (const auto& s : stops) {
        const auto verdict = VocabularyRescorer::checkStopwordRules(s.word, s.span, s.words, "Term", 0.6f);
        EXPECT_EQ(verdict.shouldSkip, s.skip) << s.word << " " << s.span;
        EXPECT_FLOAT_EQ(verdict.adjustedMinSimilarity, s.threshold) << s.word << " " << s.span;
    }
    // The list sizes are pinned, and every multi-word stopword must also be a plain stopword.
    EXPECT_EQ(VocabularyRescorer::stopwords().size(), 122u);
    EXPECT_EQ(VocabularyRescorer::multiWordStopwords().size(), 83u);
    for (const auto& word : VocabularyRescorer::multiWordStopwords())
        EXPECT_TRUE(VocabularyRescorer::stopwords().contains(word)) << word;
}

} // namespace
