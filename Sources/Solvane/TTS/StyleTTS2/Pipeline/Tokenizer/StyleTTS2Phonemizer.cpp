/*
 * Turns English text into one space-separated IPA string and hands it to the text cleaner for ids.
 * phonemize trims and normalizes the text, then splits it into words and single non-word
 * characters. Each token is resolved in a fixed order: punctuation as it is, letter-name
 * overrides, the lexicon, short capital words spelled out, then the g2p callback. A token nothing
 * resolves passes on as its letters. Lexicon, spelling and G2P phonemes all go through
 * expandMisakiShorthand. The two tables sit behind shared pointers to const, so copies share them.
 */
#include "Solvane/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/G2P/EnglishInitialisms.hpp"
#include "Solvane/TTS/G2P/EnglishTextNormalizer.hpp"
#include "Solvane/TTS/G2P/G2PModel.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <exception>
#include <unordered_set>

namespace solvane {
namespace text = foundation::text;
namespace {

// First scalar of a user-perceived character, which decides its class.
char32_t leadScalar(const std::string& character) {
    // An empty character has no scalar and yields U'\0'.
    std::size_t offset = 0;
    return character.empty() ? U'\0' : text::nextScalar(character, offset);
}

const std::unordered_set<std::string>& punctuationCharacters() {
    // Built once from the cleaner's own punctuation string, so "punctuation" here always matches
    // symbols the cleaner can encode.
    static const auto set = [] {
        const auto characters = text::graphemeClusters(StyleTTS2TextCleaner::punctuation);
        return std::unordered_set<std::string>(characters.begin(), characters.end());
    }();
    return set;
}

bool isPunctuationToken(const std::string& token) {
    const auto& set = punctuationCharacters();
    // A token counts as punctuation only if every one of its characters is in the set.
    for (const std::string& character : text::graphemeClusters(token))
        if (!set.contains(character)) return false;
    return true;
}

bool isShortCapitals(const std::string& token) {
    // Byte length equals letter count because only ASCII capitals pass. "TV" and "NASA" qualify;
    // "A" and "NATION" do not.
    if (token.size() < 2 || token.size() > 5) return false;
    for (char c : token)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result += separator;
        result += parts[i];
    }
    return result;
}

std::string firstCharacters(std::string_view input, std::size_t count) {
    std::string result;
    std::size_t taken = 0;
    for (const std::string& character : text::graphemeClusters(input)) {
        // Stops after count clusters, so the error text quotes at most the first 40 user-perceived
        // characters without splitting one.
        if (taken++ == count) break;
        result += character;
    }
    return result;
}

} // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(WordTable wordToPhonemes, WordTable caseSensitiveWordToPhonemes,
                                         WordG2P g2p)
    : logger_("StyleTTS2Phonemizer"),
      wordToPhonemes_(std::make_shared<const WordTable>(std::move(wordToPhonemes))),
      caseSensitiveWordToPhonemes_(std::make_shared<const WordTable>(std::move(caseSensitiveWordToPhonemes))),
      g2p_(g2p ? std::move(g2p)
               : WordG2P([](const std::string& word) { return G2PModel::shared().phonemize(word); })) {}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view phonemes) {
    std::string result;
    result.reserve(phonemes.size() * 2);
    for (char c : phonemes) {
        // Multi-byte characters never contain ASCII bytes, so a byte-wise walk rewrites only the shorthands.
        switch (c) {
        // Only these five ASCII capitals are rewritten. For example, "hAt" becomes "heɪt" and
        // other capitals are copied.
        case 'A':
            result += "e\u026A";
            break;
        case 'O':
            result += "o\u028A";
            break;
        case 'I':
            result += "a\u026A";
            break;
        case 'Y':
            result += "\u0254\u026A";
            break;
        case 'W':
            result += "a\u028A";
            break;
        default:
            result += c;
        }
    }
    return result;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view input) const {
    const std::string trimmed = text::trimmingWhitespace(input);
    // White space alone yields an empty string and does not throw.
    if (trimmed.empty()) return {};
    const std::vector<std::string> tokens = splitWords(EnglishTextNormalizer::normalize(trimmed));

    int lexiconHits = 0;
    int g2pFallbacks = 0;
    // Punctuation sets it too, so a text of punctuation only does not throw. Words passed on as
    // graphemes leave it unset.
    bool resolved = false;
    std::vector<std::string> output;
    output.reserve(tokens.size());
    const auto& overrides = EnglishInitialisms::letterNameOverrides();

    for (const std::string& token : tokens) {
        if (token.empty()) continue;
        if (isPunctuationToken(token)) {
            output.push_back(token);
            resolved = true;
            continue;
        }
        // Overrides are tried before the lexicon, so they win over a lexicon entry for the same
        // token. If spelling fails, the token falls through to the lexicon.
        if (overrides.contains(token)) {
            if (auto spelled = spellAsLetterNames(token)) {
                output.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
            logger_.notice("Letter-name override '" + token +
                           "' unspellable (missing per-letter lexicon entries); falling back to the bundled "
                           "pronunciation");
        }
        // An empty entry counts as a miss.
        if (auto entry = lookupLexicon(token); entry && !entry->empty()) {
            output.push_back(expandMisakiShorthand(joined(*entry, "")));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        // Tried after the lexicon, so a listed pronunciation of a capital word wins over spelling
        // it out.
        if (isShortCapitals(token)) {
            if (auto spelled = spellAsLetterNames(token)) {
                output.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
        }
        // A throwing or empty G2P result passes the raw token on. The cleaner then keeps only
        // those of its characters it knows.
        try {
            const auto phonemes = g2p_(token);
            if (phonemes && !phonemes->empty()) {
                output.push_back(expandMisakiShorthand(joined(*phonemes, "")));
                ++g2pFallbacks;
                resolved = true;
            } else {
                logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
                output.push_back(token);
            }
        } catch (const std::exception& error) {
            logger_.warning("G2P failed for '" + token + "': " + error.what() + "; passing graphemes");
            output.push_back(token);
        }
    }

    // The summary is logged only when the lower-case table is loaded.
    if (!wordToPhonemes_->empty()) {
        logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pFallbacks));
    }
    if (!resolved) {
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                                  firstCharacters(input, 40) + "')");
    }
    return joined(output, " ");
}

std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view input) const {
    return StyleTTS2TextCleaner::encode(phonemize(input), true);
}

// Letters, numbers, apostrophes and hyphens build a word. White space ends a word. Any other
// character ends the word and becomes its own token. For example, "don't-stop, now!" gives
// "don't-stop", ",", "now" and "!".
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view input) {
    std::vector<std::string> tokens;
    std::string word;
    const auto endWord = [&] {
        if (!word.empty()) tokens.push_back(std::move(word));
        word.clear();
    };
    for (std::string& character : text::graphemeClusters(input)) {
        const char32_t lead = leadScalar(character);
        if (text::isWhitespace(lead)) {
            endWord();
        } else if (text::isLetter(lead) || text::isNumber(lead) || character == "'" || character == "-") {
            word += character;
        } else {
            endWord();
            tokens.push_back(std::move(character));
        }
    }
    endWord();
    return tokens;
}

// Keeps letters, marks, decimal digits and apostrophes of the lower-cased word. For example,
// "Rock-n-Roll" becomes "rocknroll".
std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
    const std::string lower = text::lowercased(word);
    std::string key;
    for (std::size_t offset = 0; offset < lower.size();) {
        const std::size_t start = offset;
        const char32_t c = text::nextScalar(lower, offset);
        if (text::isLetter(c) || text::isMark(c) || text::isDecimalDigit(c) || c == U'\'')
            key.append(lower, start, offset - start);
    }
    return key;
}

// Search order: the word as written in the case-sensitive table, then its normalized key in the
// same table, then the key in the lower-case table. A key with nothing left, such as "--", finds
// nothing.
std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    const WordTable& exact = *caseSensitiveWordToPhonemes_;
    if (auto it = exact.find(word); it != exact.end()) return it->second;
    const std::string key = normalizeKey(word);
    if (key.empty()) return std::nullopt;
    if (auto it = exact.find(key); it != exact.end()) return it->second;
    if (auto it = wordToPhonemes_->find(key); it != wordToPhonemes_->end()) return it->second;
    return std::nullopt;
}

// Each character must have a non-empty entry in the case-sensitive table, or nothing is spelled.
// For example, "TV" gives the expanded entries of "T" and "V" joined by a space.
std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& word) const {
    const WordTable& exact = *caseSensitiveWordToPhonemes_;
    if (exact.empty()) return std::nullopt;
    std::vector<std::string> letters;
    for (const std::string& character : text::graphemeClusters(word)) {
        const auto it = exact.find(character);
        if (it == exact.end() || it->second.empty()) return std::nullopt;
        letters.push_back(expandMisakiShorthand(joined(it->second, "")));
    }
    if (letters.empty()) return std::nullopt;
    return joined(letters, " ");
}

} // namespace solvane
