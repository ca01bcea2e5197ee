// Where one keyword (a sequence of CTC token ids, -1 matching any frame for free) lies in a matrix of
// per-frame CTC log-probabilities: a Viterbi pass over the keyword with blanks around its tokens, free to
// start at any frame, then the local maxima of the end scores as detections. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace solvane::CtcDPAlgorithm {

// The score of a cell no path reaches.
inline constexpr float unreachable = -std::numeric_limits<float>::max();

// Tables of T + 1 rows (row t: after the first t frames) and n + 1 columns (column j: the first j keyword
// tokens done), stored row-major.
struct DPTables {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<float> dp;               // best score of a path that has done j tokens after t frames
    std::vector<std::int64_t> backtrack; // the frame where that path entered the keyword
    std::vector<std::int64_t> lastMatch; // one past the last frame it spent on a token

    float score(std::size_t t, std::size_t j) const { return dp[t * columns + j]; }
    std::int64_t start(std::size_t t, std::size_t j) const { return backtrack[t * columns + j]; }
    std::int64_t end(std::size_t t, std::size_t j) const { return lastMatch[t * columns + j]; }
};

struct Detection {
    float score = 0.0f; // total log-probability per non-wildcard token
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0; // exclusive
    bool operator==(const Detection&) const = default;
};

// The number of ids that are not the wildcard -1.
std::int64_t nonWildcardCount(const std::vector<std::int64_t>& tokens);

// Rows may differ in length: a class beyond a row is impossible for a token and free for the blank.
DPTables fillDPTable(const std::vector<std::vector<float>>& logProbs,
                     const std::vector<std::int64_t>& keywordTokens, std::int64_t blankId);

// Every local maximum of the end score at or above `minScore` (else the best row, if it reaches `minScore`);
// with `mergeOverlap`, sorted by start frame and with overlapping or touching spans merged.
std::vector<Detection> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                           const std::vector<std::int64_t>& keywordTokens, float minScore,
                                           bool mergeOverlap, std::int64_t blankId);

// The frames [startFrame, endFrame) that each keyword token occupies on the keyword's best alignment (free
// to start and end at any frame), in keyword order; empty when the keyword cannot be aligned (no tokens, more
// tokens than frames). The tables are frames x tokens: callers bound the keyword.
struct TokenSpan {
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0; // exclusive
    bool operator==(const TokenSpan&) const = default;
};
std::vector<TokenSpan> alignTokens(const std::vector<std::vector<float>>& logProbs,
                                   const std::vector<std::int64_t>& keywordTokens, std::int64_t blankId);

} // namespace solvane::CtcDPAlgorithm
