// A user's Mandarin pronunciations: a word (one or more characters) to tokens, each a pinyin syllable with a
// tone digit (which then goes through erhua, sandhi and bopomofo like a dictionary reading) or raw token text
// after "@" (copied to the output as it is). Built in code or read from a text file; immutable once built.
//
// File: UTF-8, one entry per line ("\n"); blank lines and lines starting with "#" (after trimming) are
// skipped, but count for line numbers. Fields are split at runs of whitespace: the word, then its tokens.
//   银行 yin2 hang2
//   哈   @ㄏㄚ1
// Every error is ZezedoVezError::inputProcessingFailed. Entries are validated in a fixed order (file order in
// parse, word order otherwise), so the same bad input always reports the same entry.
#pragma once

#include "Solvane/TTS/ZezedoVez/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace solvane {

class MandarinCustomLexicon {
  public:
    struct Bopomofo {
        std::string text; // without the leading "@"
        bool operator==(const Bopomofo&) const = default;
    };
    using Token = std::variant<MandarinPinyinNormalizer::Syllable, Bopomofo>;
    using Entries = std::map<std::string, std::vector<Token>>; // NFC word -> tokens

    MandarinCustomLexicon() = default;
    explicit MandarinCustomLexicon(Entries entries);
    // Validates and converts every entry, in word order; throws inputProcessingFailed for the first bad one.
    static MandarinCustomLexicon
    fromTokenTexts(const std::map<std::string, std::vector<std::string>>& entries);

    static MandarinCustomLexicon parse(std::string_view text);
    // Throws the read error unchanged, or inputProcessingFailed naming the path for a file that is not UTF-8.
    static MandarinCustomLexicon load(const std::filesystem::path& from);

    static const MandarinCustomLexicon& empty();

    const Entries& entries() const { return entries_; }
    int maxKeyCharCount() const { return maxKeyCharCount_; }
    std::size_t count() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }

    struct Match {
        std::size_t length; // characters
        std::vector<Token> tokens;
    };
    // The longest word starting at `from` among the characters (grapheme clusters), or nothing.
    std::optional<Match> longestMatch(const std::vector<std::string>& characters, std::size_t from) const;

    // This lexicon's entries overlaid by `other`'s (its tokens win on a shared word).
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    bool operator==(const MandarinCustomLexicon&) const = default;

  private:
    Entries entries_;
    int maxKeyCharCount_ = 0;
};

} // namespace solvane
