/*
 * Builds the id-to-piece table once, in the constructor, and afterwards only reads it. Each JSON
 * key goes through parseTokenId: keys that parse become entries, all-digit keys too large for an
 * id make the load fail, and other keys are ignored.
 */
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Platform/Foundation/BoundedFile.hpp"

#include "Solvane/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include "Platform/Foundation/Json.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace solvane {

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    // A vocabulary of a few thousand pieces is well under 1 MB.
    const std::string contents = foundation::readFile(vocabPath, 16 * 1024 * 1024);

    const foundation::Json vocab = foundation::json::parse(contents, vocabPath.string());
    if (!vocab.is_object()) {
        throw std::runtime_error("Vocabulary " + vocabPath.string() + " is not a JSON object of token pieces");
    }
    idToToken_.reserve(vocab.size());
    for (const auto& [key, value] : vocab.items()) {
        if (!value.is_string()) {
            throw std::runtime_error("Vocabulary " + vocabPath.string() + ": the piece of \"" + key +
                                     "\" is not a string");
        }
        const auto id = parseTokenId(key);
        // A number that is no id (too large for one) would otherwise be dropped without a word; other keys
        // ("a1", "5.0") are not token entries and are skipped.
        const std::size_t sign = key.starts_with('+') || key.starts_with('-') ? 1 : 0;
        // Example: "-12" counts as a number here, while "+-5" stops at '-' and "+" has no digits,
        // so both of those are skipped rather than rejected.
        const bool number = key.size() > sign && key.find_first_not_of("0123456789", sign) == std::string::npos;
        if (!id && number)
            throw std::runtime_error("Vocabulary " + vocabPath.string() + ": \"" + key + "\" is not a token id");
        // emplace never overwrites, so when two keys name one id, such as "7" and "+7", the key
        // that items() yields first keeps its piece.
        if (id) idToToken_.emplace(*id, value.get<std::string>());
    }
}

std::optional<std::int64_t> Tokenizer::parseTokenId(const std::string& key) {
    // from_chars does not accept '+', so a leading '+' is stepped over. A lone leading '-' stays
    // in the parsed text, because from_chars reads it for a signed type.
    std::size_t start = key.starts_with('+') ? 1 : 0;
    const std::size_t digits = start + (key.size() > start && key[start] == '-' && start == 0 ? 1 : 0);
    if (digits >= key.size()) return std::nullopt;
    for (std::size_t i = digits; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
    }
    std::int64_t id = 0;
    const char* end = key.data() + key.size();
    const auto result = std::from_chars(key.data() + start, end, id);
    // A value too large for 64 bits fails here with result_out_of_range instead of wrapping.
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return id;
}

std::string Tokenizer::decode(const std::vector<int>& ids) const { return StreamingAsrUtils::decodeTokens(ids, *this); }

std::optional<std::string> Tokenizer::piece(std::int64_t forId) const {
    const auto it = idToToken_.find(forId);
    if (it == idToToken_.end()) return std::nullopt;
    return it->second;
}

} // namespace solvane
