// The result of the clustering stage: VBx responsibilities and weights, the hard assignment, and whether the
// speaker-count correction replaced it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace solvane {

struct VBxOutput {
    std::vector<std::vector<double>> gamma;              // [embedding][cluster] responsibilities
    std::vector<double> pi;                              // mixture weight of each cluster
    std::vector<std::vector<std::int64_t>> hardClusters; // one row: the cluster of each embedding
    std::vector<std::vector<double>> centroids;          // from the speaker-count correction, else empty
    std::int64_t numClusters = 0;
    std::vector<double> elbos;                        // evidence lower bound after each iteration
    bool wasAdjusted = false;                         // the speaker-count correction replaced the VBx result
    std::optional<std::int64_t> originalClusterCount; // the VBx cluster count before that correction

    bool operator==(const VBxOutput&) const = default;
};

} // namespace solvane
