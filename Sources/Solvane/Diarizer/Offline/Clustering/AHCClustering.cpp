/*
 * Clusters embedding rows bottom-up. cluster() scales each row to unit length and hands the flat
 * matrix to the centroid-linkage routine. It then turns the cosine threshold into a Euclidean cut
 * height, walks the resulting dendrogram from its root to label each input, and renumbers the
 * labels by first appearance. assignmentsFromDendrogram and remapClusterIds are static and keep no
 * state; the instance only carries the logger and the trace interval.
 */
#include "Solvane/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include "FastClusterWrapper/fastcluster_centroid.h"
#include "Solvane/Shared/NumberFormat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace solvane {

AHCClustering::AHCClustering() : signposter_(AppLogger::defaultSubsystem, "PointsOfInterest") {}

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& rows,
                                                 double threshold) const {
    // Trivial inputs return before any work: no rows give no labels, zero-length rows all share
    // cluster 0, and a single row is cluster 0.
    if (rows.empty()) return {};
    const std::size_t n = rows.size();
    const std::size_t d = rows.front().size();
    if (d == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};
    auto interval = signposter_.beginInterval("Agglomerative Hierarchical Clustering");

    std::vector<double> normalized(n * d, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& row = rows[i];
        const std::size_t m = std::min(row.size(), d);
        double squares = 0.0;
        for (std::size_t k = 0; k < m; ++k)
            squares += row[k] * row[k];
        // A row of all zeros gets scale 0 and stays the zero vector, with no division by zero.
        const double scale = squares > 0.0 ? 1.0 / std::sqrt(squares) : 0.0;
        for (std::size_t k = 0; k < m; ++k)
            normalized[i * d + k] = row[k] * scale;
    }

    // Each of the n - 1 merges takes four values (left, right, height, size), so 4n - 4 doubles
    // hold the whole tree.
    std::vector<double> dendrogram(4 * n - 4, 0.0);
    const int32_t status =
        fastcluster_compute_centroid_linkage(normalized.data(), n, d, dendrogram.data(), dendrogram.size());
    // On failure every row becomes its own cluster, numbered 0 ... n - 1, so the caller still gets
    // n labels.
    if (status != 0) {
        logger_.error("fastcluster failed with status " + std::to_string(status));
        std::vector<std::int64_t> singletons(n);
        std::iota(singletons.begin(), singletons.end(), 0);
        return singletons;
    }
    const double distance = convertThresholdToDistance(threshold);
    return remapClusterIds(assignmentsFromDendrogram(dendrogram, static_cast<std::int64_t>(n), distance));
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
    // Not a number becomes infinity, so every node of finite height lies under the cut and a
    // finite root gathers all inputs into one cluster.
    if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
    if (std::abs(threshold) > 1.0)
        logger_.debug("Clustering threshold " + formatNumber(threshold) +
                      " outside cosine range; clamping to [-1, 1]");
    // For unit vectors |a - b|^2 = 2 - 2cos, so the cut is sqrt(2 - 2 * threshold). A threshold of
    // 0.5 gives 1, -1 or less gives 2, and 1 or more gives 0, where only merges at height 0 join.
    const double x = threshold < 1.0 ? 2.0 - 2.0 * std::max(threshold, -1.0) : 0.0;
    return std::sqrt(std::max(x, 0.0));
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& dendrogram,
                                                                   std::int64_t count,
                                                                   double distanceThreshold) {
    if (count <= 0) return {};
    if (count == 1) return {0};
    const auto n = static_cast<std::size_t>(count);
    struct Node {
        std::size_t left, right;
        double height;
    };
    std::vector<Node> merged(n - 1);
    for (std::size_t i = 0; i + 1 < n && 4 * i + 3 < dendrogram.size(); ++i) {
        // Ids below n are inputs and merge i has id n + i, so the root, the last merge, is 2n - 2.
        merged[i] = {static_cast<std::size_t>(dendrogram[4 * i]),
                     static_cast<std::size_t>(dendrogram[4 * i + 1]), dendrogram[4 * i + 2]};
    }
    constexpr std::int64_t unset = -1;
    std::vector<std::int64_t> labels(n, unset);
    std::int64_t nextLabel = 0;
    // Every input below `node` gets `label`.
    const auto labelSubtree = [&](std::size_t node, std::int64_t label) {
        std::vector<std::size_t> pending{node};
        while (!pending.empty()) {
            const std::size_t id = pending.back();
            pending.pop_back();
            if (id < n) {
                labels[id] = label;
            } else if (id - n < merged.size()) {
                // Children always have smaller ids than their parent, so even a malformed tree ends.
                for (const std::size_t child : {merged[id - n].left, merged[id - n].right})
                    if (child < id) pending.push_back(child);
            }
        }
    };
    // Walks top-down from the root. The first node whose own height is at most the cut labels its
    // whole subtree as one cluster, and any higher node is split into its children.
    std::vector<std::size_t> stack{2 * n - 2};
    while (!stack.empty()) {
        const std::size_t id = stack.back();
        stack.pop_back();
        if (id < n) {
            // A leaf reached on its own sits under no node low enough, so it forms a cluster by
            // itself.
            if (labels[id] == unset) labels[id] = nextLabel++;
            continue;
        }
        if (id - n >= merged.size()) continue; // a malformed id: left to the final pass
        const Node& node = merged[id - n];
        if (node.height <= distanceThreshold) {
            labelSubtree(id, nextLabel++);
        } else {
            for (const std::size_t child : {node.left, node.right})
                if (child < id) stack.push_back(child);
        }
    }
    // A leaf that no walk reached, which only a malformed tree leaves behind, gets a fresh label,
    // so every input ends up labelled.
    for (auto& label : labels)
        if (label == unset) label = nextLabel++;
    return labels;
}

std::vector<std::int64_t> AHCClustering::remapClusterIds(const std::vector<std::int64_t>& labels) {
    std::map<std::int64_t, std::int64_t> order;
    std::vector<std::int64_t> out;
    out.reserve(labels.size());
    for (const auto label : labels) {
        // emplace keeps an existing entry, so a label seen before reuses its number and a new
        // label takes the count so far: [5, 2, 5, 7] becomes [0, 1, 0, 2].
        const auto [at, added] = order.emplace(label, static_cast<std::int64_t>(order.size()));
        out.push_back(at->second);
    }
    return out;
}

} // namespace solvane
