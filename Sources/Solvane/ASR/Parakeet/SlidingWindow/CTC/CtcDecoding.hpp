// Turning per-frame CTC log-probabilities into text: the id-to-text step shared by every CTC decoder,
// greedy decoding, and a prefix beam search that can weigh whole words with a bigram language model.
// Frames are rows of natural-log probabilities indexed by token id; all functions are pure.
#pragma once

#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace solvane {

// Token id to vocabulary piece; a piece that starts a word begins with "▁".
using CtcVocabulary = std::unordered_map<std::int64_t, std::string>;

// The pieces of the ids joined (ids without a piece are dropped), each "▁" as a space, horizontal white
// space trimmed at both ends.
std::string decodeCtcTokenIds(std::span<const std::int64_t> ids, const CtcVocabulary& vocabulary);

// Arg-max per frame (the lowest id among equal maxima), repeats collapsed, blanks dropped. An empty frame is
// skipped and does not separate two equal tokens.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId);
// The same over an array [1, T, V] (any element type and strides; element [0, t, v] is read, later
// dimensions at index 0). An array of rank below 3 gives the empty string; a row of only NaN gives id 0.
std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId);

// Natural-log sum of two probabilities; negative infinity is the empty sum.
float logAddExp(float a, float b);

// One hypothesis of the beam search.
struct CtcBeam {
    std::vector<std::int64_t> prefix;    // collapsed: no blanks, no repeats
    float pBlank;                        // alignments of `prefix` that end in a blank
    float pNonBlank;                     // alignments that end in its last token
    float lmScore;                       // language-model terms of the words completed so far
    std::vector<std::string> wordPieces; // the word being built, without its "▁"
    std::optional<std::string> prevWord;

    float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
    float total() const { return totalAcoustic() + lmScore; }
    std::optional<std::int64_t> lastToken() const {
        return prefix.empty() ? std::nullopt : std::optional<std::int64_t>(prefix.back());
    }
};

// Prefix beam search. Keeps `beamWidth` hypotheses, extends each by the frame's best `tokenCandidates`
// ids (negative counts act as 0); with `lm`, each completed word adds wordBonus + lmWeight * its bigram
// score. A frame shorter than the first reads its missing entries as negative infinity. Hypotheses of
// equal score keep the order in which they were first reached.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight,
                          float wordBonus, std::int64_t blankId, std::int64_t tokenCandidates);
// The same over an array [1, T, V], read as `ctcGreedyDecode` reads it.
std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight,
                          float wordBonus, std::int64_t blankId, std::int64_t tokenCandidates);

} // namespace solvane
