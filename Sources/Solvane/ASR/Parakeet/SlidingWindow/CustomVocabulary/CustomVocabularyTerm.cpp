/*
 * Builds vocabulary terms and converts them to and from a JSON term object. The constructor
 * derives the lower-cased text once and clamps minSimilarity into [0, 1]. fromJson passes every
 * key through that same constructor, so terms read from a file are clamped the same way. toJson
 * writes only the fields that are present and never the derived lower-case text.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyJson.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>

namespace solvane {

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text_(std::move(text)), weight_(weight), aliases_(std::move(aliases)), tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)), textLowercased_(foundation::text::lowercased(text_)) {
    // max first, so that NaN (for which every comparison is false) becomes 0.
    if (minSimilarity) minSimilarity_ = std::min(*minSimilarity > 0.0f ? *minSimilarity : 0.0f, 1.0f);
}

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const foundation::Json& object) {
    using namespace vocabularyjson;
    constexpr const char* record = "CustomVocabularyTerm";
    // Argument evaluation order is unspecified in C++, so when several keys are bad, which one is
    // reported is not fixed.
    return CustomVocabularyTerm(
        requiredString(object, record, "text"), optionalFloat(object, record, "weight"),
        optionalStrings(object, record, "aliases"), optionalIntegers(object, record, "tokenIds"),
        optionalIntegers(object, record, "ctcTokenIds"), optionalFloat(object, record, "minSimilarity"));
}

foundation::OrderedJson CustomVocabularyTerm::toJson() const {
    foundation::OrderedJson out = foundation::OrderedJson::object();
    out["text"] = text_;
    if (weight_) out["weight"] = vocabularyjson::finite(*weight_, "weight");
    if (aliases_) out["aliases"] = *aliases_;
    if (tokenIds_) out["tokenIds"] = *tokenIds_;
    if (ctcTokenIds_) out["ctcTokenIds"] = *ctcTokenIds_;
    // After the constructor's clamp, this value always lies in [0, 1].
    if (minSimilarity_) out["minSimilarity"] = vocabularyjson::finite(*minSimilarity_, "minSimilarity");
    return out;
}

} // namespace solvane
