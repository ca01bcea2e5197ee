#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyCtcTokens.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"

#include <algorithm>

namespace solvane {

CustomVocabularyContext::WithCtcTokens
CustomVocabularyContext::loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant) {
    CtcModels models = CtcModels::load(CtcModels::download(std::nullopt, ctcVariant, false), ctcVariant);
    CustomVocabularyContext vocabulary = loadVocabularyFile(path);
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
    std::size_t longestPiece = 1;
    for (const auto& [id, piece] : models.vocabulary)
        longestPiece = std::max(longestPiece, foundation::text::graphemeCount(piece));
    for (std::size_t index = 0; index < vocabulary.terms.size(); ++index) {
        CustomVocabularyTerm& term = vocabulary.terms[index];
        // The CTC model emits at most one token a frame, so a term of more tokens than a window has frames is
        // never heard, and spotting it costs memory in proportion to its length. Its characters are counted
        // first, so a huge term is never tokenized (each token covers at most the longest piece's characters).
        const auto refuse = [&](const std::string& length) {
            throw VocabularyFileError(path, "term " + std::to_string(index + 1) + " is " + length +
                                                ", longer than the " + std::to_string(maxTermTokens) +
                                                " tokens the CTC model can emit over a window");
        };
        const std::size_t characters = foundation::text::graphemeCount(term.text());
        if (characters > static_cast<std::size_t>(maxTermTokens) * longestPiece)
            refuse(std::to_string(characters) + " characters");
        auto ids = tokenizer->encode(term.text());
        if (std::ssize(ids) > maxTermTokens) refuse(std::to_string(ids.size()) + " tokens");
        term = CustomVocabularyTerm(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids),
                                    term.minSimilarity());
    }
    return {std::move(vocabulary), std::move(models)};
}

} // namespace solvane
