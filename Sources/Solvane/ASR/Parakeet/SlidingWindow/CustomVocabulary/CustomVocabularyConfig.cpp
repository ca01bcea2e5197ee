/*
 * Reads and writes the JSON form of a vocabulary file. fromJson checks the optional "alpha", walks
 * the required "terms" array through CustomVocabularyTerm::fromJson, then reads the optional
 * thresholds; toJson writes the same keys back in that order and leaves out absent values. When a
 * term fails to decode, the error is rethrown as the same kind of exception with the term's
 * position in the message, so the reader learns which entry is wrong.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyJson.hpp"

#include <string_view>

namespace solvane {

namespace {

// The same kind of error as a term's own, saying which term (counted from 1) it is about.
[[noreturn]] void rethrowForTerm(const foundation::Json::exception& e, std::size_t index) {
    // Everything up to and including the term's record prefix is cut, including any library prefix
    // before it. If the prefix is absent, the whole message is kept.
    std::string words = e.what();
    constexpr std::string_view termRecord = "CustomVocabularyTerm: ";
    if (const auto at = words.find(termRecord); at != std::string::npos) words.erase(0, at + termRecord.size());
    const std::string message = "CustomVocabularyConfig: term " + std::to_string(index) + ": " + words;
    // out_of_range stays out_of_range. Every other kind of JSON exception is rethrown as
    // type_error, keeping the original id.
    if (dynamic_cast<const foundation::Json::out_of_range*>(&e))
        throw foundation::Json::out_of_range::create(e.id, message, nullptr);
    throw foundation::Json::type_error::create(e.id, message, nullptr);
}

} // namespace

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const foundation::Json& object) {
    using namespace vocabularyjson;
    constexpr const char* record = "CustomVocabularyConfig";
    CustomVocabularyConfig config;
    config.alpha = optionalFloat(object, record, "alpha");
    std::size_t index = 0;
    for (const foundation::Json& term : requiredArray(object, record, "terms")) {
        // The counter is raised before the try, so the first term is reported as term 1, not term
        // 0.
        ++index;
        try {
            config.terms.push_back(CustomVocabularyTerm::fromJson(term));
        } catch (const foundation::Json::exception& e) {
            rethrowForTerm(e, index);
        }
    }
    // Keys are read in a fixed order: alpha, terms, then these. With several bad keys, the first
    // in this order is the one reported.
    config.minCtcScore = optionalFloat(object, record, "minCtcScore");
    config.minSimilarity = optionalFloat(object, record, "minSimilarity");
    config.minCombinedConfidence = optionalFloat(object, record, "minCombinedConfidence");
    config.minTermLength = optionalInteger(object, record, "minTermLength");
    return config;
}

foundation::OrderedJson CustomVocabularyConfig::toJson() const {
    using vocabularyjson::finite;
    foundation::OrderedJson out = foundation::OrderedJson::object();
    if (alpha) out["alpha"] = finite(*alpha, "alpha");
    // "terms" is always written, even when empty, because fromJson requires it; the output
    // therefore reads back in.
    out["terms"] = foundation::OrderedJson::array();
    for (const auto& term : terms)
        out["terms"].push_back(term.toJson());
    if (minCtcScore) out["minCtcScore"] = finite(*minCtcScore, "minCtcScore");
    if (minSimilarity) out["minSimilarity"] = finite(*minSimilarity, "minSimilarity");
    if (minCombinedConfidence)
        out["minCombinedConfidence"] = finite(*minCombinedConfidence, "minCombinedConfidence");
    if (minTermLength) out["minTermLength"] = *minTermLength;
    return out;
}

} // namespace solvane
