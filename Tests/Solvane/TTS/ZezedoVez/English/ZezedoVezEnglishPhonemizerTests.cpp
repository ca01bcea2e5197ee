// The English phonemizer over small lexicons and a fallback that spells its key in capitals (so every test
// sees which key it was given): tokenization, resolution order, spelling, punctuation and the failures.
#include "Solvane/TTS/ZezedoVez/G2P/English/ZezedoVezEnglishPhonemizer.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace solvane {
namespace {

using Level = AppLogger::Level;
using Phonemizer = ZezedoVezEnglishPhonemizer;

std::optional<std::vector<std::string>> shout(const std::string& key) {
    std::string upper;
    for (const char c : key)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::vector<std::string>{"<", upper, ">"};
}

Phonemizer withLetters(bool allLetters = true) {
    Phonemizer p;
    p.wordToPhonemes = {{"hello", {"h", "ə", "l", "o"}},
                        {"world", {"w", "ɜ", "l", "d"}},
                        {"ai", {"lexicon-ai"}},
                        {"us", {"ʌ", "s"}},
                        {"dogs", {"d", "ɑ", "g", "z"}},
                        {"toys", {"t", "ɔɪ", "z"}},
                        {"don't", {"d", "o", "n", "t"}},
                        {"'twas", {"t", "w", "ʌ", "z"}},
                        {"wellknown", {"w", "ɛ", "l", "n", "o", "n"}},
                        {"quiet", {"k", "w", "a", "ɪ", "ə", "t"}}};
    p.caseSensitiveWordToPhonemes = {{"A", {"e", "ɪ"}}, {"B", {"b", "i"}}, {"C", {"s", "i"}},
                                     {"D", {"d", "i"}}, {"E", {"i"}},      {"N", {"ɛ", "n"}},
                                     {"S", {"ɛ", "s"}}, {"U", {"j", "u"}}, {"Quiet", {}}};
    if (allLetters) p.caseSensitiveWordToPhonemes["I"] = {"a", "ɪ"};
    p.allowedPunctuation = {",", "!", "'", "."};
    return p;
}

TEST(ZezedoVezEnglishPhonemizer, ResolvesEveryKindOfToken) {
    struct Case {
        const char* text;
        const char* phonemes;
        Phonemizer phonemizer = withLetters();
    };
    Phonemizer noApostrophe = withLetters();
    noApostrophe.allowedPunctuation.erase("'");
    Phonemizer custom = withLetters();
    custom.customLexicon = {{"Hello", "CUSTOM"}, {"world", "custom-key"}};
    const std::vector<Case> cases{
        {"don't", "dont"},                         // a contraction stays one word
        {"dogs' toys", "dɑgz' tɔɪz"},              // a trailing apostrophe is its own token
        {"dogs' toys", "dɑgz tɔɪz", noApostrophe}, // ... dropped when the vocabulary lacks it
        {"'Twas", "twʌz"},                         // a known leading apostrophe belongs to the word
        {"'hello", "' həlo"},                      // any other one stands alone
        {"well-known", "wɛlnon"},                  // the key drops the hyphen
        {"Hello, world!", "həlo, wɜld!"},          // punctuation sticks to the word before it
        {", hello", ", həlo"},                     // punctuation before any word starts an element
        {"hello ; world", "həlo wɜld"},            // a character outside the allowed punctuation is dropped
        {"NASA", "ɛn eɪ ɛs eɪ"},                   // short capitals are spelled
        {"ABCDE", "eɪ bi si di i"},
        {"ABCDEF", "<ABCDEF>"},   // six letters go to the fallback
        {"Nasa", "<NASA>"},       // ... as do words not all in capitals, by their key
        {"AI US", "eɪ aɪ ju ɛs"}, // letter-name overrides beat the lexicon
        {"AI US", "lexicon-ai ju ɛs", withLetters(false)}, // ... unless a letter is missing
        {"Hello world", "CUSTOM custom-key", custom},      // the custom lexicon beats the lexicons
        {"Quiet", "<QUIET>"},                              // an empty case-sensitive entry hides "quiet"
        {"  hello\n", "həlo"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.phonemizer.phonemize(c.text, shout), c.phonemes) << c.text;
    }
}

TEST(ZezedoVezEnglishPhonemizer, WarnsOfAnUnspellableOverride) {
    ondrel::test::LogCapture log;
    withLetters(false).phonemize("AI", shout);
    EXPECT_EQ(log.lines(Level::warning),
              (std::vector<std::string>{"Letter-name override 'AI' unspellable (missing per-letter lexicon "
                                        "entries); falling back to the bundled pronunciation"}));
}

TEST(ZezedoVezEnglishPhonemizer, FailuresOfTheInputAndOfTheFallback) {
    const auto failure = [](const std::string& text, const Phonemizer::Fallback& fallback) {
        try {
            withLetters().phonemize(text, fallback);
        } catch (const ZezedoVezError& error) {
            EXPECT_EQ(error.kind(), ZezedoVezError::Kind::inputProcessingFailed);
            return error.text();
        }
        return std::string("no error");
    };
    EXPECT_EQ(failure("   ", shout), "(empty input)");

    ondrel::test::LogCapture log;
    const auto nothing = [](const std::string&) { return std::optional<std::vector<std::string>>(); };
    EXPECT_EQ(failure(" zork blah ", nothing), "produced no phonemes for input 'zork blah'");
    EXPECT_TRUE(log.contains(Level::warning, "G2P returned nil for word 'zork' — skipping"));
    // Words the fallback cannot say are dropped; the rest still speaks.
    EXPECT_EQ(withLetters().phonemize("hello zork", nothing), "həlo");

    int calls = 0;
    const auto broken = [&calls](const std::string&) -> std::optional<std::vector<std::string>> {
        ++calls;
        throw std::runtime_error("model missing");
    };
    EXPECT_THROW(withLetters().phonemize("zork hello blah", broken), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.contains(Level::warning, "G2P failed on word 'zork': model missing"));
}

} // namespace
} // namespace solvane
