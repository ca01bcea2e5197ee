#include "Solvane/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include "Platform/Logging/Signposter.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace solvane::KMeansClustering {
namespace {

using Rows = std::vector<std::vector<double>>;

// Created once, also under concurrent first use (function-local statics).
const AppLogger& logger() {
    static const AppLogger log("KMeansClustering");
    return log;
}

const logging::Signposter& signposter() {
    static const logging::Signposter s(AppLogger::defaultSubsystem, "PointsOfInterest");
    return s;
}

constexpr double kLargest = std::numeric_limits<double>::max();

Rows normalizeEmbeddings(const Rows& rows) {
    Rows out = rows;
    for (auto& row : out) {
        double squares = 0.0;
        for (const double v : row)
            squares += v * v;
        const double norm = std::sqrt(squares);
        if (norm > 1e-10)
            for (double& v : row)
                v /= norm;
    }
    return out;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return kLargest;
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum;
}

Rows initializeCentroids(const Rows& rows, std::int64_t k, SeededRNG& rng) {
    std::vector<std::int64_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    shuffle(order, rng);
    Rows centroids;
    for (std::int64_t i = 0; i < k && i < static_cast<std::int64_t>(order.size()); ++i)
        centroids.push_back(rows[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])]);
    return centroids;
}

std::vector<std::int64_t> assignToCentroids(const Rows& rows, const Rows& centroids) {
    std::vector<std::int64_t> out(rows.size(), 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const double d = squaredDistance(rows[r], centroids[c]);
            if (d < best) {
                best = d;
                out[r] = static_cast<std::int64_t>(c);
            }
        }
    }
    return out;
}

Rows updateCentroids(const Rows& rows, const std::vector<std::int64_t>& assignments, std::int64_t k,
                     std::size_t dimension, SeededRNG& rng) {
    Rows sums(static_cast<std::size_t>(k), std::vector<double>(dimension, 0.0));
    std::vector<std::int64_t> counts(static_cast<std::size_t>(k), 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto c = static_cast<std::size_t>(assignments[r]);
        if (c >= sums.size()) continue;
        for (std::size_t i = 0; i < dimension && i < rows[r].size(); ++i)
            sums[c][i] += rows[r][i];
        ++counts[c];
    }
    for (std::size_t c = 0; c < sums.size(); ++c) {
        if (counts[c] > 0) {
            for (double& v : sums[c])
                v /= static_cast<double>(counts[c]);
        } else if (rows.empty()) {
            sums[c].assign(dimension, 0.0);
        } else {
            // An emptied cluster restarts from a drawn row rather than staying empty.
            sums[c] = rows[static_cast<std::size_t>(rng.bounded(rows.size()))];
        }
    }
    return sums;
}

} // namespace

std::uint64_t SeededRNG::bounded(std::uint64_t n) {
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
        const std::uint64_t t = (0 - n) % n; // (2^64 - n) mod n
        while (low < t) {
            product = static_cast<unsigned __int128>(next()) * n;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

void shuffle(std::vector<std::int64_t>& values, SeededRNG& rng) {
    if (values.size() < 2) return;
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        const std::size_t r = static_cast<std::size_t>(rng.bounded(values.size() - i));
        std::swap(values[i], values[i + r]);
    }
}

Result clusterWithCentroids(const Rows& embeddings, std::int64_t numClusters, std::int64_t maxIterations,
                            std::optional<std::uint64_t> seed) {
    auto interval = signposter().beginInterval("KMeans Clustering");
    const auto n = static_cast<std::int64_t>(embeddings.size());
    if (n == 0) return {};
    const std::size_t d = embeddings.front().size();
    if (d == 0 || std::min(n, numClusters) <= 0)
        return {std::vector<std::int64_t>(static_cast<std::size_t>(n), 0), {}};
    if (numClusters >= n) {
        Result all{std::vector<std::int64_t>(static_cast<std::size_t>(n)), embeddings};
        std::iota(all.clusters.begin(), all.clusters.end(), 0);
        return all;
    }
    SeededRNG rng(seed.value_or(0));
    const Rows rows = normalizeEmbeddings(embeddings);
    Rows centroids = initializeCentroids(rows, numClusters, rng);
    std::vector<std::int64_t> current(static_cast<std::size_t>(n), 0);
    if (maxIterations <= 0) return {current, centroids};
    for (std::int64_t i = 0;; ++i) {
        auto assignment = assignToCentroids(rows, centroids);
        if (assignment == current) return {current, centroids};
        centroids = updateCentroids(rows, assignment, numClusters, d, rng);
        if (i > 80) logger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
        current = std::move(assignment);
        if (i + 1 == maxIterations) return {current, centroids};
    }
}

Result clusterWithCentroidsNInit(const Rows& embeddings, std::int64_t numClusters, std::int64_t maxIterations,
                                 std::int64_t nInit, std::uint64_t baseSeed) {
    if (numClusters >= static_cast<std::int64_t>(embeddings.size()) || nInit < 2)
        return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    const Rows rows = normalizeEmbeddings(embeddings);
    std::optional<Result> best;
    double bestInertia = kLargest;
    for (std::int64_t start = 0; start < nInit; ++start) {
        Result result = clusterWithCentroids(embeddings, numClusters, maxIterations,
                                             baseSeed + static_cast<std::uint64_t>(start)); // wraps at 2^64
        double inertia = 0.0;
        for (std::size_t r = 0; r < rows.size() && r < result.clusters.size(); ++r) {
            const auto c = result.clusters[r];
            if (c < 0 || c >= static_cast<std::int64_t>(result.centroids.size())) continue;
            inertia += squaredDistance(rows[r], result.centroids[static_cast<std::size_t>(c)]);
        }
        if (inertia < bestInertia) {
            bestInertia = inertia;
            best = std::move(result);
        }
    }
    return best ? std::move(*best) : clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
}

} // namespace solvane::KMeansClustering
