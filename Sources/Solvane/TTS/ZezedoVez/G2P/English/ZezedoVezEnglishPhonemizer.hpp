// Normalized English text to the phoneme text the Kokoro vocabulary encodes: words and punctuation are split
// apart, each word is looked up in the custom lexicon, spelled by letter names (letter-name overrides, short
// all-capital words) or found in the lexicons, and the rest goes to a fallback (the English G2P model).
// Punctuation the vocabulary knows sticks to the preceding word; other punctuation is dropped. Immutable;
// safe to share. Characters are extended grapheme clusters.
#pragma once

#include "Solvane/Shared/AppLogger.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace solvane {

class ZezedoVezEnglishPhonemizer {
  public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
    using CustomLexicon = std::unordered_map<std::string, std::string>;
    // A word key (lower-case, letters, digits and apostrophes only) to its phoneme tokens, or nothing; may
    // throw, which ends the whole call.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& key)>;

    Lexicon wordToPhonemes;              // by normalized key
    Lexicon caseSensitiveWordToPhonemes; // by exact spelling; also the single letters used for spelling
    CustomLexicon customLexicon;         // word -> complete phoneme text, used unchanged
    std::unordered_set<std::string> allowedPunctuation; // one-character strings

    // Words whose leading apostrophe belongs to the word.
    static const std::unordered_set<std::string>& knownLeadingApostropheWords();

    // Throws ZezedoVezError::inputProcessingFailed for blank text ("(empty input)") and for text that gives
    // no phonemes; a fallback error ends the call after a warning.
    std::string phonemize(std::string_view text, const Fallback& fallback) const;

    // The tokens of the text: words (letters, numbers, hyphens and inner apostrophes) and single characters.
    static std::vector<std::string> splitWords(std::string_view text);
    // Lower-cased, keeping only letters, decimal digits and apostrophes.
    static std::string normalizeKey(std::string_view word);

  private:
    std::optional<std::string> resolveWord(const std::string& word, const Fallback& fallback) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;
};

} // namespace solvane
