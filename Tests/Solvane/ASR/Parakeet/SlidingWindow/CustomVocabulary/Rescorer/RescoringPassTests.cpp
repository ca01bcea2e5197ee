/*
 * Drives the two rescoring passes, their shared helpers and the final merge of pending
 * replacements through VocabularyRescorerTestAccess. Most cases use evidence from termAlwaysWins,
 * so acceptance depends only on spelling rules and thresholds. `rescored` builds a rescorer with a
 * BK-tree for the word-centric pass, or without one and with the spotter rescue off for the
 * term-centric pass, and returns the rescored text. RuleCase tables list terms, the heard text,
 * the pass minimum similarity and the expected output. Other cases cover the time-window word
 * lookup, the multi-word span range, the spotter rescue, finalisation order and ctcTokenRescore
 * with and without a tree.
 */
#include "RescorerFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace solvane;
using namespace solvane::rescorer_test;
using namespace ondrel::test;

namespace {

using Access = VocabularyRescorerTestAccess;
using Pending = Access::Pending;

enum class Pass { word, term };

// The rescored text of `text` against `vocabulary` with evidence that lets every evaluated term win.
std::string rescored(Pass pass, const CustomVocabularyContext& vocabulary, const std::string& text,
                     float minSimilarity) {
    const auto spoken = words(text);
    // Five 0.08 s frames per word match the 0.4 s words built by `words`, so every span has frames
    // under it.
    const auto matrix = termAlwaysWins(spoken.size() * 5);
    if (pass == Pass::word)
        return Access::wordCentric(
                   Access::make(vocabulary, pieceTokenizer(), VocabularyRescorer::Config::defaults(), true),
                   spoken, matrix, 3.0f, minSimilarity)
            .text;
    // The evidence would let the spotter find every term anywhere; the rescue has its own test.
    const VocabularyRescorer::Config noRescue(true, 3, 1, 2.0f, 0.0f, 0.0f, false);
    return Access::termCentric(Access::make(vocabulary, pieceTokenizer(), noRescue), spoken, matrix, 3.0f,
                               minSimilarity)
        .text;
}

struct RuleCase {
    const char* rule;
    std::vector<CustomVocabularyTerm> terms;
    const char* heard;
    float minSimilarity;
    const char* expected;
};

// Rules both passes share: what is never replaced and the thresholds a span must reach.
TEST(RescoringPasses, SharedAcceptanceRules) {
    // These are the floats either side of 0.9, the similarity the expected outputs pin for
    // "kubernetis" against "Kubernetes". A threshold equal to it passes; one a step above fails.
    const float justBelow = std::nextafter(0.9f, 0.0f), justAbove = std::nextafter(0.9f, 1.0f);
    // "the tha" keeps the lone stopword and replaces only "tha". "of tin" must reach 0.85, "af
    // tin" only 0.55. "cat" against the longer "Catalyst" must reach 0.8 whatever the pass
    // minimum. A term's own threshold replaces the pass minimum in both directions. A word already
    // spelling another term is left alone. Terms with no or empty CTC tokens, or as short as "Ku",
    // are never used. Punctuation stays on kept words and goes with a replaced one.
    const RuleCase cases[] = {
        {"a lone stopword", {term("Thea")}, "the tha", 0.5f, "the Thea"},
        {"span with a function word needs 0.85", {term("Often")}, "of tin", 0.5f, "of tin"},
        {"span without one needs 0.55", {term("Often")}, "af tin", 0.5f, "Often"},
        {"short word against a long term needs 0.8", {term("Catalyst")}, "cat", 0.3f, "cat"},
        {"longer word at its own threshold", {term("Catalyst")}, "catalis", 0.3f, "Catalyst"},
        {"similarity at the threshold", {term("Kubernetes")}, "kubernetis", 0.9f, "Kubernetes"},
        {"similarity just below", {term("Kubernetes")}, "kubernetis", justAbove, "kubernetis"},
        {"term's own threshold",
         {term("Kubernetes", Ids{0}, std::nullopt, justAbove)},
         "kubernetis",
         0.5f,
         "kubernetis"},
        {"term's own threshold met",
         {term("Kubernetes", Ids{0}, std::nullopt, justBelow)},
         "kubernetis",
         0.95f,
         "Kubernetes"},
        {"a recognised alias",
         {term("Kubernetes", Ids{0}, std::vector<std::string>{"kubernets"})},
         "kubernets",
         0.5f,
         "Kubernetes"},
        {"another term's form", {term("Kubernetes"), term("Kubernets")}, "kubernets", 0.5f, "kubernets"},
        {"no tokens", {term("Kubernetes", std::nullopt)}, "kubernetis", 0.5f, "kubernetis"},
        {"empty tokens", {term("Kubernetes", Ids{})}, "kubernetis", 0.5f, "kubernetis"},
        {"term shorter than the minimum", {term("Ku")}, "kv!", 0.5f, "kv!"},
        {"punctuation kept unless replaced",
         {term("Kubernetes")},
         "the kubernetis, cluster",
         0.8f,
         "the Kubernetes cluster"},
    };
    // Every rule must hold for both passes alike.
    for (const Pass pass : {Pass::word, Pass::term})
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << (pass == Pass::word ? "word-centric: " : "term-centric: ") << c.rule);
            EXPECT_EQ(rescored(pass, CustomVocabularyContext{c.terms}, c.heard, c.minSimilarity), c.expected);
        }
}

TEST(RescoringPasses, NothingToRescoreReturnsTheTranscriptAsItWas) {
    const auto rescorer = Access::make({{term("Marigold")}}, pieceTokenizer());
    const auto tokens = std::vector<TokenTiming>{{"▁mary", 2, 0.0, 0.4, 1.0f}};
    // Empty token timings or an empty matrix return the input text untouched, leading and trailing
    // spaces included.
    for (const auto& [timings, matrix] :
         {std::pair{std::vector<TokenTiming>{}, termAlwaysWins(5)}, std::pair{tokens, LogProbMatrix{}}}) {
        const auto out = rescorer.ctcTokenRescore("  mary  ", timings, matrix, 0.08, 3.0f, 0.1, 0.5f);
        EXPECT_EQ(out.text, "  mary  ");
        EXPECT_FALSE(out.wasModified);
        EXPECT_TRUE(out.replacements.empty());
    }
    // With words and frames the text is rebuilt from the words even when nothing is replaced.
    const auto rebuilt =
        rescorer.ctcTokenRescore("  mary  ", {{"▁mary", 2, 0.0, 0.4, 1.0f}},
                                 logFrames(kClasses, -20.0f, {{}, {}}), 0.08, 3.0f, 0.1, 0.99f);
    // Two blank frames and a 0.99 minimum replace nothing, yet the text is rebuilt from the words,
    // so the spaces around "mary" are gone.
    EXPECT_EQ(rebuilt.text, "mary");
}

TEST(RescoringPasses, TermCentricSpansAndJoins) {
    using Forms = std::vector<VocabularyRescorer::NormalizedForm>;
    // The expected pairs fit one reading. first is the fewest words among forms of two or more
    // words. last is one more than the most words, capped at 4. One-word forms are ignored, and
    // first above last means no multi-word phase.
    struct Range {
        Forms forms;
        std::int64_t first, last;
    } ranges[] = {{{{"a b", 2}}, 2, 3},
                  {{{"a b c", 3}}, 3, 4},
                  {{{"a b", 2}, {"x", 1}, {"a b c d e", 5}}, 2, 4},
                  {{{"a b c d e", 5}, {"a b c d e f", 6}}, 5, 4}}; // first above last: no multi-word phase
    for (const auto& r : ranges)
        EXPECT_EQ(Access::spanRange(r.forms), std::pair(r.first, r.last)) << r.forms.front().normalized;

    // Joins merge adjacent heard words into one candidate. A 3-character term never joins; a
    // 7-character term joins at most two words, so "abc de" becomes "Abcdefg" and "fg" stays; an
    // 8-character term joins three. No join is tried when the next word alone matches through an
    // alias.
    const RuleCase cases[] = {
        {"a two-word form over two words", {term("New York")}, "new yorc is big", 0.5f, "New York is big"},
        {"a single word has no multi-word span", {term("New York")}, "newyork", 0.5f, "newyork"},
        {"a two-word join", {term("Facebook")}, "face book", 0.5f, "Facebook"},
        {"no join when the next word alone matches",
         {term("Facebook", Ids{0}, std::vector<std::string>{"book"})},
         "face book",
         0.5f,
         "face Facebook"},
        {"a 3-character term never joins", {term("Xbc")}, "x bc", 0.3f, "x bc"},
        {"a 7-character term joins two words only", {term("Abcdefg")}, "abc de fg", 0.5f, "Abcdefg fg"},
        {"an 8-character term joins three", {term("Abcdefgh")}, "abc de fgh", 0.5f, "Abcdefgh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(rescored(Pass::term, CustomVocabularyContext{c.terms}, c.heard, c.minSimilarity),
                  c.expected);
    }
}

TEST(RescoringPasses, SpotterRescueFromDetections) {
    // "▁mari" at frame 2 and "gold" at frame 7 over the two words "hello world", blank elsewhere: the spotter
    // finds "Marigold" over both words although no word resembles it.
    std::vector<FrameTable> frames(10, FrameTable{{kCtcPieceBlank, 0.0f}});
    frames[2] = {{kCtcPieceMari, 0.0f}};
    frames[7] = {{kCtcPieceGold, 0.0f}};
    const auto matrix = logFrames(kClasses, -20.0f, frames);
    const auto vocabularyOf = [](std::size_t fillers) {
        CustomVocabularyContext vocabulary{{term("Marigold", Ids{kCtcPieceMari, kCtcPieceGold})}};
        for (std::size_t i = 0; i < fillers; ++i)
            vocabulary.terms.push_back(term("Filler" + std::to_string(i), Ids{kCtcPieceUnknown}));
        return vocabulary;
    };
    const auto run = [&](const CustomVocabularyContext& vocabulary, const std::string& heard,
                         bool enabled = true) {
        // The final argument enables the rescue, and the 0.9 minimum similarity keeps the ordinary
        // pass from replacing "hello world" by spelling.
        const VocabularyRescorer::Config config(true, 3, 1, 2.0f, 0.0f, 0.0f, enabled);
        return Access::termCentric(Access::make(vocabulary, pieceTokenizer(), config), words(heard), matrix,
                                   3.0f, 0.9f);
    };
    const auto rescued = run(vocabularyOf(9), "hello world");
    EXPECT_EQ(rescued.text, "Marigold");
    ASSERT_EQ(rescued.replacements.size(), 1u);
    EXPECT_EQ(rescued.replacements[0].originalWord, "hello world");
    EXPECT_EQ(run(vocabularyOf(10), "hello world").text, "hello world"); // 11 terms: no rescue
    EXPECT_EQ(run(vocabularyOf(0), "hello world", false).text, "hello world");
    // A span made only of stopwords is not rescued, but one other word is enough.
    EXPECT_EQ(run(vocabularyOf(0), "of the").text, "of the");     // only stopwords
    EXPECT_EQ(run(vocabularyOf(0), "of paris").text, "Marigold"); // not only stopwords
    // Words that already read as the term are left alone.
    EXPECT_EQ(Access::termCentric(Access::make(vocabularyOf(0), pieceTokenizer()), {{"marigold", 0.0, 0.8}},
                                  matrix, 3.0f, 0.9f)
                  .text,
              "marigold");
    // The rescue's own floors: a multi-word span needs the multi-word floor.
    const VocabularyRescorer::Config strict(true, 3, 1, 2.0f, 0.0f, 0.5f, true);
    // The sixth constructor argument raises the multi-word floor to 0.5, and this two-word
    // detection no longer qualifies.
    EXPECT_EQ(Access::termCentric(Access::make(vocabularyOf(0), pieceTokenizer(), strict),
                                  words("hello world"), matrix, 3.0f, 0.9f)
                  .text,
              "hello world");
    // Five words under the detection are too many.
    const auto five = words("he llo wo rl dd");
    std::vector<WordTiming> squeezed;
    for (std::size_t i = 0; i < five.size(); ++i)
        squeezed.push_back({five[i].word, 0.16 * static_cast<double>(i), 0.16 * static_cast<double>(i + 1)});
    EXPECT_EQ(
        Access::termCentric(Access::make(vocabularyOf(0), pieceTokenizer()), squeezed, matrix, 3.0f, 0.9f)
            .text,
        "he llo wo rl dd");
}

TEST(RescoringPasses, RescueKeysAreSharedByTermsThatDifferOnlyInCase) {
    // Over "mary gold" (phrase "▁mary" "▁gold" at -0.5 per piece) the spotter finds "MARIGOLD" [0, 1] at -5
    // and "Marigold" [0, 4, 1] at -6, both over the two words. With a weight of 16 tapered below 4 tokens,
    // the first boosts to -1 and loses to the phrase, the second to 3 and would win, but it shares the
    // first's key and is never tried.
    std::vector<FrameTable> frames(10, FrameTable{{kCtcPieceBlank, 0.0f}});
    frames[2] = {{kCtcPieceMari, -5.0f}, {kCtcPieceBlank, 0.0f}};
    frames[4] = {{kCtcPieceMary, -0.5f}, {kCtcPieceBlank, 0.0f}};
    frames[5] = {{kCtcPieceSpacedGold, -0.5f}, {kCtcPieceBlank, 0.0f}};
    frames[6] = {{kCtcPieceUnknown, -8.0f}, {kCtcPieceBlank, 0.0f}};
    frames[7] = {{kCtcPieceGold, -5.0f}, {kCtcPieceBlank, 0.0f}};
    const auto matrix = logFrames(kClasses, -20.0f, frames);
    const VocabularyRescorer::Config taper(true, 3, 4, 2.0f, 0.0f, 0.0f, true);
    const auto weaker = term("Marigold", Ids{kCtcPieceMari, kCtcPieceUnknown, kCtcPieceGold});
    const auto run = [&](std::vector<CustomVocabularyTerm> terms) {
        return Access::termCentric(
                   Access::make(CustomVocabularyContext{std::move(terms)}, pieceTokenizer(), taper),
                   words("mary gold"), matrix, 16.0f, 0.95f)
            .text;
    };
    // Alone, the three-piece spelling boosts past the phrase and replaces it.
    EXPECT_EQ(run({weaker}), "Marigold");
    // Listed first, "MARIGOLD" claims the key that ignores case and loses, and that key keeps the
    // winning "Marigold" from being tried.
    EXPECT_EQ(run({term("MARIGOLD", Ids{kCtcPieceMari, kCtcPieceGold}), weaker}), "mary gold");
}

TEST(RescoringPasses, WordsUnderATimeWindow) {
    // In the pause, window 0.9 to 1.0 s has midpoint 0.95, which is 0.35 from b's 0.6 and 0.45
    // from c's 1.4, so b is chosen. apart's midpoints 0.25 and 1.25 are both 0.5 from 0.75, and
    // the earlier word wins.
    const std::vector<WordTiming> spoken{{"a", 0.0, 0.4}, {"b", 0.4, 0.8}, {"c", 1.2, 1.6}};
    // Window 0.5 to 0.9 overlaps a and c but not b (0.1 to 0.2), and missing b ends the run after
    // a.
    const std::vector<WordTiming> overlapping{{"a", 0.0, 1.0}, {"b", 0.1, 0.2}, {"c", 0.3, 1.0}};
    const std::vector<WordTiming> apart{{"a", 0.0, 0.5}, {"b", 1.0, 1.5}};
    struct Case {
        const char* what;
        const std::vector<WordTiming>& words;
        double start, end;
        std::vector<std::int64_t> expected;
    } cases[] = {{"no words", {}, 0.0, 1.0, {}},
                 {"empty window", spoken, 0.5, 0.5, {}},
                 {"two words", spoken, 0.1, 0.5, {0, 1}},
                 {"across the pause", spoken, 0.5, 1.3, {1, 2}},
                 {"in the pause: nearest midpoint", spoken, 0.9, 1.0, {1}},
                 {"past the last word", spoken, 1.7, 1.9, {2}},
                 {"equal distances: earliest", apart, 0.625, 0.875, {0}},
                 {"a gap ends the run", overlapping, 0.5, 0.9, {0}}};
    for (const auto& c : cases)
        EXPECT_EQ(Access::wordIndices(c.words, c.start, c.end), c.expected) << c.what;
}

TEST(ReplacementFinalisation, PreferenceOrderAndOverlaps) {
    const std::vector<std::string> abc{"a", "b", "c"};
    // Pending replacements are ordered by similarity bucket, then shorter span, then higher
    // similarity; 0.84 and 0.86 share a bucket while 0.90 is above it. A candidate touching any
    // word already replaced is dropped whole, and replacements are listed in the order applied.
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::vector<Pending> pending;
        const char* text;
        std::vector<std::string> applied;
    } cases[] = {
        {"nothing pending", {"the", "", "cat"}, {}, "the cat", {}},
        {"a two-word replacement",
         {"mary", "gold", "sat"},
         {{0.9f, {0, 1}, "Marigold"}},
         "Marigold sat",
         {"mary gold"}},
        {"same bucket: the shorter span", abc, {{0.86f, {0, 1}, "X"}, {0.84f, {1}, "Y"}}, "a Y c", {"b"}},
        {"higher bucket whatever the span", abc, {{0.84f, {1}, "Y"}, {0.90f, {0, 1}, "X"}}, "X c", {"a b"}},
        {"same bucket and span: higher similarity",
         abc,
         {{0.84f, {1}, "Y"}, {0.86f, {1}, "Z"}},
         "a Z c",
         {"b"}},
        {"disjoint: both, best first", abc, {{0.7f, {0}, "P"}, {0.9f, {2}, "Q"}}, "P b Q", {"c", "a"}},
        {"one shared word drops the whole candidate",
         abc,
         {{0.9f, {0, 1}, "X"}, {0.8f, {1, 2}, "Y"}},
         "X c",
         {"a b"}},
        {"an empty span is passed over", abc, {{0.9f, {}, "X"}}, "a b c", {}},
        {"the replaced word's punctuation goes",
         {"the", "cat,", "sat"},
         {{0.9f, {1}, "Catalyst"}},
         "the Catalyst sat",
         {"cat,"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = Access::finalize(c.words, c.pending);
        // Empty words such as the "" of the first case vanish when the text is rebuilt.
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.wasModified, !c.applied.empty());
        std::vector<std::string> applied;
        for (const auto& r : out.replacements)
            applied.push_back(r.originalWord);
        EXPECT_EQ(applied, c.applied);
    }
    // The fixture gives every pending entry scores -3 and -1 and the reason "why", and these must
    // be copied into the result unchanged.
    const auto one = Access::finalize(abc, {{0.9f, {1}, "B"}}).replacements.at(0);
    EXPECT_EQ(one.originalWord, "b");
    EXPECT_EQ(one.replacementWord, "B");
    EXPECT_EQ(one.originalScore, -3.0f);
    EXPECT_EQ(one.replacementScore, -1.0f);
    EXPECT_TRUE(one.shouldReplace);
    EXPECT_EQ(one.reason, "why");
}

TEST(RescoringPasses, EntryPicksThePassAndReadsWordsFromTokens) {
    // "mary gold" heard as "▁mary" "▁gold"; the evidence either holds "▁mari" "gold" or "▁mary" "▁gold".
    const std::vector<TokenTiming> tokens{{"▁mary", 2, 0.0, 0.4, 1.0f}, {"▁gold", 3, 0.4, 0.8, 1.0f}};
    // Frames are blank except 2 and 7, with every other class at -8, so the chosen pair alone
    // decides which spelling the evidence supports.
    const auto evidence = [](std::int64_t first, std::int64_t second) {
        std::vector<FrameTable> frames(10, FrameTable{{kCtcPieceBlank, 0.0f}});
        frames[2] = {{first, 0.0f}};
        frames[7] = {{second, 0.0f}};
        return logFrames(kClasses, -8.0f, frames);
    };
    const CustomVocabularyContext vocabulary{{term("Marigold", Ids{kCtcPieceMari, kCtcPieceGold})}};
    // The tree flag picks the pass, and both passes must reach the same outcome.
    for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "word-centric" : "term-centric");
        const auto rescorer =
            Access::make(vocabulary, pieceTokenizer(), VocabularyRescorer::Config::defaults(), tree);
        const auto term = rescorer.ctcTokenRescore(
            "mary gold", tokens, evidence(kCtcPieceMari, kCtcPieceGold), 0.08, 3.0f, 0.1, 0.5f);
        EXPECT_EQ(term.text, "Marigold");
        EXPECT_EQ(term.replacements.size(), 1u);
        const auto phrase = rescorer.ctcTokenRescore(
            "mary gold", tokens, evidence(kCtcPieceMary, kCtcPieceSpacedGold), 0.08, 3.0f, 0.1, 0.5f);
        EXPECT_EQ(phrase.text, "mary gold");
        EXPECT_FALSE(phrase.wasModified);
    }
}

} // namespace
