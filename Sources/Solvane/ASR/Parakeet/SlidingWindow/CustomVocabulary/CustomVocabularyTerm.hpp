// One term of a user's custom vocabulary: its written form, weight, aliases, token ids and own similarity
// threshold. Every way of making a term keeps `textLowercased` in step with `text` and `minSimilarity` in [0,
// 1].
#pragma once

#include "Platform/Foundation/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace solvane {

class CustomVocabularyTerm {
  public:
    CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                         std::optional<std::vector<std::string>> aliases = std::nullopt,
                         std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                         std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt,
                         std::optional<float> minSimilarity = std::nullopt);

    // A term object of a vocabulary file: "text" required, "weight", "aliases", "tokenIds", "ctcTokenIds" and
    // "minSimilarity" optional, other keys ignored. Throws nlohmann::json exceptions naming the key.
    static CustomVocabularyTerm fromJson(const foundation::Json& object);
    // Absent fields are left out; `textLowercased` is never written.
    foundation::OrderedJson toJson() const;

    const std::string& text() const { return text_; }
    const std::optional<float>& weight() const { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
    const std::optional<std::vector<std::int64_t>>& tokenIds() const { return tokenIds_; }
    const std::optional<std::vector<std::int64_t>>& ctcTokenIds() const { return ctcTokenIds_; }
    const std::optional<float>& minSimilarity() const { return minSimilarity_; }
    // `text` by the full Unicode lower-case mapping, whatever the locale.
    const std::string& textLowercased() const { return textLowercased_; }

    bool operator==(const CustomVocabularyTerm&) const = default;

  private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<std::vector<std::int64_t>> tokenIds_;
    std::optional<std::vector<std::int64_t>> ctcTokenIds_;
    std::optional<float> minSimilarity_;
    std::string textLowercased_;
};

} // namespace solvane
