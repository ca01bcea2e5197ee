// Turns English text into the one IPA phoneme string StyleTTS2 reads: numbers and times become words, then
// every word is looked up in the lexicon tables, spelled as letter names, or handed to the G2P model, and a
// word nothing resolves passes on as its letters. An immutable value: copies share the tables and may be used
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Solvane/Shared/AppLogger.hpp"

namespace solvane {

class StyleTTS2Phonemizer {
  public:
    // Word to phoneme tokens, each token one symbol of the text cleaner's table.
    using WordTable = std::unordered_map<std::string, std::vector<std::string>>;
    // The grapheme-to-phoneme step for a word no table resolves: its tokens, or nothing. May throw; the word
    // then passes on as letters.
    using WordG2P = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    // `wordToPhonemes` holds lower-case keys, `caseSensitiveWordToPhonemes` words as written; either may be
    // empty. Without `g2p` the words go to G2PModel::shared().
    StyleTTS2Phonemizer(WordTable wordToPhonemes, WordTable caseSensitiveWordToPhonemes, WordG2P g2p = {});

    // The phoneme string of `text`: one space-separated unit per word and per punctuation character; the
    // empty string for a text of white space. Throws StyleTTS2Error::phonemizationFailed when no word
    // resolved and the text has no punctuation.
    std::string phonemize(std::string_view text) const;
    // The ids of phonemize(text), with the pad id in front.
    std::vector<std::int32_t> encode(std::string_view text) const;

    // The diphthong shorthands A, O, I, Y and W of the lexicon and the G2P model written out in IPA; every
    // other character is copied.
    static std::string expandMisakiShorthand(std::string_view phonemes);

  private:
    static std::vector<std::string> splitWords(std::string_view text);
    static std::string normalizeKey(std::string_view word);
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;

    AppLogger logger_;
    std::shared_ptr<const WordTable> wordToPhonemes_;
    std::shared_ptr<const WordTable> caseSensitiveWordToPhonemes_;
    WordG2P g2p_;
};

} // namespace solvane
