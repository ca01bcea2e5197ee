// The vocabulary terms a recognised word may be a misspelling of: a scan of every term, or a search of the
// BK-tree within a radius set by the similarity floor.
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>
#include <cmath>

namespace solvane {

namespace {

// sqrt(shorter / longer) in characters: gluing words must not make a short span look like a long term.
float lengthFactor(const std::string& a, const std::string& b) {
    // Gives 1 when both texts are empty, and 1 for equal lengths. Example: a glued span of 7
    // characters against a 12-character term gives sqrt(7/12), about 0.76, which scales down the
    // glued span's similarity.
    const auto x = static_cast<float>(foundation::text::graphemeCount(a));
    const auto y = static_cast<float>(foundation::text::graphemeCount(b));
    const float longer = std::max(x, y);
    if (longer == 0.0f) return 1.0f;
    return std::sqrt(std::min(x, y) / longer);
}

// Joins the word and the first `count` adjacent words with single spaces. The callers keep `count`
// at or below `adjacent.size()`, because indexing past it is not checked here.
std::string phraseOf(const std::string& word, const std::vector<std::string>& adjacent, std::size_t count) {
    std::string phrase = word;
    for (std::size_t i = 0; i < count; ++i)
        phrase += " " + adjacent[i];
    return phrase;
}

} // namespace

std::vector<rescoring::CandidateMatch>
VocabularyRescorer::findCandidateTermsForWord(const std::string& normalizedWord,
                                              const std::vector<std::string>& adjacentNormalized,
                                              float minSimilarity, std::optional<float> searchFloor) const {
    std::vector<CandidateMatch> kept;
    // An empty word yields no candidates at all, in either search mode.
    if (normalizedWord.empty()) return kept;
    const std::vector<std::string>& a = adjacentNormalized;
    // The term's own minimum similarity, when it has one, replaces the caller's floor. `span` is
    // the number of recognised words the match would consume.
    const auto keep = [&](const CustomVocabularyTerm& term, float similarity, std::int64_t span) {
        if (similarity >= term.minSimilarity().value_or(minSimilarity))
            kept.push_back({term, similarity, span});
    };
    const auto chars = [](const std::string& text) {
        return static_cast<std::int64_t>(foundation::text::graphemeCount(text));
    };

    // Without an enabled and present BK-tree, every term is scanned and normalized again on each
    // call.
    if (!useBKTree_ || !bkTree_) {
        for (const CustomVocabularyTerm& term : vocabulary_.terms) {
            const std::string form = normalizeForSimilarity(term.text());
            if (form.empty()) continue;
            // A term whose normalized form has no space is compared with the word alone, with the
            // word glued to the next word, and with the word glued to the next two words. Each
            // glued form is damped by the length factor.
            if (std::count(form.begin(), form.end(), ' ') == 0) {
                keep(term, stringSimilarity(normalizedWord, form), 1);
                if (!a.empty() && !a[0].empty()) {
                    const std::string glued = normalizedWord + a[0];
                    keep(term, stringSimilarity(glued, form) * lengthFactor(glued, form), 2);
                }
                if (a.size() >= 2 && !a[0].empty() && !a[1].empty()) {
                    const std::string glued = normalizedWord + a[0] + a[1];
                    // Gluing three words is tried only from 6 characters upward. For example, "a"
                    // + "b" + "cd" is 4 characters and is skipped.
                    if (chars(glued) >= 6)
                        keep(term, stringSimilarity(glued, form) * lengthFactor(glued, form), 3);
                }
            } else {
                // A multi-word term is only ever compared with phrases of two or more words.
                const std::size_t most = std::min<std::size_t>(a.size(), 3);
                // Phrases of i + 1 words, for i from 1 to at most 3, are compared directly,
                // without the length factor.
                for (std::size_t i = 1; i <= most; ++i)
                    keep(term, stringSimilarity(phraseOf(normalizedWord, a, i), form),
                         static_cast<std::int64_t>(i) + 1);
            }
        }
    } else {
        // The search distance per character comes from the lower of the two floors, so the tree
        // can return terms that `keep` later rejects. Example: minSimilarity 0.7 and searchFloor
        // 0.5 give a reach of 0.5.
        const float reach = 1.0f - std::min(minSimilarity, searchFloor.value_or(minSimilarity));
        // The radius is truncated and then capped. Example: with a reach of 0.5, an 8-character
        // word gets 4, unless `bkTreeMaxDistance_` is smaller.
        const auto radius = [&](std::int64_t characters, std::int64_t cap) {
            return std::min(cap, static_cast<std::int64_t>(reach * static_cast<float>(characters)));
        };
        const std::int64_t cap = bkTreeMaxDistance_;
        // Words shorter than 3 characters are measured as 3, so that they still get a non-zero
        // radius when the reach is large enough. For example, a reach of 0.4 gives 3 × 0.4 = 1.2,
        // truncated to 1.
        for (const auto& found :
             bkTree_->search(normalizedWord, radius(std::max<std::int64_t>(chars(normalizedWord), 3), cap)))
            keep(found.term, stringSimilarity(normalizedWord, found.normalizedText), 1);
        if (!a.empty()) {
            if (!a[0].empty()) {
                const std::string glued = normalizedWord + a[0];
                for (const auto& found :
                     bkTree_->search(glued, radius(std::max<std::int64_t>(chars(glued), 3), cap)))
                    keep(found.term,
                         stringSimilarity(glued, found.normalizedText) *
                             lengthFactor(glued, found.normalizedText),
                         2);
            }
            // The three-word glue needs no minimum of 3 characters for its radius, because it is
            // only searched at 6 characters or more.
            if (a.size() >= 2 && !a[0].empty() && !a[1].empty()) {
                const std::string glued = normalizedWord + a[0] + a[1];
                if (chars(glued) >= 6)
                    for (const auto& found : bkTree_->search(glued, radius(chars(glued), cap)))
                        keep(found.term,
                             stringSimilarity(glued, found.normalizedText) *
                                 lengthFactor(glued, found.normalizedText),
                             3);
            }
            // Phrase span lengths run from 2 to min(adjacent count, 3) + 1. Here the cap is one
            // more than the tree's maximum distance, and the found terms are kept without checking
            // whether they hold a space.
            const std::size_t most = std::min<std::size_t>(a.size(), 3) + 1;
            for (std::size_t i = 2; i <= most; ++i) {
                const std::string phrase = phraseOf(normalizedWord, a, i - 1);
                for (const auto& found :
                     bkTree_->search(phrase, radius(std::max<std::int64_t>(chars(phrase), 3), cap + 1)))
                    keep(found.term, stringSimilarity(phrase, found.normalizedText),
                         static_cast<std::int64_t>(i));
            }
        }
    }

    // The same term can appear several times with different span lengths. Higher similarity comes
    // first, ties go to the longer span, and equal entries keep the order in which they were
    // found.
    std::stable_sort(kept.begin(), kept.end(), [](const CandidateMatch& x, const CandidateMatch& y) {
        if (x.similarity != y.similarity) return x.similarity > y.similarity;
        return x.spanLength > y.spanLength;
    });
    return kept;
}

} // namespace solvane
