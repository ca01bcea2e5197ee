// Repair of frames that hold one speaker without any cluster vote: every window covering them saw an active
// slot that clustering left without a cluster. Long enough stretches of such frames get a fresh embedding and
// go whole to the most similar centroid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace solvane::ZeroVoteReembedder {

// Half-open range of global frames [first, end).
struct Run {
    std::int64_t first = 0;
    std::int64_t end = 0;
    bool operator==(const Run&) const = default;
};

struct Assignment {
    std::int64_t cluster = 0;         // the chosen centroid
    std::vector<double> similarities; // cosine to every centroid, in centroid order
};

// Maximal stretches of frames whose speaker count is exactly 1 and whose activation sums are all 0, lasting
// at least minDurationSeconds; ascending. Only the frames both lists cover are looked at.
std::vector<Run> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                            const std::vector<std::vector<double>>& activationSums, double frameDuration,
                            double minDurationSeconds);
// The same over activation sums held in one array, frame after frame, `clusters` values a frame (a frame's
// row is all zeros when clusters is 0).
std::vector<Run> detectRuns(std::span<const std::int64_t> speakerCountPerFrame,
                            std::span<const double> activationSums, std::size_t clusters,
                            double frameDuration, double minDurationSeconds);

// The centroid most similar by cosine (the first of equal maxima). Nothing for an empty or non-finite
// embedding, no centroids, a centroid of another length or a cosine that is not finite.
std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids);

} // namespace solvane::ZeroVoteReembedder
