// Centroid linkage against a naive reference, its status table and tie order, and the agglomerative cut.
#include "FastClusterWrapper/fastcluster_centroid.h"
#include "Solvane/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string_view>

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

// The generic algorithm as first written: every candidate found by a scan of the active nodes in id order
// (a later node only when strictly nearer), each distance summed alone in coordinate order with fused
// multiply-adds, and the heap rules of the routine. Its dendrogram is the one to keep, bit for bit.
std::vector<double> genericLinkage(const std::vector<double>& data, std::size_t n, std::size_t d) {
    const std::size_t nodes = 2 * n - 1;
    std::vector<double> coordinates(data), size(nodes, 1.0), key(nodes, 0.0);
    coordinates.resize(nodes * d);
    std::vector<std::size_t> candidate(nodes), slots, position(nodes);
    std::vector<char> active(nodes, 0);
    std::fill(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(n), 1);
    const auto squared = [&](std::size_t a, std::size_t b) {
        double sum = 0.0;
        for (std::size_t k = 0; k < d; ++k) {
            const double diff = coordinates[a * d + k] - coordinates[b * d + k];
            sum = std::fma(diff, diff, sum);
        }
        return sum;
    };
    const auto nearestBelow = [&](std::size_t id) {
        bool found = false;
        for (std::size_t k = 0; k < id; ++k)
            if (active[k] && (!found || squared(id, k) < key[id])) {
                key[id] = squared(id, k);
                candidate[id] = k;
                found = true;
            }
    };
    const auto place = [&](std::size_t node, std::size_t slot) {
        slots[slot] = node;
        position[node] = slot;
    };
    const auto less = [&](std::size_t s, std::size_t t) { return key[slots[s]] < key[slots[t]]; };
    const auto swap = [&](std::size_t s, std::size_t t) {
        const std::size_t a = slots[s], b = slots[t];
        place(a, t);
        place(b, s);
    };
    const auto up = [&](std::size_t s) {
        for (; s > 0 && less(s, (s - 1) / 2); s = (s - 1) / 2)
            swap(s, (s - 1) / 2);
    };
    const auto down = [&](std::size_t s) {
        for (;;) {
            std::size_t child = 2 * s + 1;
            if (child >= slots.size()) return;
            if (child + 1 < slots.size() && less(child + 1, child)) ++child;
            if (!less(child, s)) return;
            swap(s, child);
            s = child;
        }
    };
    const auto settle = [&](std::size_t s, double was) { key[slots[s]] <= was ? up(s) : down(s); };
    for (std::size_t i = 1; i < n; ++i) {
        nearestBelow(i);
        slots.push_back(i);
        position[i] = i - 1;
    }
    for (std::size_t s = slots.size() / 2; s-- > 0;)
        down(s);
    std::vector<double> rows;
    for (std::size_t j = n; j < nodes; ++j) {
        std::size_t a = slots[0];
        while (!active[candidate[a]]) {
            nearestBelow(a);
            down(position[a]);
            a = slots[0];
        }
        const std::size_t b = candidate[a];
        rows.insert(rows.end(), {static_cast<double>(std::min(a, b)), static_cast<double>(std::max(a, b)),
                                 std::sqrt(key[a]), size[a] + size[b]});
        active[a] = active[b] = 0;
        if (j == nodes - 1) break;
        for (std::size_t k = 0; k < d; ++k)
            coordinates[j * d + k] =
                (size[a] * coordinates[a * d + k] + size[b] * coordinates[b * d + k]) / (size[a] + size[b]);
        size[j] = size[a] + size[b];
        nearestBelow(j);
        active[j] = 1;
        const std::size_t head =
            static_cast<std::size_t>(std::find(active.begin(), active.end(), 1) - active.begin());
        const std::size_t gone = std::max(head, b), slot = position[gone];
        const double goneKey = key[gone];
        place(slots.back(), slot);
        slots.pop_back();
        if (slot < slots.size()) settle(slot, goneKey);
        const std::size_t aSlot = position[a];
        place(j, aSlot);
        settle(aSlot, key[a]);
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

// The routine keeps the first algorithm's dendrogram exactly, merge order and ties included, on inputs that
// exercise what makes it fast: equal distances everywhere and repeated rows (a grid of a few values, as
// embeddings of one voice repeat), candidates merged away again and again, first scans of many blocks.
TEST(CentroidLinkage, KeepsTheGenericAlgorithmsDendrogramBitForBit) {
    struct Case {
        const char* what;
        std::size_t n, d;
        int values; // coordinates drawn from 0 ... values - 1; 0: normal
    } cases[] = {
        {"ties on a small grid", 300, 2, 3},
        {"repeated rows of a wide grid", 400, 40, 2},
        {"distinct rows, 256 wide", 300, 256, 0},
        {"three voices of repeated rows", 600, 16, 0},
        {"a long input of sixteen distinct rows", 2500, 2, 4},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        std::vector<double> data(c.n * c.d);
        std::normal_distribution<double> normal;
        std::uniform_int_distribution<int> value(0, std::max(0, c.values - 1));
        for (std::size_t i = 0; i < c.n; ++i)
            for (std::size_t k = 0; k < c.d; ++k) {
                double& v = data[i * c.d + k];
                if (c.values > 0) {
                    v = value(random);
                } else if (std::string_view(c.what).starts_with("three")) {
                    // Rows of three far-apart voices, each taking one of a few nearly equal values.
                    v = (k % 3 == i % 3 ? 1.0 : 0.0) + 1e-4 * static_cast<double>((i / 3 % 5) * (k % 2));
                } else {
                    v = normal(random);
                }
            }
        std::vector<double> out(4 * c.n - 4);
        ASSERT_EQ(fastcluster_compute_centroid_linkage(data.data(), c.n, c.d, out.data(), out.size()), 0)
            << c.what;
        const std::vector<double> expected = genericLinkage(data, c.n, c.d);
        for (std::size_t i = 0; i + 1 < c.n; ++i)
            ASSERT_TRUE(std::equal(out.begin() + 4 * i, out.begin() + 4 * i + 4, expected.begin() + 4 * i))
                << c.what << ": merge " << i << " is (" << out[4 * i] << ", " << out[4 * i + 1] << ", "
                << out[4 * i + 2] << "), the first algorithm's (" << expected[4 * i] << ", "
                << expected[4 * i + 1] << ", " << expected[4 * i + 2] << ")";
    }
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
