/*
 * Tests the PocketTTS text-chunking functions directly, with no model runtime. They cover
 * splitting into sentences by language, cutting at clauses and words under a token budget, merging
 * pieces into chunks with a mid-sentence flag, and normalizing text along with the frame estimate.
 * Every budget is counted by one shared tokenizer made of single-character pieces. Each test
 * compares whole outputs against case tables, so a changed rule shows up as the exact case that
 * moved.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "Support/PocketTtsFixtures.hpp"

#include <gtest/gtest.h>

using namespace solvane;
using namespace solvane::PocketTtsSynthesizer;
using Strings = std::vector<std::string>;

namespace {

// One piece per printable ASCII character and the word marker: a text of n ASCII characters counts n + 1
// tokens (the leading marker), so the budgets below can be read off the strings.
const SentencePieceTokenizer& characterTokenizer() {
    // The tokenizer is built once in a function-local static and shared by every test; each piece
    // gets the same score of -1.
    static const SentencePieceTokenizer tokenizer = [] {
        ondrel::test::TokenizerPieces pieces{{"\xE2\x96\x81", -1}};
        // The range starts at '!', so space has no piece of its own and only the marker piece
        // separates words.
        for (char c = '!'; c <= '~'; ++c) pieces.push_back({std::string(1, c), -1});
        return SentencePieceTokenizer(ondrel::test::tokenizerModelBytes(pieces));
    }();
    return tokenizer;
}

// The two languages differ on abbreviations: in the cases below, "m." ends a sentence in English
// but not in French.
constexpr auto english = PocketTtsLanguage::english;
constexpr auto french = PocketTtsLanguage::french24L;

} // namespace

TEST(PocketTtsTextChunking, SentenceEnds) {
    const struct {
        const char* text;
        PocketTtsLanguage language;
        Strings sentences;
    } cases[] = {
        {"Dr. Smith went home. He slept.", english, {"Dr. Smith went home.", "He slept."}},
        {"J. R. Tolkien wrote. It sold.", english, {"J. R. Tolkien wrote.", "It sold."}},
        {"Pi is 3.14 today. Yes", english, {"Pi is 3.14 today.", "Yes"}},
        {"Go now etc.! Really? Ok", english, {"Go now etc.!", "Really?", "Ok"}},
        {"Bonjour m. Dupont. Il rit.", english, {"Bonjour m.", "Dupont.", "Il rit."}},
        {"Bonjour m. Dupont. Il rit.", french, {"Bonjour m. Dupont.", "Il rit."}},
        {"Voir Mme. Roux vs. lui.", french, {"Voir Mme. Roux vs.", "lui."}},
        {"Line one\nline two. End", english, {"Line one\nline two.", "End"}},
        {"  ", english, {}},
    };
    // Streaming the input text names the failing case, since the table has no case names.
    for (const auto& c : cases) EXPECT_EQ(splitSentences(c.text, c.language), c.sentences) << c.text;
}

TEST(PocketTtsTextChunking, ClauseAndWordCuts) {
    // The comma inside "1,000" does not cut, and each cut keeps its punctuation on the part before
    // it.
    EXPECT_EQ(splitAtClauseBoundaries("It cost 1,000 dollars, 5 of them; all: gone"),
              (Strings{"It cost 1,000 dollars,", "5 of them;", "all:", "gone"}));
    const auto& t = characterTokenizer();
    // "aa bb cc" is 9 tokens; the lone "dd" takes "cc" from the part before.
    EXPECT_EQ(splitAtWordBoundaries("aa bb cc dd", t, 9), (Strings{"aa bb", "cc dd"}));
    // "aa bb cc" is 8 characters plus the marker, so 9 tokens, which exactly fills the budget; "dd
    // ee" is 6 tokens and stays whole.
    EXPECT_EQ(splitAtWordBoundaries("aa bb cc dd ee", t, 9), (Strings{"aa bb cc", "dd ee"}));
    // A word over the budget is cut into runs of characters that fit: every character is spoken.
    EXPECT_EQ(splitOversizedSentence("abcdefghijklmnop", t, 5), (Strings{"abcd", "efgh", "ijkl", "mnop"}));
    // "cccccccccc" is 11 tokens, over 9, so it yields an 8-character run that fills the budget;
    // the leftover "cc" then joins " dd,".
    EXPECT_EQ(splitOversizedSentence("aa bb, cccccccccc dd, ee", t, 9),
              (Strings{"aa bb,", "cccccccc", "cc dd,", "ee"}));
}

TEST(PocketTtsTextChunking, ChunksMergeWithinTheBudgetAndTheirFlags) {
    const auto& t = characterTokenizer();
    // Whitespace around the text is trimmed, and the two short sentences share one chunk.
    EXPECT_EQ(chunkTextWithMetadata(" \n Hi. Yo! \t", t, 50, english), (std::vector<TextChunk>{{"Hi. Yo!", false}}));
    // An empty text still gives one empty chunk, while a blank text gives no sentences at all.
    EXPECT_EQ(chunkTextWithMetadata("", t, 50, english), (std::vector<TextChunk>{{"", false}}));
    // "Aa. Bb." is 8 tokens: it merges, "Cc." no longer fits.
    EXPECT_EQ(chunkTextWithMetadata("Aa. Bb. Cc.", t, 8, english),
              (std::vector<TextChunk>{{"Aa. Bb.", false}, {"Cc.", false}}));
    // The long sentence's first part merges with the sentence before it; its later parts carry the flag.
    EXPECT_EQ(chunkTextWithMetadata("Aa. one two three four five six.", t, 12, english),
              (std::vector<TextChunk>{{"Aa. one two", false}, {"three four", true}, {"five six.", true}}));
    // With a budget of 5 the sentence splits into three chunks; only its first carries false, and
    // "Ok." starts a new sentence.
    EXPECT_EQ(chunkTextWithMetadata("\xE2\x80\x9CHi\xE2\x80\x9D it\xE2\x80\x99s. Ok.", t, 5, english),
              (std::vector<TextChunk>{{"\"Hi\"", false}, {"it's", true}, {".", true}, {"Ok.", false}}));
}

// In these cases, short texts get eight leading spaces and 3, and longer ones get 1; mid-sentence
// text keeps its case and gets no closing period.
TEST(PocketTtsTextChunking, Normalization) {
    const struct {
        const char* text;
        bool mid;
        PocketTtsLanguage language;
        NormalizedText want;
    } cases[] = {
        {"", false, english, {"        ", 3}},
        {"hello world", false, english, {"        Hello world.", 3}},
        {"one two three four five", false, english, {"One two three four five.", 1}},
        {"a b c d e f,;", false, english, {"A b c d e f.", 1}},
        {"and then,", true, english, {"and then,", 1}},
        {"so it goes on and on", true, english, {"so it goes on and on", 1}},
        {"line one\n\n  line\ttwo  ", false, english, {"        Line one line two.", 3}},
        {"it\xE2\x80\x99s \xE2\x80\x9Cok\xE2\x80\x9D", false, english, {"        It's \"ok\".", 3}},
        {"\xC2\xAB\xC2\xA0oui\xE2\x80\xAF\xC2\xBB", false, french, {"        \" oui \".", 3}},
        {"\xC2\xAB\xC2\xA0oui\xE2\x80\xAF\xC2\xBB", false, english, {"        \xC2\xAB oui \xC2\xBB.", 3}},
        {"\xC3\x9F" "e ja", false, english, {"        SSe ja.", 3}},
        {"Why?", false, english, {"        Why?", 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeText(c.text, c.mid, c.language), c.want) << c.text;
    // A blank text still gets 25 frames; "  one  two " counts as two words despite its extra
    // spaces.
    EXPECT_EQ(estimateMaxFrames(""), 25);
    EXPECT_EQ(estimateMaxFrames("one"), 37);
    EXPECT_EQ(estimateMaxFrames("  one  two "), 50);
}
