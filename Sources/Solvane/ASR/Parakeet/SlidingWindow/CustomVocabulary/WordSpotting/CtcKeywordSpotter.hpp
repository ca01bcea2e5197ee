// Finds the terms of a custom vocabulary in CTC log-probabilities: each term's CTC token ids aligned against
// the matrix, reported wherever the alignment reaches a threshold that relaxes with the term's length. Also
// the best alignment of one token sequence inside a window of frames, which the rescorer compares terms with.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/KeywordDetection.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace solvane {

class CtcKeywordSpotter {
  public:
    // `blankId` is the CTC blank class, the one after the last vocabulary token. Copies share the models.
    CtcKeywordSpotter(CtcModels models, std::int64_t blankId)
        : models_(std::move(models)), blankId_(blankId) {}
    // Spotting on matrices the caller already has needs no models.
    explicit CtcKeywordSpotter(std::int64_t blankId) : blankId_(blankId) {}

    static constexpr std::int64_t sampleRate = 16000;

    std::int64_t blankId() const { return blankId_; }

    // The CTC log-probabilities of 16 kHz mono samples (one pass up to 15 s, overlapping 15 s chunks beyond),
    // then every term spotted in them as `spotKeywordsFromLogProbs` does. Empty audio runs no model. Throws
    // ASRError::processingFailed for outputs the models lack or that have an unexpected shape, and the
    // models' own errors.
    SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore) const;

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

    struct LogProbResult {
        std::vector<std::vector<float>> logProbs;
        double frameDuration = 0.0;
        std::int64_t totalFrames = 0;
        std::int64_t audioSamplesUsed = 0;
    };
    // One pass of both models over at most the first 240,000 samples, padded with zeros, the rows of the
    // padding trimmed.
    LogProbResult computeWithStagedModels(const std::vector<float>& audioSamples) const;
    // Chunks of 240,000 samples 208,000 apart, each through one pass, the overlapping rows averaged.
    LogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;

  private:
    CtcModels models_;
    std::int64_t blankId_;
};

} // namespace solvane
