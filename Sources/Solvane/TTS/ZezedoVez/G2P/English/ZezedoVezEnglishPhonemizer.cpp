/*
 * Turns text into phoneme text in two passes. splitWords cuts the text into word tokens and
 * single-character tokens. phonemize then keeps the allowed punctuation and resolves each word
 * through resolveWord. resolveWord checks the custom lexicon, then the letter-name overrides, then
 * the two lexicons, then short all-capital spelling, and last the caller's fallback. Resolved
 * pieces are joined with single spaces, and punctuation is glued onto the piece before it.
 */
#include "Solvane/TTS/ZezedoVez/G2P/English/ZezedoVezEnglishPhonemizer.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/TTS/G2P/EnglishInitialisms.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"

namespace solvane {

namespace {

namespace text = foundation::text;

// A function-local static, built on first use and shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("ZezedoVezEnglishPhonemizer");
    return instance;
}

// Character classes are judged by a cluster's first scalar. An empty string gives U+0000, which
// counts as nothing.
char32_t firstScalar(std::string_view character) {
    std::size_t offset = 0;
    return character.empty() ? U'\0' : text::nextScalar(character, offset);
}

bool isLetter(std::string_view c) {
    return text::isLetter(firstScalar(c));
}
bool isLetterOrNumber(std::string_view c) {
    const char32_t s = firstScalar(c);
    return text::isLetter(s) || text::isNumber(s);
}
bool isWhitespace(std::string_view c) {
    return text::isWhitespace(firstScalar(c));
}

std::string joined(const std::vector<std::string>& tokens, std::string_view separator = "") {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out += separator;
        out += tokens[i];
    }
    return out;
}

// Whether the apostrophe at `at` starts one of the known words ('twas, 'em, ...).
bool startsKnownLeadingApostropheWord(const std::vector<std::string>& chars, std::size_t at) {
    // The apostrophe must be followed directly by a letter. The letters are gathered up to the
    // first non-letter and lower-cased, so "'Twas" matches "'twas", while "'90s" stops at the
    // digit and does not match.
    if (at + 1 >= chars.size() || !isLetter(chars[at + 1])) return false;
    std::string word = "'";
    for (std::size_t i = at + 1; i < chars.size() && isLetter(chars[i]); ++i)
        word += chars[i];
    return ZezedoVezEnglishPhonemizer::knownLeadingApostropheWords().contains(text::lowercased(word));
}

} // namespace

const std::unordered_set<std::string>& ZezedoVezEnglishPhonemizer::knownLeadingApostropheWords() {
    static const std::unordered_set<std::string> words{"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    return words;
}

// Example: "don't stop." gives "don't", "stop", ".". "well-known" stays one token. In "dogs' " the
// apostrophe has no letter after it, so it becomes its own token.
std::vector<std::string> ZezedoVezEnglishPhonemizer::splitWords(std::string_view input) {
    const std::vector<std::string> chars = text::graphemeClusters(input);
    std::vector<std::string> tokens;
    std::string current;
    const auto emit = [&] {
        // After the move, current is left in an unspecified state, so it is cleared before it is
        // reused.
        if (!current.empty()) tokens.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        if (isWhitespace(c)) {
            emit();
        } else if (c == "'") {
            const bool followed = i + 1 < chars.size() && isLetterOrNumber(chars[i + 1]);
            // An inner apostrophe followed by a letter or digit stays inside the word, as in
            // "don't" or "rock'n".
            if (!current.empty() && followed) {
                current += c;
            } else if (!current.empty()) {
                emit();
                tokens.push_back(c);
            } else if (startsKnownLeadingApostropheWord(chars, i)) {
                current = c;
            } else {
                tokens.push_back(c);
            }
        } else if (isLetterOrNumber(c) || c == "-") {
            current += c;
        } else {
            emit();
            tokens.push_back(c);
        }
    }
    // Flushes the word still being built when the text ends.
    emit();
    return tokens;
}

// Example: "Don't!" gives "don't", and "well-known" gives "wellknown", because hyphens are
// dropped.
std::string ZezedoVezEnglishPhonemizer::normalizeKey(std::string_view word) {
    std::string key;
    for (const char32_t s : text::scalars(text::lowercased(word))) {
        if (text::isLetter(s) || text::isDecimalDigit(s) || s == U'\'') key += text::utf8(s);
    }
    return key;
}

std::string ZezedoVezEnglishPhonemizer::phonemize(std::string_view input, const Fallback& fallback) const {
    const std::string trimmed = text::trimmingWhitespace(input);
    if (trimmed.empty()) throw ZezedoVezError::inputProcessingFailed("(empty input)");
    std::vector<std::string> output;
    for (const std::string& token : splitWords(trimmed)) {
        if (token.empty()) continue;
        // A lone non-alphanumeric cluster, such as a hyphen or apostrophe, is treated as
        // punctuation. An allowed mark at the very start becomes its own piece; later marks join
        // the previous piece with no space.
        if (text::graphemeCount(token) == 1 && !isLetterOrNumber(token)) {
            if (!allowedPunctuation.contains(token)) continue;
            if (output.empty())
                output.push_back(token);
            else
                output.back() += token;
            continue;
        }
        // A word that resolves to nothing is dropped, and the text goes on.
        if (std::optional<std::string> phonemes = resolveWord(token, fallback)) output.push_back(*phonemes);
    }
    std::string result = joined(output, " ");
    // Also throws when every token was punctuation that was dropped or words that resolved to
    // nothing.
    if (result.empty()) {
        throw ZezedoVezError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    }
    return result;
}

std::optional<std::string> ZezedoVezEnglishPhonemizer::resolveWord(const std::string& word,
                                                                   const Fallback& fallback) const {
    const std::string key = normalizeKey(word);
    // The custom lexicon is tried first by the exact spelling and then by the normalized key, so
    // it overrides every other source.
    if (const auto found = customLexicon.find(word); found != customLexicon.end()) return found->second;
    if (const auto found = customLexicon.find(key); found != customLexicon.end()) return found->second;

    // Overrides are matched by exact spelling only. If a letter has no entry, the word goes on to
    // the normal lookups below.
    if (EnglishInitialisms::letterNameOverrides().contains(word)) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
        logger().warning("Letter-name override '" + word +
                         "' unspellable (missing per-letter lexicon entries); "
                         "falling back to the bundled pronunciation");
    }

    const std::vector<std::string>* entry = nullptr;
    if (const auto f = caseSensitiveWordToPhonemes.find(word); f != caseSensitiveWordToPhonemes.end()) {
        entry = &f->second;
    } else if (const auto g = caseSensitiveWordToPhonemes.find(key); g != caseSensitiveWordToPhonemes.end()) {
        entry = &g->second;
    } else if (const auto h = wordToPhonemes.find(key); h != wordToPhonemes.end()) {
        entry = &h->second;
    }
    // An empty entry counts as missing, so lookup falls through to spelling and the fallback.
    if (entry != nullptr && !entry->empty()) return joined(*entry);

    const std::vector<std::string> chars = text::graphemeClusters(word);
    // Only 2 to 5 ASCII capitals, and only when no lexicon had the word. "NASA" is therefore
    // spelled only if "nasa" has no entry.
    if (chars.size() >= 2 && chars.size() <= 5) {
        bool capitals = true;
        for (const std::string& c : chars)
            capitals = capitals && c.size() == 1 && c[0] >= 'A' && c[0] <= 'Z';
        if (capitals) {
            if (auto spelled = spellAsLetterNames(word)) return spelled;
        }
    }

    // A word with no letters or digits, such as "--", gives nothing and never reaches the
    // fallback.
    if (key.empty()) return std::nullopt;
    std::optional<std::vector<std::string>> tokens;
    try {
        tokens = fallback(key);
    } catch (const std::exception& error) {
        logger().warning("G2P failed on word '" + key + "': " + error.what());
        // The original exception propagates through phonemize unchanged, after the warning is
        // logged.
        throw;
    }
    if (!tokens || tokens->empty()) {
        logger().warning("G2P returned nil for word '" + key + "' — skipping");
        return std::nullopt;
    }
    return joined(*tokens);
}

// Each cluster must have its own exact-spelling entry. "USA" becomes the phonemes of "U", "S" and
// "A", separated by spaces. One missing letter makes the whole word give nothing.
std::optional<std::string> ZezedoVezEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
    const std::vector<std::string> chars = text::graphemeClusters(word);
    if (chars.empty()) return std::nullopt;
    std::vector<std::string> letters;
    for (const std::string& c : chars) {
        const auto found = caseSensitiveWordToPhonemes.find(c);
        if (found == caseSensitiveWordToPhonemes.end() || found->second.empty()) return std::nullopt;
        letters.push_back(joined(found->second));
    }
    return joined(letters, " ");
}

} // namespace solvane
