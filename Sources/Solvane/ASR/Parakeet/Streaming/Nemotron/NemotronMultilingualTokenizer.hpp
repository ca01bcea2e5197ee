// The text side of the multilingual Nemotron recognizer: token ids to display text with the language-tag
// tokens left out, the language of the first tag, the raw piece of one id and the tag id of a language code.
// Immutable after construction; safe to share between recognizers and threads.
#pragma once

#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace solvane {

struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;
    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

class NemotronMultilingualTokenizer {
public:
    // Reads the vocabulary (errors of Tokenizer pass through unchanged) and keeps the tag ids.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);

    // Non-tag pieces joined, U+2581 as a space, trimmed, runs of spaces made one; the first tag id with a
    // piece gives the language (its angle brackets removed).
    NemotronMultilingualDecoded decode(const std::vector<std::int64_t>& ids) const;
    // The tag id whose piece is exactly "<code>", or nothing.
    std::optional<std::int64_t> langTagTokenId(const std::string& forLanguage) const;
    std::optional<std::string> rawToken(std::int64_t forId) const { return base_.piece(forId); }

    const Tokenizer& base() const { return base_; }
    const std::set<std::int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

    // The language a tag piece names: without its first and last character when it is "<...>".
    static std::string languageOfTagPiece(const std::string& piece);

private:
    Tokenizer base_;
    std::set<std::int64_t> langTagTokenIds_;
};

} // namespace solvane
