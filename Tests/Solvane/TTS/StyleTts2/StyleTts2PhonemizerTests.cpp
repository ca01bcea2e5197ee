// The phonemizer's rule order over small lexicon tables and a scripted G2P step.
#include "Solvane/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/EnglishNumberForms.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace solvane {
namespace {

using ondrel::test::LogCapture;
using Level = AppLogger::Level;
using Table = StyleTTS2Phonemizer::WordTable;

// Letters and words as written; the lexicon's shorthands A and I expand on the way out.
Table caseSensitiveTable() {
    return {{"A", {"A"}},      {"I", {"I"}},      {"U", {"j", "u"}}, {"S", {"ɛ", "s"}},
            {"N", {"ɛ", "n"}}, {"B", {"b", "i"}}, {"C", {"s", "i"}}, {"NASA", {"n", "æ", "s", "ə"}},
            {"Empty", {}}};
}

Table lowerTable() {
    return {{"hello", {"h", "ə", "l", "O"}},
            {"world", {"w", "ɜ", "ɹ", "l", "d"}},
            {"ai", {"ʌ"}},
            {"us", {"ʌ", "s"}},
            {"icecream", {"I", "s", "k", "ɹ", "i", "m"}},
            {"don't", {"d", "O", "n", "t"}},
            {"cafe\u0301", {"k", "æ", "f", "A"}},
            {"forty", {"f", "ɔ", "ɹ", "t", "i"}},
            {"two", {"t", "u"}}};
}

// Answers by word; "boom" throws. Records every word it is asked.
struct ScriptedG2P {
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

    StyleTTS2Phonemizer::WordG2P function() const {
        return [asked = asked](const std::string& word) -> std::optional<std::vector<std::string>> {
            asked->push_back(word);
            if (word == "NBCNBC") return std::vector<std::string>{"O", "k"};
            if (word == "blorp") return std::vector<std::string>{"b", "l", "W", "p"};
            if (word == "zzz") return std::vector<std::string>{};
            if (word == "boom") throw std::runtime_error("decoder exploded");
            return std::nullopt;
        };
    }
};

TEST(StyleTts2Phonemizer, RuleOrder) {
    struct Row {
        const char* text;
        const char* phonemes;
        std::vector<std::string> g2pWords;
    };
    const Row rows[] = {
        {"hello, world!", "həloʊ , wɜɹld !", {}},
        // AI and US are spelled from the capital letters even though the lower-case table has them.
        {"AI US", "eɪ aɪ ju ɛs", {}},
        {"ai us", "ʌ ʌs", {}},
        // A capital word in a table is read from it; one that is not is spelled up to five letters.
        {"NASA NBC", "næsə ɛn bi si", {}},
        {"NBCNBC", "oʊk", {"NBCNBC"}},
        // Hyphens and apostrophes stay inside words; the key drops the hyphen and keeps the apostrophe.
        {"Ice-cream don't", "aɪskɹim doʊnt", {}},
        // A combining mark stays with its letter and in the key.
        {"Cafe\u0301.", "kæfeɪ .", {}},
        {"42", "fɔɹti tu", {}},
        {"  blorp  ", "blaʊp", {"blorp"}},
        // An empty table entry is no answer: the word goes on to the G2P step.
        {"Empty hello", "Empty həloʊ", {"Empty"}},
        {"?!...", "? ! . . .", {}},
        {" \t\n ", "", {}},
    };
    for (const Row& row : rows) {
        ScriptedG2P g2p;
        const StyleTTS2Phonemizer phonemizer(lowerTable(), caseSensitiveTable(), g2p.function());
        EXPECT_EQ(phonemizer.phonemize(row.text), row.phonemes) << row.text;
        EXPECT_EQ(*g2p.asked, row.g2pWords) << row.text;
    }
}

TEST(StyleTts2Phonemizer, UnresolvedWordsPassAsLettersWithTheirLogLines) {
    ScriptedG2P g2p;
    const StyleTTS2Phonemizer phonemizer(lowerTable(), caseSensitiveTable(), g2p.function());
    LogCapture log;
    EXPECT_EQ(phonemizer.phonemize("hello zzz qqq boom, world"), "həloʊ zzz qqq boom , wɜɹld");
    EXPECT_EQ(log.lines(Level::notice),
              (std::vector<std::string>{"G2P returned nil for 'zzz'; passing graphemes",
                                        "G2P returned nil for 'qqq'; passing graphemes"}));
    EXPECT_EQ(log.lines(Level::warning),
              (std::vector<std::string>{"G2P failed for 'boom': decoder exploded; passing graphemes"}));
    EXPECT_EQ(log.lines(Level::debug),
              (std::vector<std::string>{"Phonemized 6 tokens — lexicon hits: 2, G2P fallback: 0"}));
    // Letters passed through map to the letter ids.
    EXPECT_EQ(phonemizer.encode("qqq!"), (std::vector<std::int32_t>{0, 59, 59, 59, 16, 5}));
}

TEST(StyleTts2Phonemizer, OverrideWithoutItsLettersFallsBackToTheOrdinaryRules) {
    Table letters = caseSensitiveTable();
    letters.erase("I");
    ScriptedG2P g2p;
    const StyleTTS2Phonemizer phonemizer(lowerTable(), letters, g2p.function());
    LogCapture log;
    EXPECT_EQ(phonemizer.phonemize("AI"), "ʌ");
    EXPECT_EQ(log.lines(Level::notice),
              (std::vector<std::string>{"Letter-name override 'AI' unspellable (missing per-letter lexicon "
                                        "entries); falling back to the bundled pronunciation"}));

    // With both tables empty only the G2P step answers, and no summary is logged.
    ScriptedG2P bare;
    const StyleTTS2Phonemizer empty({}, {}, bare.function());
    LogCapture quiet;
    EXPECT_EQ(empty.phonemize("US blorp"), "US blaʊp");
    EXPECT_EQ(*bare.asked, (std::vector<std::string>{"US", "blorp"}));
    EXPECT_EQ(quiet.lines(Level::notice).size(), 2u); // the override notice, then G2P's nil for US
    EXPECT_TRUE(quiet.lines(Level::debug).empty());
}

TEST(StyleTts2Phonemizer, TextWithoutAResolvedWordFails) {
    ScriptedG2P g2p;
    const StyleTTS2Phonemizer phonemizer(lowerTable(), caseSensitiveTable(), g2p.function());
    std::string input = "  ";
    for (int i = 0; i < 45; ++i)
        input += "é";
    try {
        phonemizer.phonemize(input);
        FAIL() << "expected phonemizationFailed";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::phonemizationFailed);
        // The first 40 characters of the untrimmed input, counted as characters, not bytes.
        std::string head = "  ";
        for (int i = 0; i < 38; ++i)
            head += "é";
        EXPECT_EQ(error.text(), "no words resolved by lexicon or G2P (input='" + head + "')");
    }
    EXPECT_THROW(phonemizer.phonemize("qqq boom"), StyleTTS2Error);
    EXPECT_EQ(phonemizer.phonemize("qqq!"), "qqq !");
    EXPECT_EQ(phonemizer.encode("   "), (std::vector<std::int32_t>{0}));
    const auto ids = phonemizer.encode("hello, world!"); // $ h ə l o ʊ _ , _ w ɜ ɹ l d _ !
    ASSERT_EQ(ids.size(), 16u);
    EXPECT_EQ(ids[7], 3);
    EXPECT_EQ(ids[15], 5);
}

// Every digit is spoken and number words stay apart: with the number words in the lexicon, a text gives the
// phonemes of its words, and the G2P step never sees a digit or number words run together.
TEST(StyleTts2Phonemizer, EveryNumberFormIsSpokenAsItsWords) {
    Table numbers = lowerTable();
    for (const std::string& word : ondrel::test::englishNumberWords())
        numbers[word] = {"<", word, ">"};
    auto asked = std::make_shared<std::vector<std::string>>();
    const StyleTTS2Phonemizer phonemizer(numbers, caseSensitiveTable(), [asked](const std::string& word) {
        asked->push_back(word);
        return std::optional<std::vector<std::string>>({"[", word, "]"});
    });
    for (const auto& form : ondrel::test::englishNumberForms()) {
        asked->clear();
        const std::string phonemes = phonemizer.phonemize(form.text);
        for (const std::string& word : *asked)
            EXPECT_FALSE(ondrel::test::holdsNumberWordOrDigit(foundation::text::lowercased(word)))
                << form.text << ": " << word;
        EXPECT_EQ(phonemes, phonemizer.phonemize(form.words)) << form.text;
    }
}

TEST(StyleTts2Phonemizer, ExpandsTheDiphthongShorthands) {
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AOIYW"), "eɪoʊaɪɔɪaʊ");
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("BZ ɑ̃ˈT"), "BZ ɑ̃ˈT");
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("ˈhAl"), "ˈheɪl");
}

} // namespace
} // namespace solvane
