#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyCtcTokens.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"

namespace solvane {

CustomVocabularyContext::WithCtcTokens
CustomVocabularyContext::loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant) {
    CtcModels models = CtcModels::load(CtcModels::download(std::nullopt, ctcVariant, false), ctcVariant);
    CustomVocabularyContext vocabulary = loadVocabularyFile(path);
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
    for (CustomVocabularyTerm& term : vocabulary.terms) {
        term = CustomVocabularyTerm(term.text(), term.weight(), term.aliases(), std::nullopt,
                                    tokenizer->encode(term.text()), term.minSimilarity());
    }
    return {std::move(vocabulary), std::move(models)};
}

} // namespace solvane
