// Speaker-count bounds and seeded k-means: the resolve table, the generator and its bounded draws against
// values worked with 128-bit arithmetic, reproducibility, and the k-means paths.
#include "Solvane/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Solvane/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

namespace solvane {
namespace {

using KMeansClustering::SeededRNG;
using Rows = std::vector<std::vector<double>>;

TEST(SpeakerCountConstraints, ResolveTable) {
    using O = std::optional<std::int64_t>;
    struct Case {
        const char* what;
        std::int64_t embeddings;
        O num, min, max;
        SpeakerCountConstraints expected;
    } cases[] = {
        {"nothing requested", 10, {}, {}, {}, {std::nullopt, 1, 10}},
        {"exactly 4", 10, 4, {}, {}, {4, 4, 4}},
        {"20 of 10", 10, 20, {}, {}, {10, 10, 10}},
        {"exactly 0", 10, 0, {}, {}, {1, 1, 1}},
        {"min 5 max 3", 10, {}, 5, 3, {3, 3, 3}},
        {"no embeddings", 0, {}, {}, {}, {1, 1, 1}},
        {"min 2 only", 10, {}, 2, {}, {std::nullopt, 2, 10}},
        {"max 0 only", 10, {}, {}, 0, {1, 1, 1}},
        {"exact count wins over bounds", 10, 3, 5, 8, {3, 3, 3}},
    };
    for (const auto& c : cases) {
        ondrel::test::LogCapture cap;
        EXPECT_EQ(SpeakerCountConstraints::resolve(c.embeddings, c.num, c.min, c.max), c.expected) << c.what;
        const bool warned = !cap.lines(AppLogger::Level::warning).empty();
        EXPECT_EQ(warned, std::string(c.what) == "min 5 max 3" || std::string(c.what) == "20 of 10")
            << c.what;
    }
    {
        // Asking for more speakers than there are embeddings is capped, and said so.
        ondrel::test::LogCapture cap;
        SpeakerCountConstraints::resolve(10, 20, {}, {});
        SpeakerCountConstraints::resolve(10, {}, 12, {});
        SpeakerCountConstraints::resolve(10, {}, {}, 12);
        EXPECT_EQ(cap.lines(AppLogger::Level::warning),
                  (std::vector<std::string>{
                      "numSpeakers (20) exceeds the 10 speaker embeddings; capping it at 10",
                      "minSpeakers (12) exceeds the 10 speaker embeddings; capping it at 10"}));
    }
    ondrel::test::LogCapture cap;
    SpeakerCountConstraints::resolve(10, {}, 5, 3);
    EXPECT_EQ(cap.lines(AppLogger::Level::warning),
              std::vector<std::string>{"minSpeakers (5) > maxSpeakers (3); clamping minSpeakers to 3"});
    EXPECT_TRUE(cap.contains(AppLogger::Level::debug, "Resolved constraints: numSpeakers=3, min=3, max=3"));
    SpeakerCountConstraints::resolve(10, {}, {}, {});
    EXPECT_TRUE(
        cap.contains(AppLogger::Level::debug, "Resolved constraints: numSpeakers=nil, min=1, max=10"));
}

TEST(KMeansRandom, DrawsBoundedDrawsAndShuffleArePinned) {
    SeededRNG rng(0);
    EXPECT_EQ(rng.next(), 1442695040888963407ULL);
    EXPECT_EQ(rng.next(), 1876011003808476466ULL);
    EXPECT_EQ(rng.next(), 11166244414315200793ULL);
    // From seed 0: n = 10, 3, 7, 2^63 + 1 (whose threshold rejects some draws) and 1000, worked with Python's
    // integers over the same rule.
    SeededRNG bounded(0);
    std::vector<std::uint64_t> draws;
    for (const std::uint64_t n : {10ULL, 3ULL, 7ULL, (1ULL << 63) + 1, 1000ULL})
        draws.push_back(bounded.bounded(n));
    EXPECT_EQ(draws, (std::vector<std::uint64_t>{0, 0, 4, 3538323445157947641ULL, 560}));

    SeededRNG shuffled(7);
    std::vector<std::int64_t> values{0, 1, 2, 3, 4, 5};
    KMeansClustering::shuffle(values, shuffled);
    EXPECT_EQ(values, (std::vector<std::int64_t>{2, 5, 1, 3, 4, 0}));
    SeededRNG untouched(7);
    std::vector<std::int64_t> one{9};
    KMeansClustering::shuffle(one, untouched);
    EXPECT_EQ(untouched.next(), SeededRNG(7).next()); // a single element consumes no draw
}

Rows twoGroups() {
    std::mt19937 random(3);
    std::normal_distribution<double> jitter(0.0, 0.01);
    Rows rows;
    for (int i = 0; i < 20; ++i) {
        const bool first = i % 3 != 0;
        rows.push_back(
            {(first ? 1.0 : 0.0) + jitter(random), (first ? 0.0 : 1.0) + jitter(random), jitter(random)});
    }
    return rows;
}

TEST(KMeansClustering, PathsReproducibilityAndGroups) {
    const Rows three{{3, 0}, {0, 2}, {1, 1}};
    const auto all = KMeansClustering::clusterWithCentroids(three, 5, 100, 1);
    EXPECT_EQ(all.clusters, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(all.centroids, three); // not normalised
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 100).clusters.empty());
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 2, 100).clusters,
              (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(three, 0, 100).clusters,
              (std::vector<std::int64_t>{0, 0, 0}));

    const Rows rows = twoGroups();
    const auto a = KMeansClustering::clusterWithCentroids(rows, 2, 100, 11);
    const auto b = KMeansClustering::clusterWithCentroids(rows, 2, 100, 11);
    EXPECT_EQ(a.clusters, b.clusters);
    EXPECT_EQ(a.centroids, b.centroids);
    const auto n1 = KMeansClustering::clusterWithCentroidsNInit(rows, 2, 100, 10, 0);
    const auto n2 = KMeansClustering::clusterWithCentroidsNInit(rows, 2, 100, 10, 0);
    EXPECT_EQ(n1.clusters, n2.clusters);
    EXPECT_EQ(n1.centroids, n2.centroids);
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(n1.clusters[i] == n1.clusters[1], i % 3 != 0) << i; // one index per group
}

TEST(KMeansClustering, AnEmptiedClusterIsRefilledFromADrawnRow) {
    // Five copies of a and one b with k = 3: two of the three starting centroids are always copies of a, so
    // the later one loses every row to the earlier (ties go to the lowest index) and must be refilled.
    const Rows rows{{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 1}};
    int refilled = 0;
    for (std::uint64_t seed = 0; seed < 30; ++seed) {
        const auto result = KMeansClustering::clusterWithCentroids(rows, 3, 1, seed);
        if (result.clusters == std::vector<std::int64_t>(6, 0))
            continue; // b was not drawn: converged at once
        ASSERT_EQ(result.centroids.size(), 3u);
        for (const auto& c : result.centroids)
            EXPECT_TRUE(c == rows[0] || c == rows[5]) << seed << ": " << c[0] << ", " << c[1];
        ++refilled;
    }
    EXPECT_GT(refilled, 0);
}

// Rows that k-means needs a round per chain point for: a group of `heavy` rows at 0 and one at 1 on a short
// arc, and n chain points between them, each placed just below the boundary the centroids have once the
// points before it have crossed, so every round moves exactly one point from the far cluster to the near one.
// The starting centroids are made the row at 0 and the last chain point (the rows the seed's shuffle draws
// first).
Rows slowChain(std::size_t heavy, std::size_t n, std::uint64_t seed) {
    std::vector<double> x(n, 0.5); // the boundary after round t, found as a fixed point
    for (int pass = 0; pass < 200; ++pass) {
        std::vector<double> next(n);
        double near = 0.0, far = static_cast<double>(heavy);
        for (const double v : x)
            far += v;
        for (std::size_t t = 0; t < n; ++t) {
            next[t] = (near / static_cast<double>(heavy + t) + far / static_cast<double>(heavy + n - t)) / 2;
            near += x[t];
            far -= x[t];
        }
        x = next;
    }
    double spacing = 1.0;
    for (std::size_t t = 1; t < n; ++t)
        spacing = std::min(spacing, x[t] - x[t - 1]);
    // The two starters first, then the rest; row order[i] gets position i.
    std::vector<double> positions{0.0, x.back() - spacing / 2};
    positions.insert(positions.end(), heavy - 1, 0.0);
    positions.insert(positions.end(), heavy, 1.0);
    for (std::size_t t = 0; t + 1 < n; ++t)
        positions.push_back(x[t] - spacing / 2);

    std::vector<std::int64_t> order(positions.size());
    std::iota(order.begin(), order.end(), 0);
    SeededRNG random(seed);
    KMeansClustering::shuffle(order, random);
    Rows rows(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
        rows[static_cast<std::size_t>(order[i])] = {std::cos(positions[i] * 1e-3),
                                                    std::sin(positions[i] * 1e-3)};
    return rows;
}

TEST(KMeansClustering, SlowConvergenceIsReportedFromTheEightySecondRound) {
    const Rows rows = slowChain(100, 120, 7);
    {
        ondrel::test::LogCapture log;
        KMeansClustering::clusterWithCentroids(rows, 2, 81, 7);
        EXPECT_FALSE(log.contains("slow convergence"));
    }
    ondrel::test::LogCapture log;
    const auto result = KMeansClustering::clusterWithCentroids(rows, 2, 100, 7);
    const auto warnings = log.lines(AppLogger::Level::warning);
    ASSERT_EQ(warnings.size(), 19u); // rounds 82 to 100, the last allowed
    EXPECT_EQ(warnings.front(), "K-Means slow convergence at iteration 82");
    EXPECT_EQ(warnings.back(), "K-Means slow convergence at iteration 100");
    EXPECT_EQ(result.clusters.size(), rows.size());
}

} // namespace
} // namespace solvane
