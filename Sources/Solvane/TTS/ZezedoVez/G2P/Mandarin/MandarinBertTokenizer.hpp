// The character vocabulary of the polyphone model ("vocab.txt": one token per line, the id is the 0-based
// line number, a later duplicate wins) and the encoding of a sentence: [CLS], one token per character, [SEP],
// padded to the model's length. Immutable once loaded; safe from any thread.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace solvane {

struct MandarinBertTokenizer {
    class LoadError : public SolvaneError {
      public:
        enum class Kind { missingSpecialToken, emptyVocab };
        static LoadError missingSpecialToken(const std::string& token) {
            return {Kind::missingSpecialToken,
                    "BERT vocab is missing required special token '" + token + "'"};
        }
        static LoadError emptyVocab(const std::filesystem::path& url) {
            return {Kind::emptyVocab, "BERT vocab at " + url.string() + " is empty"};
        }
        Kind kind() const { return kind_; }

      private:
        LoadError(Kind kind, const std::string& message) : SolvaneError(message), kind_(kind) {}
        Kind kind_;
    };

    struct Encoded {
        std::vector<std::int32_t> inputIds, attentionMask, tokenTypeIds; // maxLength each
        std::vector<std::size_t> tokenPositionForChar;                   // one per encoded character
        bool operator==(const Encoded&) const = default;
    };

    static constexpr int defaultMaxLength = 512;

    std::unordered_map<std::string, std::int32_t> vocab; // NFC token -> id
    std::int32_t clsId = 0, sepId = 0, padId = 0, unkId = 0;

    // Throws LoadError::missingSpecialToken naming the first missing of [CLS], [SEP], [PAD], [UNK].
    explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab);
    // Throws the read error, a UTF-8 error, or LoadError.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);

    // The first maxLength - 2 characters (maxLength at least 2); unknown characters get unkId.
    Encoded encode(const std::vector<std::string>& chars, int maxLength = defaultMaxLength) const;
};

} // namespace solvane
