// The language guard's rules: script classes, Devanagari word counts, the audio threshold, the
// keep-repair rules and language-tag roots.
#include "OndrelNemotronCore/LanguageGuard.hpp"

#include <gtest/gtest.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <unordered_set>

namespace ondrel_nemotron {
namespace {

using namespace LanguageGuard;
using Reason = OpeningRepairReason;

// Each list goes through two checks. Every entry must already be in NFC form, and a word that is
// not is printed through the streamed message. The number of distinct entries must match the
// expected count, so adding or removing a distinct word fails the test but a repeated entry does
// not.
TEST(LanguageGuard, WordListsHaveTheirDistinctNfcEntriesAndTheDevanagariListsShareNone) {
    auto distinct = [](const std::vector<std::string_view>& list) {
        std::unordered_set<std::string_view> set(list.begin(), list.end());
        UErrorCode status = U_ZERO_ERROR;
        const auto* nfc = icu::Normalizer2::getNFCInstance(status);
        for (auto word : list)
            EXPECT_TRUE(nfc->isNormalized(icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), word.size())), status))
                << word;
        return set.size();
    };
    EXPECT_EQ(distinct(hindiFunctionWordList()), 71u);
    EXPECT_EQ(distinct(englishFunctionWordInDevanagariList()), 64u);
    EXPECT_EQ(distinct(englishFunctionWordList()), 49u);
    // Each pair drawn from the two Devanagari lists must differ, so no word appears in both the
    // Hindi list and the English-in-Devanagari list.
    for (auto word : hindiFunctionWordList())
        for (auto other : englishFunctionWordInDevanagariList()) EXPECT_NE(word, other);
}

TEST(LanguageGuard, UnsupportedScriptScalars) {
    struct Case {
        std::string text;
        bool unsupported;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"Hello, world! 123", false},
        {"caf\u00E9 na\u00EFve \u0159 \u1E9E", false},       // Latin-1, Extended-A, Extended Additional
        {"\u0928\u092E\u0938\u094D\u0924\u0947 \u0966\u0967 \u0964", false}, // Devanagari letters, digits, danda
        {"\u3002 \u20AC \u0663 \u2014 \U0001F600 \u00AB\u00BB", false}, // punctuation, symbols, digits of any script
        {"\u00BFqu\u00E9?", true},                              // inverted question mark
        {"\u00A1hola", true},                                   // inverted exclamation mark
        {"\u00AA", true}, {"\u00BA", true}, {"\u00B5", true},   // letters below U+00C0
        {"cafe\u0301", true},                                   // combining acute outside the ranges
        {"\u043F\u0440\u0438\u0432\u0435\u0442", true},         // Cyrillic
        {"a \u03B1", true},                                     // Greek
        {"\u0645\u0631\u062D\u0628\u0627", true},               // Arabic
        {"\u4F60\u597D", true}, {"\u3072\u3089\u304C\u306A", true}, {"\u30AB\u30BF", true},
        {"\u0926 \u0911\u092B \u090F\u0902\u0921 \u091F\u0942 \u0434", true}, // Cyrillic wins over Devanagari
    };
    // The text is streamed on failure so the failing case can be found in the table.
    for (const auto& c : cases) EXPECT_EQ(containsUnsupportedScript(c.text), c.unsupported) << c.text;
    // This text holds four English-list Devanagari words, which alone would give
    // englishInDevanagari, plus one Cyrillic letter. The reason reported is unsupportedScript, so
    // the script check wins over the word counts.
    EXPECT_EQ(openingRepairReason("\u0926 \u0911\u092B \u090F\u0902\u0921 \u091F\u0942 \u0434"), Reason::unsupportedScript);
    EXPECT_EQ(openingRepairReason(""), std::nullopt);
}

TEST(LanguageGuard, DevanagariWordCounts) {
    // H: है का मैं ; E: द ऑफ एंड टू विथ ; neutral: राम घर पानी
    const std::string h1 = "\u0939\u0948", h2 = "\u0915\u093E";
    const std::string e1 = "\u0926", e2 = "\u0911\u092B", e3 = "\u090F\u0902\u0921", e4 = "\u091F\u0942",
                      e5 = "\u0935\u093F\u0925";
    const std::string n1 = "\u0930\u093E\u092E", n2 = "\u0918\u0930", n3 = "\u092A\u093E\u0928\u0940";
    struct Case {
        std::string text;
        std::optional<Reason> reason;
    };
    // In these cases only Devanagari words count toward the tallies. A three-word text is not
    // flagged even when all three words are English-list words. The H1/E2 and H1/E3 pair, together
    // with H2/E5, brackets how far the English count must outweigh the Hindi one.
    const std::vector<Case> cases = {
        {e1 + " " + e2 + " " + e3, std::nullopt},                             // three words
        {e1 + " the " + e2 + " cat " + e3, std::nullopt},                     // Latin words do not count
        {e1 + " " + e2 + " " + n1 + " " + n2, Reason::englishInDevanagari},   // H 0, E 2
        {e1 + " " + e2 + " " + h1 + " " + n1, std::nullopt},                  // H 1, E 2
        {e1 + " " + e2 + " " + e3 + " " + h1, Reason::englishInDevanagari},   // H 1, E 3
        {e1 + " " + e2 + " " + e3 + " " + e4 + " " + e5 + " " + h1 + " " + h2, std::nullopt}, // H 2, E 5
        {e1 + " " + e1 + "," + e1 + "." + n3, Reason::englishInDevanagari},  // every occurrence counts
        {n1 + " " + n2 + " " + n3 + " " + n1, std::nullopt},
        // U+095B (precomposed za, outside NFC) equals the list's ज़ (ja + nukta)
        {"\u0907\u095B \u0907\u095B " + n1 + " " + n2, Reason::englishInDevanagari},
    };
    // Each case compares the whole optional result, so returning a reason where none is expected
    // fails just as a wrong reason does.
    for (const auto& c : cases) EXPECT_EQ(openingRepairReason(c.text), c.reason) << c.text;
    // devanagariWords keeps only Devanagari runs. It splits at spaces and punctuation, drops the
    // Latin "ok", and leaves the comma and the exclamation mark out of the words.
    EXPECT_EQ(devanagariWords("\u0928\u092E\u0938\u094D\u0924\u0947, ok \u0930\u093E\u092E!"),
              (std::vector<std::string>{"\u0928\u092E\u0938\u094D\u0924\u0947", "\u0930\u093E\u092E"}));
}

TEST(LanguageGuard, EnoughOpeningAudio) {
    // At 16000 Hz the boundary is exactly 32000 samples, which is unsupportedScriptDecisionSeconds
    // (2.0) times the rate. One sample fewer is not enough.
    EXPECT_FALSE(hasEnoughOpeningAudio(Reason::unsupportedScript, 31999, 16000));
    EXPECT_TRUE(hasEnoughOpeningAudio(Reason::unsupportedScript, 32000, 16000));
    // A zero sample rate is never enough, even with a million samples.
    EXPECT_FALSE(hasEnoughOpeningAudio(Reason::unsupportedScript, 1000000, 0));
    // englishInDevanagari needs no opening audio at all: zero samples still pass.
    EXPECT_TRUE(hasEnoughOpeningAudio(Reason::englishInDevanagari, 0, 16000));
    EXPECT_EQ(unsupportedScriptDecisionSeconds, 2.0);
}

TEST(LanguageGuard, KeepEnglishRepair) {
    const std::string deva4 = "\u0926 \u0911\u092B \u090F\u0902\u0921 \u091F\u0942";
    // wordsOf(n) builds a primary of exactly n one-letter Cyrillic words, so the
    // candidate-to-primary word ratio can be set precisely.
    auto wordsOf = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string("\u043F");
        return s;
    };
    struct Case {
        std::string primary, candidate;
        Reason reason;
        bool keep;
    };
    // With the three-word candidate, a primary of up to six words keeps the repair and seven does
    // not. A two-word candidate is refused even against a two-word primary.
    const std::vector<Case> cases = {
        {wordsOf(2), "The cat", Reason::unsupportedScript, false},           // two candidate words
        {wordsOf(6), "The cat sat.", Reason::unsupportedScript, true},       // "the" after lower-casing
        {wordsOf(7), "The cat sat.", Reason::unsupportedScript, false},      // 2 x 3 < 7
        {"", "The cat sat.", Reason::unsupportedScript, true},               // P = 0
        {wordsOf(3), "Dogs run fast", Reason::unsupportedScript, false},     // no function word
        {wordsOf(3), "\"(THE)\" dogs run", Reason::unsupportedScript, true}, // punctuation trimmed
        {wordsOf(3), "the cat \u0926", Reason::unsupportedScript, false},    // Devanagari in the candidate
        {wordsOf(3), "the cat \u043F", Reason::unsupportedScript, false},    // unsupported letter
        {wordsOf(3), "", Reason::unsupportedScript, false},
        {deva4, "the cat sat", Reason::englishInDevanagari, true},
        {deva4 + " x", "the cat sat", Reason::englishInDevanagari, false},   // an ASCII letter in the primary
        {"just latin", "the cat sat", Reason::englishInDevanagari, false},   // no Devanagari in the primary
    };
    // The primary and the candidate are both printed on failure, since the verdict depends on
    // both.
    for (const auto& c : cases)
        EXPECT_EQ(shouldKeepEnglishRepair(c.primary, c.candidate, c.reason), c.keep) << c.primary << " / " << c.candidate;
    // words splits on tabs, newlines, no-break spaces and runs of spaces, producing no empty words
    // at either end.
    EXPECT_EQ(words(" a\tb\n\u00A0c  "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LanguageGuard, UnsupportedLanguageTags) {
    const std::set<std::string> en{"en"}, both{"en", "hi"};
    // An absent tag or a blank tag is never reported as unsupported.
    EXPECT_FALSE(isUnsupportedLanguageTag(std::nullopt, en));
    EXPECT_FALSE(isUnsupportedLanguageTag("  ", en));
    // Surrounding whitespace is trimmed and case is ignored, and only the root before the hyphen
    // is compared. So " EN-us\n" matches the allowed "en".
    EXPECT_FALSE(isUnsupportedLanguageTag(" EN-us\n", en));
    EXPECT_TRUE(isUnsupportedLanguageTag("hi-IN", en));
    EXPECT_FALSE(isUnsupportedLanguageTag("hi", both));
    // A tag that starts with a hyphen, or that is made only of hyphens, is not flagged.
    EXPECT_FALSE(isUnsupportedLanguageTag("-hi", both));
    EXPECT_TRUE(isUnsupportedLanguageTag("fr", both));
    EXPECT_FALSE(isUnsupportedLanguageTag("---", en));
}

TEST(LanguageGuard, ReasonRawValues) {
    // The raw value is the enumerator's exact spelling.
    EXPECT_EQ(rawValue(Reason::englishInDevanagari), "englishInDevanagari");
    EXPECT_EQ(OpeningRepairReasonFromRawValue("unsupportedScript"), Reason::unsupportedScript);
    // Parsing is case-sensitive: the capitalised spelling gives no reason.
    EXPECT_EQ(OpeningRepairReasonFromRawValue("UnsupportedScript"), std::nullopt);
}

} // namespace
} // namespace ondrel_nemotron
