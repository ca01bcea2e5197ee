// Centroid linkage against a naive reference, its status table and tie order, and the agglomerative cut.
#include "FastClusterWrapper/fastcluster_centroid.h"
#include "Solvane/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace solvane {
namespace {

using Rows = std::vector<std::vector<double>>;

// Merge the globally closest pair of centroids, one merge at a time.
std::vector<double> naiveLinkage(const std::vector<double>& data, std::size_t n, std::size_t d) {
    std::map<std::size_t, std::pair<std::vector<double>, double>> clusters; // id -> centroid, size
    for (std::size_t i = 0; i < n; ++i)
        clusters[i] = {std::vector<double>(data.begin() + i * d, data.begin() + (i + 1) * d), 1.0};
    std::vector<double> rows;
    for (std::size_t j = n; j < 2 * n - 1; ++j) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t a = 0, b = 0;
        for (auto x = clusters.begin(); x != clusters.end(); ++x)
            for (auto y = std::next(x); y != clusters.end(); ++y) {
                double s = 0.0;
                for (std::size_t k = 0; k < d; ++k)
                    s +=
                        (x->second.first[k] - y->second.first[k]) * (x->second.first[k] - y->second.first[k]);
                if (s < best) {
                    best = s;
                    a = x->first;
                    b = y->first;
                }
            }
        const auto [ca, na] = clusters[a];
        const auto [cb, nb] = clusters[b];
        std::vector<double> c(d);
        for (std::size_t k = 0; k < d; ++k)
            c[k] = (na * ca[k] + nb * cb[k]) / (na + nb);
        rows.insert(rows.end(), {static_cast<double>(a), static_cast<double>(b), std::sqrt(best), na + nb});
        clusters.erase(a);
        clusters.erase(b);
        clusters[j] = {c, na + nb};
    }
    return rows;
}

TEST(CentroidLinkage, StatusTableLeavesTheOutputUntouchedOnEveryFailure) {
    const std::vector<double> data{0, 0, 1, 1, std::nan(""), 2};
    std::vector<double> out(8, -7.0);
    const auto untouched = [&] { return out == std::vector<double>(8, -7.0); };
    struct Case {
        const char* what;
        const double* data;
        uint64_t n, d;
        double* out;
        uint64_t capacity;
        int32_t status;
    } cases[] = {
        {"null input", nullptr, 2, 2, out.data(), 8, 1},
        {"null output", data.data(), 2, 2, nullptr, 8, 1},
        {"no rows", data.data(), 0, 2, out.data(), 0, 0},
        {"no dimension", data.data(), 2, 0, out.data(), 8, 1},
        {"n too large", data.data(), uint64_t{1} << 31, 2, out.data(), 8, 2},
        {"d too large", data.data(), 2, uint64_t{1} << 31, out.data(), 8, 2},
        {"capacity below 4n - 4", data.data(), 3, 2, out.data(), 7, 3},
        {"one row", data.data(), 1, 2, out.data(), 0, 0},
        {"not a number", data.data(), 3, 2, out.data(), 8, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fastcluster_compute_centroid_linkage(c.data, c.n, c.d, c.out, c.capacity), c.status)
            << c.what;
        EXPECT_TRUE(untouched()) << c.what;
    }
    EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 2, 2, out.data(), 4), 0);
    EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 4),
              (std::vector<double>{0, 1, std::sqrt(2.0), 2}));
}

TEST(CentroidLinkage, EqualsTheNaiveReferenceOnSeededInputs) {
    std::mt19937 random(4242);
    for (int trial = 0; trial < 40; ++trial) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(2, 60)(random);
        const std::size_t d = std::uniform_int_distribution<std::size_t>(2, 256)(random);
        std::normal_distribution<double> normal;
        std::vector<double> data(n * d);
        for (auto& v : data)
            v = normal(random);
        std::vector<double> out(4 * n - 4);
        ASSERT_EQ(fastcluster_compute_centroid_linkage(data.data(), n, d, out.data(), out.size()), 0);
        const auto expected = naiveLinkage(data, n, d);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            ASSERT_EQ(out[4 * i], expected[4 * i]) << trial << " merge " << i;
            ASSERT_EQ(out[4 * i + 1], expected[4 * i + 1]) << trial << " merge " << i;
            ASSERT_NEAR(out[4 * i + 2], expected[4 * i + 2], 1e-9 * (1.0 + expected[4 * i + 2]))
                << trial << " " << i;
            ASSERT_EQ(out[4 * i + 3], expected[4 * i + 3]);
        }
        EXPECT_EQ(out[4 * (n - 2) + 3], static_cast<double>(n));
    }
}

TEST(CentroidLinkage, InversionsStayInMergeOrderAndTiesFollowTheHeapRules) {
    // A flat triangle: 0 and 1 are 2 apart, 2 is sqrt(4.0625) from both, so (0, 1) merges first at 2; their
    // centroid (1, 0) lies 1.75 from 2, so the second height is lower (an inversion), kept in merge order.
    const std::vector<double> triangle{0, 0, 2, 0, 1, 1.75};
    std::vector<double> out(8);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(triangle.data(), 3, 2, out.data(), 8), 0);
    EXPECT_EQ(out, (std::vector<double>{0, 1, 2.0, 2, 2, 3, 1.75, 3}));

    // Four corners of a unit square: every side ties at 1. Inputs 1, 2 and 3 take candidates 0, 0 and 1;
    // the heap [1, 2, 3] keeps 1 on top, so (0, 1) merges first; 3's candidate is gone, its new one is 2 at
    // 1, below the new centroid's sqrt(1.25): (2, 3), then the two centroids (4, 5), all at 1.
    const std::vector<double> square{0, 0, 1, 0, 0, 1, 1, 1};
    std::vector<double> sq(12);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(square.data(), 4, 2, sq.data(), 12), 0);
    EXPECT_EQ(std::vector<double>({sq[0], sq[1], sq[4], sq[5], sq[8], sq[9]}),
              (std::vector<double>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(std::vector<double>({sq[2], sq[6], sq[10]}), (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(sq[11], 4.0);

    // Points 0, 10, 11 and 1 on a line: (0, 3) and (1, 2) tie at 1, and the heap, not the lowest pair,
    // decides. Candidates 1 -> 0 (100), 2 -> 1 (1), 3 -> 0 (1); heapify takes the left child on equal keys,
    // so 2 rises above 1 and (1, 2) merges first. Its centroid 10.5 finds 3 at 9.5; 1 leaves the heap, 3
    // moves into its slot, and 4 replaces 2 at the top, then sinks below 3: (0, 3) merges next, then the two
    // centroids 0.5 and 10.5.
    const std::vector<double> line{0, 0, 10, 0, 11, 0, 1, 0};
    std::vector<double> ln(12);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(line.data(), 4, 2, ln.data(), 12), 0);
    EXPECT_EQ(ln, (std::vector<double>{1, 2, 1, 2, 0, 3, 1, 2, 4, 5, 10, 4}));
}

TEST(AHCClustering, ClusterCases) {
    const AHCClustering ahc;
    const std::vector<double> x{1, 0, 0}, y{0, 1, 0};
    struct Case {
        const char* what;
        Rows rows;
        double threshold;
        std::vector<std::int64_t> expected;
    } cases[] = {
        {"no rows", {}, 0.6, {}},
        {"empty rows", {{}, {}, {}}, 0.6, {0, 0, 0}},
        {"one row", {x}, 0.6, {0}},
        {"identical rows", {x, x}, 0.6, {0, 0}},
        {"orthogonal rows", {x, y}, 0.6, {0, 1}},
        {"threshold 0 cuts at sqrt(2)", {x, y}, 0.0, {0, 0}},
        {"threshold 1 merges only identical rows", {x, {1, 1e-3, 0}, x}, 1.0, {0, 1, 0}},
        {"rows 0 and 2 close, row 1 far", {{1, 0.01, 0}, y, {1, 0.02, 0}}, 0.6, {0, 1, 0}},
        {"scale does not matter", {{3, 0, 0}, {0.5, 0, 0}}, 0.99, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ahc.cluster(c.rows, c.threshold), c.expected) << c.what;

    EXPECT_NEAR(ahc.convertThresholdToDistance(0.6), std::sqrt(0.8), 1e-15);
    EXPECT_EQ(ahc.convertThresholdToDistance(-3.0), 2.0);
    EXPECT_TRUE(std::isinf(ahc.convertThresholdToDistance(std::nan(""))));
    {
        ondrel::test::LogCapture cap;
        ahc.cluster({x, y}, 1.0);
        EXPECT_FALSE(cap.contains("outside cosine range"));
        ahc.cluster({x, y}, 1.5);
        EXPECT_TRUE(cap.contains(AppLogger::Level::debug,
                                 "Clustering threshold 1.5 outside cosine range; clamping to [-1, 1]"));
    }
    {
        ondrel::test::LogCapture cap;
        const auto before = logging::signpostCounts();
        EXPECT_EQ(ahc.cluster({x, {std::nan(""), 0, 0}, y}, 0.6), (std::vector<std::int64_t>{0, 1, 2}));
        EXPECT_EQ(cap.lines(AppLogger::Level::error),
                  std::vector<std::string>{"fastcluster failed with status 5"});
        const auto after = logging::signpostCounts();
        EXPECT_EQ(after.begins - before.begins, 1u);
        EXPECT_EQ(after.ends - before.ends, 1u);
    }
}

TEST(AHCClustering, TheCutUsesEachNodesOwnHeight) {
    // Node 3 = (0, 1) at 0.5, node 4 = (2, 3) at 0.3 (an inversion). Cut at 0.4: node 4's own height is under
    // the cut, so all three share one label although node 3 lies above it.
    const std::vector<double> dendrogram{0, 1, 0.5, 2, 2, 3, 0.3, 3};
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(dendrogram, 3, 0.4),
              (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(AHCClustering::remapClusterIds(AHCClustering::assignmentsFromDendrogram(dendrogram, 3, 0.2)),
              (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(AHCClustering::remapClusterIds({5, 5, 2, 9, 2}), (std::vector<std::int64_t>{0, 0, 1, 2, 1}));
    EXPECT_TRUE(AHCClustering::assignmentsFromDendrogram({}, 0, 1.0).empty());
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({}, 1, 1.0), std::vector<std::int64_t>{0});
}

} // namespace
} // namespace solvane
