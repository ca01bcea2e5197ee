/*
 * Turns per-frame CTC log-probabilities into keyword detections for each vocabulary term, and
 * finds one best match inside a frame window, both through the CtcDPAlgorithm dynamic program with
 * the spotter's blank id. spotKeywordsFromLogProbs walks the terms in vocabulary order, picks each
 * term's ids and threshold, and converts frame spans to seconds with the caller's frame duration.
 * ctcWordSpotConstrained cuts a window out of the matrix, builds the table on it and maps the best
 * row's span back to absolute frames.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include "Platform/Foundation/Text.hpp"

#include <algorithm>
#include <limits>

namespace solvane {

SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const std::vector<std::vector<float>>& logProbs, double frameDuration,
    const CustomVocabularyContext& customVocabulary, std::optional<float> minScore) const {
    SpotKeywordsResult result;
    result.frameDuration = frameDuration;
    // Empty input returns only the frame duration, with no matrix and no detections.
    if (logProbs.empty()) return result;
    const auto totalFrames = static_cast<std::int64_t>(logProbs.size());

    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        if (static_cast<std::int64_t>(foundation::text::graphemeCount(term.text())) <
            customVocabulary.minTermLength)
            continue;
        // CTC ids take precedence even when empty.
        const auto& tokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!tokens || tokens->empty()) continue;
        // The relaxation counts every id, wildcards included, while the score it is compared with
        // is averaged over non-wildcard ids only. For example, a term two ids past the baseline
        // needs minScore minus twice the per-token relaxation, and terms at or below the baseline
        // get minScore unchanged.
        const auto count = static_cast<std::int64_t>(tokens->size());
        const float threshold =
            minScore ? *minScore - static_cast<float>(std::max<std::int64_t>(
                                       0, count - ContextBiasingConstants::baselineTokenCountForThreshold)) *
                                       ContextBiasingConstants::thresholdRelaxationPerToken
                     : ContextBiasingConstants::defaultMinSpotterScore;
        // Merging is always on here, so one term's spans come back sorted by start with no two
        // overlapping or touching. Each frame bound becomes seconds by multiplying by the frame
        // duration.
        for (const auto& found :
             CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, threshold, true, blankId_)) {
            result.detections.push_back({term, found.score, totalFrames, found.startFrame, found.endFrame,
                                         frameDuration * static_cast<double>(found.startFrame),
                                         frameDuration * static_cast<double>(found.endFrame)});
        }
    }
    result.logProbs = logProbs;
    result.totalFrames = totalFrames;
    return result;
}

CtcKeywordSpotter::ConstrainedMatch
CtcKeywordSpotter::ctcWordSpotConstrained(const std::vector<std::vector<float>>& logProbs,
                                          const std::vector<std::int64_t>& keywordTokens,
                                          std::int64_t searchStartFrame, std::int64_t searchEndFrame) const {
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    const auto n = static_cast<std::int64_t>(keywordTokens.size());
    const std::int64_t start = std::max<std::int64_t>(0, searchStartFrame);
    const std::int64_t end = std::min(searchEndFrame, frames);
    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    // An empty keyword, or a clamped window that is empty, inverted or shorter than the keyword,
    // gives negative infinity with a zero-length span at the clamped start.
    if (n == 0 || end <= start || end - start < n) return {negativeInfinity, start, start};

    // Frame 0 of the copied window is absolute frame `start`, which is added back to both span
    // ends on return.
    const std::vector<std::vector<float>> window(logProbs.begin() + start, logProbs.begin() + end);
    const auto tables = CtcDPAlgorithm::fillDPTable(window, keywordTokens, blankId_);
    std::size_t bestRow = 0;
    float best = CtcDPAlgorithm::unreachable;
    // The strict comparison keeps the earliest best row. If no row is reachable, bestRow stays 0
    // and the span collapses to `start`.
    for (std::size_t t = static_cast<std::size_t>(n); t < tables.rows; ++t) {
        if (tables.score(t, static_cast<std::size_t>(n)) > best) {
            best = tables.score(t, static_cast<std::size_t>(n));
            bestRow = t;
        }
    }
    const std::int64_t counted = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    const float score = counted >= 1 ? best / static_cast<float>(counted) : best;
    return {score, start + tables.start(bestRow, static_cast<std::size_t>(n)),
            start + tables.end(bestRow, static_cast<std::size_t>(n))};
}

} // namespace solvane
