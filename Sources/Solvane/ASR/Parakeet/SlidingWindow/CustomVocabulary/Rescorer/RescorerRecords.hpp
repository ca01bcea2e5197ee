// The values the rescorer's stages hand each other (candidate search, CTC comparison, finalisation) and the
// two it returns to callers: one applied replacement and the rescored text.
#pragma once

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace solvane::rescoring {

// A vocabulary term that a recognised word, alone or with the words after it, resembles.
struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0.0f;
    std::int64_t spanLength = 1; // words covered, starting at the queried one (1 to 4)
};

// One recognised span against one term, to be judged on the CTC evidence.
struct CTCMatchCandidate {
    std::string originalPhrase; // the span's words as recognised, joined with single spaces
    std::string vocabTerm;      // the term's text
    std::vector<std::int64_t> vocabTokens;
    float similarity = 0.0f;
    std::int64_t spanLength = 0;
    std::vector<std::int64_t> spanIndices; // ascending word indices
    double spanStartTime = 0.0;            // seconds, same origin as the matrix's frame 0
    double spanEndTime = 0.0;
};

struct CTCMatchResult {
    bool shouldReplace = false;
    float originalScore = 0.0f;     // negative infinity when not computed
    float boostedVocabScore = 0.0f; // the term's score plus the adapted weight
    std::string replacement;        // the term with the recognised capitalisation
    std::string reason;
    // Where the term's best alignment lies (seconds on the matrix's axis) and its score before the weight;
    // negative infinity when no alignment was made.
    float termScore = -std::numeric_limits<float>::infinity();
    double termStartTime = 0.0;
    double termEndTime = 0.0;
    // The token ids of that alignment (the term with or without its word-boundary marker) and the frames
    // [searchStartFrame, searchEndFrame) it was searched in.
    std::vector<std::int64_t> termTokens{};
    std::int64_t searchStartFrame = 0;
    std::int64_t searchEndFrame = 0;
};

// An accepted comparison waiting for the overlaps to be resolved.
struct PendingReplacement {
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0.0f;
};

// One comparison form of a term: non-empty, with the number of space-separated words in it.
struct NormalizedForm {
    std::string normalized;
    std::int64_t wordCount = 0;
    bool operator==(const NormalizedForm&) const = default;
};

// One replacement as reported to the caller.
struct RescoringResult {
    std::string originalWord;
    float originalScore = 0.0f;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;
};

struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
    // One entry per word of the input, with its timing: the word as rescored, the term at a replaced span's
    // first word, empty at the span's other words.
    std::vector<WordTiming> words{};
};

} // namespace solvane::rescoring
