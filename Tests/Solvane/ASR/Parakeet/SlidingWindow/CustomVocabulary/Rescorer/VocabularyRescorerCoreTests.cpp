/*
 * Tests the vocabulary rescorer's configuration and its standalone helpers: the adaptive weight
 * formula, how settings are read from the environment, the checks `create` makes, word timings
 * built from tokenizer pieces, comparison forms and string similarity, capitalisation transfer,
 * and the normalised forms of terms. Rescorers for the helper tests come from
 * `VocabularyRescorerTestAccess::make` with `pieceTokenizer()`, so no model is loaded. Environment
 * changes go through `ScopedOverride` objects, so each one is bound to the scope of its object.
 * Each test sets up its own inputs and shares no state with the others.
 */
#include "RescorerFixture.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerError.hpp"

#include "Platform/Foundation/Environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace solvane;
using namespace solvane::rescorer_test;
using Config = VocabularyRescorer::Config;
using Env = foundation::environment::ScopedOverride;

namespace {

// Builds a config whose spotter similarity minima are both 0 and whose last flag is true, so only
// the taper settings vary between cases.
Config config(bool adaptive, std::int64_t reference, std::int64_t pivot, float exponent) {
    return Config(adaptive, reference, pivot, exponent, 0.0f, 0.0f, true);
}

// Traced for reference 3 and pivot 1: counts up to 3 keep w. Above 3 the weight is w·(1 +
// 0.3·log2(n/3)), so 6, 12 and 24 tokens give factors 1.3, 1.6 and 1.9. With pivot 4 and exponent
// 2, counts below the pivot scale w by (n/4)², so 2 tokens give w/4. At n = 4 the taper stops and
// the growth term applies instead. With adaptive off, w passes through for any count.
TEST(VocabularyRescorerConfig, AdaptiveWeightTapersShortTermsAndGrowsLongOnes) {
    const float w = 4.5f;
    struct Case {
        Config config;
        std::int64_t tokens;
        float expected;
    } cases[] = {
        {config(true, 3, 1, 2.0f), 0, w},
        {config(true, 3, 1, 2.0f), 3, w},
        {config(true, 3, 1, 2.0f), 6, w * 1.3f},
        {config(true, 3, 1, 2.0f), 12, w * 1.6f},
        {config(true, 3, 1, 2.0f), 24, w * 1.9f},
        // Below a pivot of 4 the weight shrinks with the square of the share; a count of 0 counts as 1.
        {config(true, 3, 4, 2.0f), 0, w / 16},
        {config(true, 3, 4, 2.0f), 1, w / 16},
        {config(true, 3, 4, 2.0f), 2, w / 4},
        {config(true, 3, 4, 2.0f), 3, w * 9 / 16},
        {config(true, 3, 4, 2.0f), 4, w * (1.0f + 0.3f * std::log2(4.0f / 3.0f))},
        {config(false, 3, 4, 2.0f), 0, w},
        {config(false, 3, 4, 2.0f), 100, w},
    };
    for (const auto& c : cases) {
        // The trace names the pivot, the adaptive flag and the token count, so a failing row can
        // be found among rows that share a weight.
        SCOPED_TRACE(::testing::Message() << "pivot " << c.config.shortTermCbwTaperPivot() << ", adaptive "
                                          << c.config.useAdaptiveThresholds() << ", tokens " << c.tokens);
        EXPECT_FLOAT_EQ(c.config.adaptiveCbw(w, c.tokens), c.expected);
    }
}

// `fromEnvironment` reads the variables again on each call. Only a plain integer pivot is taken.
// "4.0", an empty string, a word or an unset variable all fall back to 1. `defaults()` is compared
// against a copy taken before any override, so it must not change when the environment does.
TEST(VocabularyRescorerConfig, EnvironmentIsReadByTheReadersAndFrozenInTheDefault) {
    const Config frozen = Config::defaults();
    struct Case {
        const char* pivot;
        std::int64_t expected;
    } pivots[] = {{"4", 4}, {"4.0", 1}, {"", 1}, {"four", 1}, {nullptr, 1}};
    for (const auto& c : pivots) {
        SCOPED_TRACE(c.pivot ? c.pivot : "(unset)");
        Env pivot{"SOLVA_CBW_TAPER_PIVOT", c.pivot ? std::optional<std::string>(c.pivot) : std::nullopt};
        EXPECT_EQ(Config::fromEnvironment().shortTermCbwTaperPivot(), c.expected);
        EXPECT_EQ(Config::defaults(), frozen); // a later change does not reach the default
    }
    struct Flag {
        const char* value;
        bool expected;
    } flags[] = {{"OFF", false}, {"No", false}, {"2", true}, {"yes", true}};
    for (const auto& f : flags) {
        Env rescue{"SOLVA_SPOTTER_RESCUE", f.value};
        EXPECT_EQ(Config::fromEnvironment().spotterRescueEnabled(), f.expected) << f.value;
    }
    // The three float settings are set together and read back with one `fromEnvironment` call.
    // Reference count and adaptive mode are not overridden here, so they must keep their values of
    // 3 and true.
    Env exponent{"SOLVA_CBW_TAPER_EXP", "1.5"}, single{"SOLVA_SPOTTER_MIN_SIM", "0.7"},
        multi{"SOLVA_SPOTTER_MIN_SIM_MULTI", "0.8"};
    const Config read = Config::fromEnvironment();
    EXPECT_FLOAT_EQ(read.shortTermCbwTaperExponent(), 1.5f);
    EXPECT_FLOAT_EQ(read.spotterRescueMinSimilarity(), 0.7f);
    EXPECT_FLOAT_EQ(read.spotterRescueMultiWordMinSimilarity(), 0.8f);
    EXPECT_EQ(read.referenceTokenCount(), 3);
    EXPECT_TRUE(read.useAdaptiveThresholds());
}

// `create` loads a tokenizer from the folder it is given, so a `tokenizer.json` is written first.
// Each rejected config must throw `VocabularyRescorerError` whose message names the offending
// field. A reference count of zero or below, an infinite exponent, a NaN single-word minimum and a
// negative-infinite multi-word minimum are each rejected.
TEST(VocabularyRescorerCreate, RejectsConfigurationsThatBreakEveryWeight) {
    const foundation::ScopedTemporaryDirectory folder("rescorer-create");
    std::ofstream(folder.path() / "tokenizer.json") << ondrel::test::kCtcPieceTokenizerJson;
    const auto create = [&](const Config& c) {
        return VocabularyRescorer::create(CtcKeywordSpotter(ondrel::test::kCtcPieceBlank), {}, c,
                                          folder.path());
    };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        Config config;
        const char* named;
    } cases[] = {{config(true, 0, 1, 2.0f), "referenceTokenCount"},
                 {config(true, -2, 1, 2.0f), "referenceTokenCount"},
                 {config(true, 3, 4, inf), "shortTermCbwTaperExponent"},
                 {Config(true, 3, 1, 2.0f, nan, 0.0f, true), "spotterRescueMinSimilarity"},
                 {Config(true, 3, 1, 2.0f, 0.0f, -inf, true), "spotterRescueMultiWordMinSimilarity"}};
    for (const auto& c : cases) {
        try {
            create(c.config);
            ADD_FAILURE() << "accepted " << c.named;
        } catch (const VocabularyRescorerError& error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
    // Read from the environment, the error names the variable too ("inf" and "nan" parse as floats).
    const std::pair<const char*, const char*> variables[] = {{"SOLVA_CBW_TAPER_EXP", "inf"},
                                                             {"SOLVA_SPOTTER_MIN_SIM", "nan"}};
    for (const auto& [variable, value] : variables) {
        Env bad{variable, value};
        try {
            create(Config::fromEnvironment());
            ADD_FAILURE() << "accepted " << variable;
        } catch (const VocabularyRescorerError& error) {
            EXPECT_NE(std::string(error.what()).find(variable), std::string::npos) << error.what();
        }
    }
    // The lower edges pass: a reference count of 1 and an exponent of 0.
    EXPECT_NO_THROW(create(config(true, 1, 4, 0.0f)));
    // A folder without a tokenizer fails in the tokenizer loader with `tokenizerNotFound`, not
    // with a rescorer error.
    try {
        VocabularyRescorer::create(CtcKeywordSpotter(5), {}, Config::defaults(), folder.path() / "none");
        ADD_FAILURE() << "no tokenizer";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
    }
}

// A piece with a boundary marker starts a new word, and the marker is dropped from the text. A
// piece without the marker is appended to the current word and extends its end time. "<blank>" and
// "<pad>" pieces are skipped entirely. "▁Yor" + "k" therefore becomes "York" spanning 0.2–0.4.
TEST(VocabularyRescorerUtilities, WordTimingsFromPieces) {
    const auto rescorer = VocabularyRescorerTestAccess::make({}, pieceTokenizer());
    const auto timing = [](std::string piece, double start, double end) {
        return TokenTiming{std::move(piece), 0, start, end, 1.0f};
    };
    using Words = std::vector<WordTiming>;
    const Words newYork{{"New", 0.0, 0.2}, {"York", 0.2, 0.4}};
    EXPECT_EQ(rescorer.buildWordTimings(
                  {timing("▁New", 0.0, 0.2), timing("▁Yor", 0.2, 0.3), timing("k", 0.3, 0.4)}),
              newYork);
    EXPECT_EQ(rescorer.buildWordTimings({timing("▁New", 0.0, 0.2), timing("▁Yor", 0.2, 0.3),
                                         timing("<blank>", 0.3, 0.3), timing("<pad>", 0.3, 0.3),
                                         timing("k", 0.3, 0.4)}),
              newYork);
    // A lone boundary piece starts an empty word: the next piece starts the word afresh.
    EXPECT_EQ(rescorer.buildWordTimings({timing(" ", 0.0, 0.1), timing("ing", 0.1, 0.3)}),
              (Words{{"ing", 0.1, 0.3}}));
    // No pieces, or only blanks, give no words.
    EXPECT_TRUE(rescorer.buildWordTimings({}).empty());
    EXPECT_TRUE(
        rescorer.buildWordTimings({timing("<blank>", 0.0, 0.1), timing("<blank>", 0.1, 0.2)}).empty());

    // Only a leading marker counts as a boundary. Stripping removes exactly one marker, so a
    // doubled prefix keeps its second copy.
    EXPECT_TRUE(isWordBoundary("▁a") && isWordBoundary(" a") && !isWordBoundary("a▁"));
    EXPECT_EQ(stripWordBoundaryPrefix("▁▁a"), "▁a");
    EXPECT_EQ(stripWordBoundaryPrefix("  a"), " a");
    EXPECT_EQ(stripWordBoundaryPrefix("ab"), "ab");
}

// Comparison forms are lower-cased (accented letters too). Punctuation is dropped except for
// hyphens and apostrophes inside a word, so "e.g." becomes "eg". Tabs and newlines become single
// spaces, runs of spaces collapse, and the ends are trimmed.
TEST(VocabularyRescorerUtilities, ComparisonFormsAndSimilarity) {
    struct Case {
        const char* text;
        const char* form;
    } forms[] = {{"Hello, World!", "hello world"},
                 {"rock-n'-roll  ", "rock-n'-roll"},
                 {"e.g.", "eg"},
                 {"?!?!", ""},
                 {"a\tb\nc", "a b c"},
                 {"a\rb", "ab"}, // a carriage return is dropped, not a separator
                 {" a , \t b ", "a b"},
                 {"Café ÉTÉ 42", "café été 42"}};
    for (const auto& c : forms)
        EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(c.text), c.form) << c.text;

    // The cases fit one minus edit distance over the longer length. One substitution in ten
    // characters gives 0.9, and "ab" against "" gives 0. Two empty strings count as identical, and
    // case does not matter.
    struct Pair {
        const char* a;
        const char* b;
        float similarity;
    } pairs[] = {{"kubernetes", "kubernetis", 0.9f},
                 {"kubernetes", "cooper netties", 0.5f},
                 {"", "", 1.0f},
                 {"KUBE", "kube", 1.0f},
                 {"caf\u00e9", "cafe\u0301", 1.0f}, // one character either way
                 {"ab", "", 0.0f}};
    for (const auto& p : pairs)
        EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity(p.a, p.b), p.similarity) << p.a << " / " << p.b;
}

// Only the original's first character decides. An upper-case first letter upper-cases the
// replacement's first letter and leaves the rest alone ("iPhone" becomes "IPhone"). A lower-case
// or empty original leaves the replacement untouched. "ß" upper-cases to "SS", so the result can
// grow by a character.
TEST(VocabularyRescorerUtilities, CapitalisationFollowsTheFirstCharacterOnly) {
    const auto rescorer = VocabularyRescorerTestAccess::make({}, pieceTokenizer());
    struct Case {
        const char* original;
        const char* replacement;
        const char* expected;
    } cases[] = {{"Cooper", "kubernetes", "Kubernetes"},
                 {"cooper", "kubernetes", "kubernetes"},
                 {"Iphone", "iPhone", "IPhone"},
                 {"cooper", "NASA", "NASA"},
                 {"NASA", "nasa", "Nasa"},
                 {"", "kubernetes", "kubernetes"},
                 {"Ärger", "ßa", "SSa"}};
    for (const auto& c : cases)
        EXPECT_EQ(rescorer.preserveCapitalization(c.original, c.replacement), c.expected) << c.original;
}

// "kubernetes!" normalises to the term's own form and is kept once. The alias "?" normalises to
// empty and is dropped. In every case here, the number beside a form equals its word count.
TEST(VocabularyRescorerUtilities, FormsOfATermAndOfTheVocabulary) {
    const CustomVocabularyContext vocabulary{
        {term("Kubernetes", Ids{0}, std::vector<std::string>{"kubernetes!"}),
         term("New York", Ids{0}, std::vector<std::string>{"NYC", "?"}),
         term("new york", Ids{0}, std::vector<std::string>{"Big Apple"})}};
    const auto rescorer = VocabularyRescorerTestAccess::make(vocabulary, pieceTokenizer());
    using Forms = std::vector<VocabularyRescorer::NormalizedForm>;
    EXPECT_EQ(rescorer.buildNormalizedForms(vocabulary.terms[0]), (Forms{{"kubernetes", 1}}));
    // Aliases of every term with the same lower-cased text count, once each, in first-seen order.
    EXPECT_EQ(rescorer.buildNormalizedForms(vocabulary.terms[1]),
              (Forms{{"new york", 2}, {"nyc", 1}, {"big apple", 2}}));
    EXPECT_EQ(rescorer.buildNormalizedForms(vocabulary.terms[2]),
              (Forms{{"new york", 2}, {"nyc", 1}, {"big apple", 2}}));
    // The vocabulary set is the union of all terms' forms, with duplicates collapsed, so "new
    // york" appears once.
    EXPECT_EQ(rescorer.buildVocabularyNormalizedSet(),
              (std::unordered_set<std::string>{"kubernetes", "new york", "nyc", "big apple"}));
}

} // namespace
