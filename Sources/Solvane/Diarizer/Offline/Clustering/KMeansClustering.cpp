/*
 * Runs k-means whose result depends only on the rows, k, the iteration limit and the seed.
 * clusterWithCentroids normalises the rows and seeds k centroids from a SeededRNG shuffle. It then
 * alternates assignToCentroids and updateCentroids until an assignment repeats or the limit is
 * reached. Each round's Assignment carries per-cluster sums and counts, so the update needs no
 * second pass. clusterWithCentroidsNInit repeats the run with consecutive seeds and keeps the one
 * with the least inertia.
 */
#include "Solvane/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include "Platform/Logging/Signposter.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Serves as the distance for rows of different lengths and as the starting inertia, so any finite
// value beats it.
constexpr double kLargest = std::numeric_limits<double>::max();

Rows normalizeEmbeddings(const Rows& rows) {
    Rows out = rows;
    for (auto& row : out) {
        double squares = 0.0;
        for (const double v : row)
            squares += v * v;
        const double norm = std::sqrt(squares);
        // A row whose norm is at most 1e-10 is left as it is rather than divided by a near-zero
        // norm.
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

// The first k positions of a shuffled index order pick k different rows (fewer if there are fewer
// rows), so no row index seeds two centroids.
Rows initializeCentroids(const Rows& rows, std::int64_t k, SeededRNG& rng) {
    std::vector<std::int64_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    shuffle(order, rng);
    Rows centroids;
    for (std::int64_t i = 0; i < k && i < static_cast<std::int64_t>(order.size()); ++i)
        centroids.push_back(rows[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])]);
    return centroids;
}

// One assignment round: the nearest centroid of every row (the lowest index among equals) and, for the
// centroid update should the assignment have changed, each cluster's row count and the sum of its rows,
// added in row order.
struct Assignment {
    std::vector<std::int64_t> clusters;
    Rows sums;
    std::vector<std::int64_t> counts;
};

void addRow(Assignment& assignment, std::size_t cluster, const std::vector<double>& row) {
    // A cluster index past the sums is ignored, and a row longer than its sum adds only its
    // leading values.
    if (cluster >= assignment.sums.size()) return;
    double* to = assignment.sums[cluster].data();
    const std::size_t n = std::min(assignment.sums[cluster].size(), row.size());
    for (std::size_t i = 0; i < n; ++i)
        to[i] += row[i];
    ++assignment.counts[cluster];
}

// Rows and centroids of one length are compared eight centroids at a time, coordinate-major, so the eight
// sums advance together in vector registers; each sum still adds its terms one coordinate after the other,
// exactly as squaredDistance does, so the distances and the choices are the same to the last bit. Each row
// is added to its cluster's sum while it is at hand, which spares the update a second pass over the rows.
Assignment assignToCentroids(const Rows& rows, const Rows& centroids, std::size_t dimension) {
    const std::size_t k = centroids.size();
    Assignment out{std::vector<std::int64_t>(rows.size(), 0), Rows(k, std::vector<double>(dimension, 0.0)),
                   std::vector<std::int64_t>(k, 0)};
    const std::size_t d = rows.empty() ? 0 : rows.front().size();
    bool sameLength = true;
    for (const auto& row : rows)
        sameLength = sameLength && row.size() == d;
    for (const auto& centroid : centroids)
        sameLength = sameLength && centroid.size() == d;
    // Ragged rows or centroids take the plain per-pair path, where a length mismatch scores
    // kLargest.
    if (!sameLength) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            double best = std::numeric_limits<double>::infinity();
            for (std::size_t c = 0; c < k; ++c) {
                const double distance = squaredDistance(rows[r], centroids[c]);
                if (distance < best) {
                    best = distance;
                    out.clusters[r] = static_cast<std::int64_t>(c);
                }
            }
            addRow(out, static_cast<std::size_t>(out.clusters[r]), rows[r]);
        }
        return out;
    }

    constexpr std::size_t kBlock = 8;
    using Pair = double __attribute__((vector_size(2 * sizeof(double)))); // four of them hold a block
    const std::size_t blocks = (k + kBlock - 1) / kBlock;
    // Example with k = 10: blocks = 2. The second block holds centroids 8 and 9 in its first two
    // slots and zeros in the other six, and the choice loop below never reads those zeros.
    std::vector<double> interleaved(blocks * d * kBlock, 0.0); // [block][coordinate][centroid in block]
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t i = 0; i < d; ++i)
            interleaved[((c / kBlock) * d + i) * kBlock + c % kBlock] = centroids[c][i];
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double* row = rows[r].data();
        double best = std::numeric_limits<double>::infinity();
        std::size_t nearest = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            // Four two-lane pairs hold the eight running sums of one block; pair p holds centroids
            // 2p and 2p + 1.
            Pair sums[4] = {};
            const double* block = interleaved.data() + b * d * kBlock;
            for (std::size_t i = 0; i < d; ++i) {
                const Pair x = {row[i], row[i]};
                for (std::size_t p = 0; p < 4; ++p) {
                    Pair centre;
                    // memcpy loads the two neighbouring values without assuming any alignment of
                    // the vector type.
                    std::memcpy(&centre, block + i * kBlock + 2 * p, sizeof centre);
                    const Pair difference = x - centre;
                    sums[p] += difference * difference;
                }
            }
            // The bound b * kBlock + j < k skips padding slots. Centroids are visited in ascending
            // order and only a strictly smaller sum replaces best, so ties go to the lowest index.
            for (std::size_t j = 0; j < kBlock && b * kBlock + j < k; ++j) {
                const double sum = sums[j / 2][j % 2];
                if (sum < best) {
                    best = sum;
                    nearest = b * kBlock + j;
                }
            }
        }
        out.clusters[r] = static_cast<std::int64_t>(nearest);
        addRow(out, nearest, rows[r]);
    }
    return out;
}

// The means of the assignment's clusters; an emptied cluster restarts from a drawn row rather than staying
// empty.
Rows updateCentroids(const Rows& rows, Assignment& assignment, std::size_t dimension, SeededRNG& rng) {
    Rows& sums = assignment.sums;
    for (std::size_t c = 0; c < sums.size(); ++c) {
        // Sums become means in place and are then moved out, so the round's storage is reused as
        // the new centroids.
        if (assignment.counts[c] > 0) {
            for (double& v : sums[c])
                v /= static_cast<double>(assignment.counts[c]);
        } else if (rows.empty()) {
            sums[c].assign(dimension, 0.0);
        } else {
            // An empty cluster takes a uniformly drawn row. The draw advances the generator, so it
            // changes every later draw of the same run.
            sums[c] = rows[static_cast<std::size_t>(rng.bounded(rows.size()))];
        }
    }
    return std::move(sums);
}

} // namespace

std::uint64_t SeededRNG::bounded(std::uint64_t n) {
    // The high 64 bits of draw x n lie in [0, n). A low half below t = 2^64 mod n would make some
    // results more frequent, so that draw is repeated. Because t < n, the cheap low < n test skips
    // the modulo in almost every call.
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
        // For n = 3, 2^64 mod 3 is 1, so only a low half of 0 is rejected.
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
        // Example with three values: i = 0 swaps with a draw in [0, 3) and i = 1 with a draw in
        // [0, 2), so two draws in all.
        const std::size_t r = static_cast<std::size_t>(rng.bounded(values.size() - i));
        std::swap(values[i], values[i + r]);
    }
}

Result clusterWithCentroids(const Rows& embeddings, std::int64_t numClusters, std::int64_t maxIterations,
                            std::optional<std::uint64_t> seed) {
    auto interval = signposter().beginInterval("KMeans Clustering");
    const auto n = static_cast<std::int64_t>(embeddings.size());
    // The trace interval starts before these early returns, so it covers them too.
    if (n == 0) return {};
    const std::size_t d = embeddings.front().size();
    // With no dimensions or a non-positive k, every row goes to cluster 0 and there are no
    // centroids.
    if (d == 0 || std::min(n, numClusters) <= 0)
        return {std::vector<std::int64_t>(static_cast<std::size_t>(n), 0), {}};
    // With at least as many clusters as rows, row i is cluster i and the unnormalised rows serve
    // as centroids; the generator is never drawn from.
    if (numClusters >= n) {
        Result all{std::vector<std::int64_t>(static_cast<std::size_t>(n)), embeddings};
        std::iota(all.clusters.begin(), all.clusters.end(), 0);
        return all;
    }
    SeededRNG rng(seed.value_or(0));
    const Rows rows = normalizeEmbeddings(embeddings);
    Rows centroids = initializeCentroids(rows, numClusters, rng);
    std::vector<std::int64_t> current(static_cast<std::size_t>(n), 0);
    // With no rounds allowed, every row stays in cluster 0 alongside the shuffled starting
    // centroids.
    if (maxIterations <= 0) return {current, centroids};
    for (std::int64_t i = 0;; ++i) {
        auto assignment = assignToCentroids(rows, centroids, d);
        // current starts all zero, so a first assignment of all zeros ends the run at once with
        // the initial centroids.
        if (assignment.clusters == current) return {current, centroids};
        centroids = updateCentroids(rows, assignment, d, rng);
        // The warning begins at the 82nd round.
        if (i > 80) logger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
        current = std::move(assignment.clusters);
        // At the limit, the last round's labels are returned with the means computed from them,
        // which are one update ahead of the centroids that produced those labels.
        if (i + 1 == maxIterations) return {current, centroids};
    }
}

Result clusterWithCentroidsNInit(const Rows& embeddings, std::int64_t numClusters, std::int64_t maxIterations,
                                 std::int64_t nInit, std::uint64_t baseSeed) {
    // A single run with baseSeed itself is used when each row gets its own cluster or fewer than
    // two starts are asked for.
    if (numClusters >= static_cast<std::int64_t>(embeddings.size()) || nInit < 2)
        return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    // Inertia is measured in the normalised space the centroids live in, so the rows are
    // normalised here as well.
    const Rows rows = normalizeEmbeddings(embeddings);
    std::optional<Result> best;
    double bestInertia = kLargest;
    for (std::int64_t start = 0; start < nInit; ++start) {
        Result result = clusterWithCentroids(embeddings, numClusters, maxIterations,
                                             baseSeed + static_cast<std::uint64_t>(start)); // wraps at 2^64
        double inertia = 0.0;
        for (std::size_t r = 0; r < rows.size() && r < result.clusters.size(); ++r) {
            const auto c = result.clusters[r];
            // A label with no matching centroid, such as cluster 0 when there are no centroids,
            // adds nothing.
            if (c < 0 || c >= static_cast<std::int64_t>(result.centroids.size())) continue;
            inertia += squaredDistance(rows[r], result.centroids[static_cast<std::size_t>(c)]);
        }
        if (inertia < bestInertia) {
            bestInertia = inertia;
            best = std::move(result);
        }
    }
    // best stays empty only when no start had inertia below kLargest; in that case the run with
    // baseSeed is repeated.
    return best ? std::move(*best) : clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
}

} // namespace solvane::KMeansClustering
