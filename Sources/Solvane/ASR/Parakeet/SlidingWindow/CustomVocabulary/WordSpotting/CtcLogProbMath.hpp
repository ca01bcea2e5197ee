// The arithmetic between the CTC models' raw output and the spotter's log-probability matrix: log-softmax
// with temperature and blank bias, the trim of frames that belong to zero padding, the plan of overlapping 15
// s chunks for long audio and the join of their matrices, overlapping frames averaged as probabilities.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace solvane::CtcLogProbMath {

using Matrix = std::vector<std::vector<float>>;

inline constexpr std::int64_t maxModelSamples = 240000; // the models' fixed input, 15 s at 16 kHz
inline constexpr std::int64_t chunkOverlapSamples = 32000;

// value / temperature (unless it is exactly 1), minus the log of the row's summed exponentials.
std::vector<float> logSoftmax(const std::vector<float>& row, float temperature);
// Each row through `logSoftmax`; then `blankBias`, when not 0, is subtracted from the blank entry of rows
// that have one.
Matrix applyLogSoftmax(const Matrix& rawLogits, std::int64_t blankId, float temperature, float blankBias);

// The first rows that hold the `used` real samples of a full-size input (at least one); all rows when the
// input was full.
Matrix trimLogProbs(const Matrix& logProbs, std::int64_t used);

// Half-open sample ranges of the chunks of `sampleCount` samples: 240,000 each, 208,000 apart, the last one
// ending at the end.
std::vector<std::pair<std::int64_t, std::int64_t>> chunkRanges(std::int64_t sampleCount);

// ln((e^a + e^b) / 2); negative infinity when both are.
float averageLogProb(float a, float b);

// Appends `chunk` to `joined`: its first min(rows so far, overlapFrames, its rows) rows are averaged into the
// tail of `joined`, the rest appended.
void appendChunk(Matrix& joined, const Matrix& chunk, std::int64_t overlapFrames);

} // namespace solvane::CtcLogProbMath
