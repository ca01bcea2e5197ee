// The Kokoro phoneme vocabulary ("vocab.json" of a variant's model folder): one character (grapheme cluster)
// to a 32-bit id. Immutable once loaded; safe to read from any thread.
//
// File: a JSON object; a member counts when its key is exactly one character and its value an integer that
// fits 32 signed bits. Every other member is skipped without a message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace solvane {

struct ZezedoVezVocab {
    std::unordered_map<std::string, std::int32_t> map; // keys in NFC
    std::filesystem::path file{};                      // where it was loaded from; empty when built in memory

    // Throws ZezedoVezError::vocabMissing, vocabParseFailed for a top level that is not an object, and the
    // JSON reader's error for text that is not JSON.
    static ZezedoVezVocab load(const std::filesystem::path& from);

    // bos, the ids of the known characters in order, eos. Throws phonemeSequenceTooLong above 510 characters,
    // and vocabParseFailed (naming the file) when more than half of the text's phoneme letters (two or more)
    // have no id: such a vocabulary is not the model's, and speaking the rest would be wrong output.
    std::vector<std::int32_t> encode(const std::string& text) const;

    bool contains(const std::string& character) const;
    // The distinct characters of `text` that have no id, in order of first appearance.
    std::vector<std::string> unknownCharacters(const std::string& text) const;

    bool operator==(const ZezedoVezVocab&) const = default;
};

} // namespace solvane
