// Token ids of short texts in a CTC model's byte-pair-encoding vocabulary, read from the model folder's
// "tokenizer.json". Only the BPE model and the added tokens are taken from the file; normalisation
// (lower case, NFKC) and the word-boundary marker "▁" for spaces are fixed here. Immutable once loaded.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace solvane {

class BpeTokenizer {
  public:
    class Error : public SolvaneError {
      public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
        static Error fileNotFound(const std::filesystem::path& file) {
            return Error(Kind::fileNotFound, file.string(), "tokenizer.json not found at " + file.string());
        }
        static Error invalidJSON(std::string message) {
            return Error(Kind::invalidJSON, message, "Invalid JSON: " + message);
        }
        static Error missingField(std::string name) {
            return Error(Kind::missingField, name, "Missing required field: " + name);
        }
        static Error unsupportedTokenizerType(std::string type) {
            return Error(Kind::unsupportedTokenizerType, type,
                         "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.");
        }
        Kind kind() const { return kind_; }
        // The path, message, field name or type the error carries.
        const std::string& payload() const { return payload_; }

      private:
        Error(Kind kind, std::string payload, const std::string& description)
            : SolvaneError(description), kind_(kind), payload_(std::move(payload)) {}
        Kind kind_;
        std::string payload_;
    };

    using Merge = std::pair<std::string, std::string>;

    // Reads "<folder>/tokenizer.json". Throws Error, std::system_error when the file cannot be read and
    // foundation::json::ParseError when it is not JSON.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    // The ids of `text`: lower-cased, NFKC, spaces as "▁" (and one "▁" in front when `prependWordBoundary`),
    // split into user-perceived characters, then merged by rank. Never fails: an unknown piece takes the id
    // of "<unk>" (added tokens first), else 0. `addSpecialTokens` adds nothing; it is accepted for callers
    // that pass it.
    std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens = false,
                                     bool prependWordBoundary = false) const;

    const std::unordered_map<std::string, std::int64_t>& vocab() const { return vocab_; }
    const std::vector<Merge>& merges() const { return merges_; }
    const std::unordered_map<std::string, std::int64_t>& addedTokens() const { return addedTokens_; }

    // Splits one "merges" entry: leading spaces skipped, the first piece up to the next space, the second
    // everything after it. No rule when either piece is empty.
    static std::optional<Merge> parseMerge(std::string_view entry);

  private:
    struct MergeHash {
        std::size_t operator()(const Merge& merge) const noexcept;
    };

    std::int64_t idOf(const std::string& symbol) const;

    std::unordered_map<std::string, std::int64_t> vocab_;
    std::vector<Merge> merges_;
    std::unordered_map<Merge, std::size_t, MergeHash> mergeRanks_; // the first rule of each pair
    std::unordered_map<std::string, std::int64_t> addedTokens_;
};

} // namespace solvane
