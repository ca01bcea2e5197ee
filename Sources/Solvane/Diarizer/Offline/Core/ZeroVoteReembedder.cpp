/*
 * Finds stretches of global frames that hold exactly one speaker yet carry no cluster activation,
 * and picks the centroid closest by cosine to an embedding. Both detectRuns overloads hand runsOf
 * a predicate; they differ only in how a frame's activation row is reached, either as nested
 * vectors or as one flat array. runsOf scans the frames once: it opens a run at the first
 * zero-vote frame, closes it at the next frame that is not one, and keeps it only when it is long
 * enough. assignment does not depend on run detection.
 */
#include "Solvane/Diarizer/Offline/Core/ZeroVoteReembedder.hpp"

#include <algorithm>
#include <cmath>

namespace solvane::ZeroVoteReembedder {

namespace {

// Runs of frames [0, n) for which zeroVote(g) holds, lasting at least minDurationSeconds.
template <typename ZeroVote>
std::vector<Run> runsOf(std::int64_t n, double frameDuration, double minDurationSeconds, ZeroVote zeroVote) {
    std::vector<Run> runs;
    // A zero, negative or NaN frame duration yields no runs. The negated comparison also catches
    // NaN, which a plain <= 0 test would let through.
    if (!(frameDuration > 0.0)) return runs;
    const auto keep = [&](std::int64_t first, std::int64_t end) {
        // Example: with 0.016 s frames and a 1.0 s minimum, a run of 62 frames (0.992 s) is
        // dropped and a run of 63 frames (1.008 s) is kept.
        if (static_cast<double>(end - first) * frameDuration >= minDurationSeconds)
            runs.push_back({first, end});
    };
    // The first frame of the open run (-1: none). A plain index, not an optional: GCC 12 takes an optional's
    // value here for one used uninitialised.
    std::int64_t open = -1;
    for (std::int64_t g = 0; g < n; ++g) {
        const bool zero = zeroVote(static_cast<std::size_t>(g));
        if (zero && open < 0) open = g;
        if (!zero && open >= 0) {
            keep(open, g);
            open = -1;
        }
    }
    // A run still open after the last frame closes at n, so a zero-vote stretch that reaches the
    // end is kept as well.
    if (open >= 0) keep(open, n);
    return runs;
}

bool allZero(const double* first, const double* last) {
    return std::all_of(first, last, [](double a) { return a == 0.0; });
}

} // namespace

std::vector<Run> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                            const std::vector<std::vector<double>>& activationSums, double frameDuration,
                            double minDurationSeconds) {
    const auto n = static_cast<std::int64_t>(std::min(speakerCountPerFrame.size(), activationSums.size()));
    return runsOf(n, frameDuration, minDurationSeconds, [&](std::size_t g) {
        const auto& row = activationSums[g];
        return speakerCountPerFrame[g] == 1 && allZero(row.data(), row.data() + row.size());
    });
}

std::vector<Run> detectRuns(std::span<const std::int64_t> speakerCountPerFrame,
                            std::span<const double> activationSums, std::size_t clusters,
                            double frameDuration, double minDurationSeconds) {
    // When clusters is 0, every frame's row is empty, so allZero holds and only the speaker count
    // decides. Otherwise integer division ignores a trailing partial row.
    const std::size_t rows = clusters == 0 ? speakerCountPerFrame.size() : activationSums.size() / clusters;
    const auto n = static_cast<std::int64_t>(std::min(speakerCountPerFrame.size(), rows));
    return runsOf(n, frameDuration, minDurationSeconds, [&](std::size_t g) {
        const double* row = activationSums.data() + g * clusters;
        return speakerCountPerFrame[g] == 1 && allZero(row, row + clusters);
    });
}

std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids) {
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    if (!std::all_of(embedding.begin(), embedding.end(), [](double v) { return std::isfinite(v); }))
        return std::nullopt;
    double embeddingNorm = 0.0;
    for (const double v : embedding)
        embeddingNorm += v * v;

    Assignment result;
    double best = 0.0;
    for (std::size_t j = 0; j < centroids.size(); ++j) {
        const auto& centroid = centroids[j];
        if (centroid.size() != embedding.size()) return std::nullopt;
        double dot = 0.0;
        double centroidNorm = 0.0;
        for (std::size_t i = 0; i < embedding.size(); ++i) {
            dot += embedding[i] * centroid[i];
            centroidNorm += centroid[i] * centroid[i];
        }
        // A zero-norm embedding or centroid gives 0/0 or x/0. The result is not finite, so the
        // whole assignment fails instead of just skipping that centroid.
        const double cosine = dot / std::sqrt(embeddingNorm * centroidNorm);
        if (!std::isfinite(cosine)) return std::nullopt;
        result.similarities.push_back(cosine);
        // j == 0 seeds best with the first cosine even when it is negative. The strict > keeps the
        // first of equal maxima.
        if (j == 0 || cosine > best) {
            best = cosine;
            result.cluster = static_cast<std::int64_t>(j);
        }
    }
    return result;
}

} // namespace solvane::ZeroVoteReembedder
