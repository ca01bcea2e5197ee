/*
 * Numeric helpers around the CTC matrix: per-frame log-softmax with a temperature and blank
 * penalty, trimming the rows that zero padding produced, splitting long audio into overlapping
 * chunk ranges, and joining chunk matrices by averaging overlapping rows in probability space.
 * Inference uses them in order: chunkRanges, then applyLogSoftmax and trimLogProbs for each chunk,
 * then appendChunk onto one matrix.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcLogProbMath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace solvane::CtcLogProbMath {

// Subtracting the maximum keeps exp from overflowing. For example, [1, 1] gives two values of
// about -0.693, the log of one half.
std::vector<float> logSoftmax(const std::vector<float>& row, float temperature) {
    if (row.empty()) return {};
    std::vector<float> out = row;
    if (temperature != 1.0f)
        for (float& value : out)
            value /= temperature;
    const float m = *std::max_element(out.begin(), out.end());
    float sum = 0.0f;
    for (const float value : out)
        sum += std::exp(value - m);
    const float logSum = std::log(sum);
    for (float& value : out)
        value = value - m - logSum;
    return out;
}

// The penalty is applied after normalization, so a biased row no longer sums to probability one. A
// blank id outside the row is left alone.
Matrix applyLogSoftmax(const Matrix& rawLogits, std::int64_t blankId, float temperature, float blankBias) {
    Matrix out;
    out.reserve(rawLogits.size());
    for (const auto& row : rawLogits) {
        out.push_back(logSoftmax(row, temperature));
        auto& last = out.back();
        if (blankBias != 0.0f && blankId >= 0 && blankId < static_cast<std::int64_t>(last.size()))
            last[static_cast<std::size_t>(blankId)] -= blankBias;
    }
    return out;
}

// This assumes the frames spread evenly over the full buffer. For example, 100 frames for the
// buffer with `used` at 30.5% of it keep ceil(30.5) = 31 rows, and at least one row is kept even
// for zero samples.
Matrix trimLogProbs(const Matrix& logProbs, std::int64_t used) {
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    if (frames == 0 || used >= maxModelSamples) return logProbs;
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
    const auto valid = static_cast<std::int64_t>(std::ceil(static_cast<double>(used) / samplesPerFrame));
    const std::int64_t keep = valid < 1 ? 1 : std::min(frames, valid);
    return Matrix(logProbs.begin(), logProbs.begin() + keep);
}

// There is always at least one range. For example, with a buffer of 10 and an overlap of 2, 20
// samples give [0, 10), [8, 18) and [16, 20).
std::vector<std::pair<std::int64_t, std::int64_t>> chunkRanges(std::int64_t sampleCount) {
    constexpr std::int64_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (std::int64_t start = 0;;) {
        ranges.emplace_back(start, std::min(sampleCount, start + maxModelSamples));
        if (start + maxModelSamples >= sampleCount) break;
        const std::int64_t next = start + stride;
        if (next >= sampleCount) break;
        start = next;
    }
    return ranges;
}

// Computes log((e^a + e^b) / 2) around the larger value. Two negative infinities return negative
// infinity instead of the NaN that subtracting them would give.
float averageLogProb(float a, float b) {
    const float m = std::max(a, b);
    if (m == -std::numeric_limits<float>::infinity()) return m;
    return m + std::log(std::exp(a - m) + std::exp(b - m)) - 0.6931472f;
}

// The overlap is clamped to what both matrices hold, so the first chunk simply appends, and only
// the shared column width is averaged. For example, 10 joined rows, 8 chunk rows and an overlap of
// 3 average rows 7 to 9 with chunk rows 0 to 2, then append chunk rows 3 to 7, for 15 rows.
void appendChunk(Matrix& joined, const Matrix& chunk, std::int64_t overlapFrames) {
    const auto rows = static_cast<std::int64_t>(chunk.size());
    const auto m = static_cast<std::int64_t>(joined.size());
    const std::int64_t o = std::max<std::int64_t>(0, std::min({m, overlapFrames, rows}));
    for (std::int64_t j = 0; j < o; ++j) {
        auto& target = joined[static_cast<std::size_t>(m - o + j)];
        const auto& source = chunk[static_cast<std::size_t>(j)];
        const std::size_t width = std::min(target.size(), source.size());
        for (std::size_t v = 0; v < width; ++v)
            target[v] = averageLogProb(target[v], source[v]);
    }
    joined.insert(joined.end(), chunk.begin() + o, chunk.end());
}

} // namespace solvane::CtcLogProbMath
