// The starting point of VBx: agglomerative clustering with centroid linkage on unit-normalised rows, cut at
// the Euclidean distance that a cosine-similarity threshold stands for, one cluster index per row in order of
// first appearance. Never fails towards its caller: a failure of the linkage routine gives every row its own
// cluster.
#pragma once

#include "Platform/Logging/Signposter.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <vector>

namespace solvane {

class AHCClustering {
  public:
    AHCClustering();

    // Rows of one length (a shorter row counts its missing values as 0, a longer one is cut).
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                      double threshold) const;

    // The Euclidean distance between unit vectors whose cosine similarity is `threshold` (clamped to [-1, 1];
    // not a number: infinity).
    double convertThresholdToDistance(double threshold) const;
    // One label per input from a dendrogram of n - 1 rows [left, right, height, size]: the tree cut where a
    // node's own height is at most the distance.
    static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& dendrogram,
                                                               std::int64_t count, double distanceThreshold);
    // Labels renumbered by first occurrence.
    static std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels);

  private:
    AppLogger logger_{"OfflineAHC"};
    logging::Signposter signposter_;
};

} // namespace solvane
