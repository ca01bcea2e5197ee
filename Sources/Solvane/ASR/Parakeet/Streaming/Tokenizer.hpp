// Turns the token ids a transducer decoder emits into text, from a vocabulary file: one JSON object
// mapping token ids written in decimal ("0", "+2", "-1") to SentencePiece pieces (a piece that begins
// a word starts with U+2581). Immutable after construction; safe to use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace solvane {

class Tokenizer {
public:
    // Reads and parses the vocabulary. Throws std::system_error when the file cannot be read,
    // foundation::json::ParseError (naming the file) when it is not JSON or nests too deeply, and std::runtime_error when it is not one
    // object whose values are all strings. Keys that are not decimal integers are skipped; of two
    // keys naming one id (such as "1" and "01") the one that sorts first wins.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    // The pieces of the ids joined (ids without a piece are skipped), U+2581 replaced by a space,
    // horizontal white space trimmed at both ends.
    std::string decode(const std::vector<int>& ids) const;

    // The piece of the id exactly as stored (boundary marker included), or nothing.
    std::optional<std::string> piece(std::int64_t forId) const;
    std::optional<std::string> rawToken(std::int64_t forId) const { return piece(forId); }

    const std::unordered_map<std::int64_t, std::string>& vocabulary() const { return idToToken_; }

    // The id a vocabulary key names: base 10 with at most one leading sign, nothing else, within
    // the 64-bit range; nothing otherwise.
    static std::optional<std::int64_t> parseTokenId(const std::string& key);

private:
    std::unordered_map<std::int64_t, std::string> idToToken_;
};

} // namespace solvane
