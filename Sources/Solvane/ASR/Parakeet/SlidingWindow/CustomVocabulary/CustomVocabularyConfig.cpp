#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyJson.hpp"

namespace solvane {

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const foundation::Json& object) {
    using namespace vocabularyjson;
    constexpr const char* record = "CustomVocabularyConfig";
    CustomVocabularyConfig config;
    config.alpha = optionalFloat(object, record, "alpha");
    for (const foundation::Json& term : requiredArray(object, record, "terms"))
        config.terms.push_back(CustomVocabularyTerm::fromJson(term));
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
