// Finds the terms of a custom vocabulary in CTC log-probabilities: each term's CTC token ids aligned against
// the matrix, reported wherever the alignment reaches a threshold that relaxes with the term's length. Also
// the best alignment of one token sequence inside a window of frames, which the rescorer compares terms with.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/KeywordDetection.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace solvane {

class CtcKeywordSpotter {
  public:
    // `blankId` is the CTC blank class, the one after the last vocabulary token.
    explicit CtcKeywordSpotter(std::int64_t blankId) : blankId_(blankId) {}

    std::int64_t blankId() const { return blankId_; }

    // Terms shorter than the vocabulary's `minTermLength` (in user-perceived characters) and terms without
    // tokens are skipped. Without `minScore` every term needs -15; with it, terms of more than three tokens
    // need one less per extra token. Detections are grouped by term in vocabulary order.
    SpotKeywordsResult spotKeywordsFromLogProbs(const std::vector<std::vector<float>>& logProbs,
                                                double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore) const;

    struct ConstrainedMatch {
        float score;
        std::int64_t startFrame; // absolute frames of the matrix
        std::int64_t endFrame;
        bool operator==(const ConstrainedMatch&) const = default;
    };
    // The best single alignment of `keywordTokens` inside frames [searchStartFrame, searchEndFrame), clamped
    // to the matrix; negative infinity when the window is empty or shorter than the keyword.
    ConstrainedMatch ctcWordSpotConstrained(const std::vector<std::vector<float>>& logProbs,
                                            const std::vector<std::int64_t>& keywordTokens,
                                            std::int64_t searchStartFrame, std::int64_t searchEndFrame) const;

  private:
    std::int64_t blankId_;
};

} // namespace solvane
