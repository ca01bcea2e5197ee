#include "Solvane/Diarizer/Core/DiarizationDER.hpp"
#include "Solvane/Diarizer/Core/Hungarian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

using solvane::DERResult;
using solvane::DERSpeakerSegment;
namespace DER = solvane::DiarizationDER;

namespace {

using Segments = std::vector<DERSpeakerSegment>;

std::int64_t totalCost(const std::vector<std::int64_t>& cost, std::size_t n,
                       const std::vector<std::int64_t>& columns) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += cost[i * n + static_cast<std::size_t>(columns[i])];
    return sum;
}

} // namespace

TEST(DiarizationDER, ScoresTheWorkedCases) {
    const Segments ab = {{"A", 0, 2}, {"B", 2, 4}};
    const Segments xy = {{"x", 0, 2.5}, {"y", 2.5, 4}};
    struct Case {
        const char* name;
        Segments ref, hyp;
        double collar;
        DERResult expected;
    };
    const Case cases[] = {
        // 9 frames of 0.5 s: A 0-3, B 4-7, x 0-4, y 5-7; frame 4 is x's while B speaks.
        {"confusion", ab, xy, 0.0, {0.125, 0.5, 0.0, 0.0, 4.0, {{"x", "A"}, {"y", "B"}}}},
        // Frames 0, 3, 4, 7 and 8 lie within 0.25 s of a reference boundary.
        {"collar", ab, xy, 0.5, {0.0, 0.0, 0.0, 0.0, 2.0, {{"x", "A"}, {"y", "B"}}}},
        {"no reference", {}, {{"x", 0, 1}}, 0.0, {0.0, 0.0, 1.0, 0.0, 0.0, {}}},
        {"no hypothesis", {{"A", 0, 1}}, {}, 0.0, {1.0, 0.0, 0.0, 1.0, 1.0, {}}},
        {"both empty", {}, {}, 0.0, {}},
        // z meets nobody: the assignment pairs it with B's column, but it stays unmapped; x speaks over B
        // (confusion) and z after everyone (false alarm).
        {"unmapped",
         {{"A", 0, 2}, {"B", 2, 3}},
         {{"x", 0, 3}, {"z", 3, 4}},
         0.0,
         {2.0 / 3.0, 1.0, 1.0, 0.0, 3.0, {{"x", "A"}}}},
        // More hypothesis speakers than reference ones: the surplus takes padding columns.
        {"surplus",
         {{"A", 0, 2}},
         {{"x", 0, 1}, {"y", 1, 2}, {"w", 1, 2}},
         0.0,
         {1.0, 1.0, 1.0, 0.0, 2.0, {{"x", "A"}}}},
        // A zero-length reference segment adds no activity and no collar (x's false alarm at 4.5-5.5 s stays
        // scored); a zero-length hypothesis segment only moves the frame count.
        {"zero length",
         {{"A", 0, 3}, {"A", 5, 5}},
         {{"x", 0, 3}, {"x", 4.5, 5.5}, {"x", 9, 9}},
         0.5,
         {0.5, 0.0, 1.0, 0.0, 2.0, {{"x", "A"}}}},
    };
    for (const auto& c : cases) {
        const DERResult r = DER::compute(c.ref, c.hyp, 0.5, c.collar);
        EXPECT_NEAR(r.der, c.expected.der, 1e-12) << c.name;
        EXPECT_DOUBLE_EQ(r.confusion, c.expected.confusion) << c.name;
        EXPECT_DOUBLE_EQ(r.falseAlarm, c.expected.falseAlarm) << c.name;
        EXPECT_DOUBLE_EQ(r.miss, c.expected.miss) << c.name;
        EXPECT_DOUBLE_EQ(r.totalRefSpeech, c.expected.totalRefSpeech) << c.name;
        EXPECT_EQ(r.mapping, c.expected.mapping) << c.name;
    }

    EXPECT_EQ(DER::collarMask(ab, 9, 0.5, 0.5),
              (std::vector<bool>{false, true, true, false, false, true, true, false, false}));
    EXPECT_EQ(DER::collarMask({{"A", 3, 3}, {"A", 2, 1}}, 4, 0.5, 2.0), std::vector<bool>(4, true));
    const auto onlyEmpty = DER::compute({{"A", 2, 2}}, {}, 0.5);
    EXPECT_EQ(onlyEmpty, DERResult{});
}

TEST(DiarizationDER, RejectsProgrammingErrors) {
    const Segments ref = {{"A", 0, 1}};
    for (const double step : {0.0, -0.1, std::nan("")})
        EXPECT_THROW(DER::compute(ref, ref, step), std::invalid_argument) << step;
    for (const double collar : {-0.5, std::nan("")})
        EXPECT_THROW(DER::compute(ref, ref, 0.01, collar), std::invalid_argument) << collar;
    EXPECT_THROW(DER::compute({{"A", 0, 1e300}}, ref, 1e-10), std::invalid_argument);
    // The frame count is bounded: one end at 10^7 s is 10^9 frames of 10 ms, not gigabytes of activity.
    EXPECT_THROW(DER::compute(ref, {{"x", 1e7, 1e7 + 1}}, 0.01), std::invalid_argument);
    EXPECT_THROW(DER::compute(ref, {{"x", 0, std::numeric_limits<double>::infinity()}}, 0.01),
                 std::invalid_argument);
    // So are the activity cells (three speakers over 9 x 10^7 frames) and the speakers to map.
    EXPECT_THROW(DER::compute({{"A", 0, 1}, {"B", 0, 1}, {"C", 0, 1}}, {{"x", 0, 9e5}}, 0.01), std::invalid_argument);
    Segments crowd;
    for (int s = 0; s <= static_cast<int>(DER::maxSpeakers); ++s) crowd.push_back({std::to_string(s), 0, 1});
    EXPECT_THROW(DER::compute(ref, crowd, 0.01), std::invalid_argument);
    // Times before 0 hold no frames but are no error.
    const auto early = DER::compute({{"A", -3, -1}, {"A", -1, 1}}, {{"x", -2, 1}}, 0.5);
    EXPECT_EQ(early.der, 0.0);
    EXPECT_EQ(early.totalRefSpeech, 1.0);
}

TEST(DiarizationDER, IdentityAndRenamingProperties) {
    std::mt19937 rng(20261212);
    for (int trial = 0; trial < 40; ++trial) {
        const int speakers = 1 + static_cast<int>(rng() % 5);
        Segments ref;
        double t = 0.0;
        for (int k = 0; k < 12; ++k) {
            const double start = t + (rng() % 100) / 40.0 - 0.5; // overlaps now and then
            const double end = start + (rng() % 200) / 40.0;
            ref.push_back({"spk" + std::to_string(rng() % speakers), std::max(start, 0.0), end});
            t = end;
        }
        const double step = (trial % 2 == 0) ? 0.01 : 0.1;
        const auto self = DER::compute(ref, ref, step, trial % 3 == 0 ? 0.25 : 0.0);
        EXPECT_EQ(self.der, 0.0) << trial;
        EXPECT_EQ(self.confusion + self.falseAlarm + self.miss, 0.0) << trial;

        Segments hyp = ref;
        for (int k = 0; k < 4; ++k) {
            auto& s = hyp[rng() % hyp.size()];
            s.speaker = "spk" + std::to_string(rng() % speakers);
            s.end += 0.3;
        }
        Segments renamed = hyp;
        for (auto& s : renamed)
            s.speaker = "other-" + s.speaker + "-name";
        const auto a = DER::compute(ref, hyp, step), b = DER::compute(ref, renamed, step);
        EXPECT_DOUBLE_EQ(a.der, b.der) << trial;
        EXPECT_DOUBLE_EQ(a.confusion, b.confusion) << trial;
        EXPECT_EQ(a.mapping.size(), b.mapping.size()) << trial;
        for (const auto& [h, r] : a.mapping)
            EXPECT_EQ(b.mapping.at("other-" + h + "-name"), r) << trial;
    }
}

TEST(Hungarian, ReachesTheBruteForceMinimum) {
    EXPECT_TRUE(solvane::Hungarian::solve({}, 0).empty());
    EXPECT_THROW(solvane::Hungarian::solve({1, 2, 3}, 2), std::invalid_argument);
    std::mt19937 rng(7);
    for (std::size_t n = 1; n <= 7; ++n) {
        for (int trial = 0; trial < 30; ++trial) {
            // Few distinct values, so many optimal assignments tie.
            const std::int64_t range = trial % 2 == 0 ? 3 : 1000;
            std::vector<std::int64_t> cost(n * n);
            for (auto& c : cost)
                c = static_cast<std::int64_t>(rng() % range) - (trial % 3 == 0 ? range / 2 : 0);
            const auto columns = solvane::Hungarian::solve(cost, n);
            ASSERT_EQ(columns.size(), n);
            auto sorted = columns;
            std::sort(sorted.begin(), sorted.end());
            std::vector<std::int64_t> identity(n);
            std::iota(identity.begin(), identity.end(), 0);
            ASSERT_EQ(sorted, identity) << "not a permutation";
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            do
                best = std::min(best, totalCost(cost, n, identity));
            while (std::next_permutation(identity.begin(), identity.end()));
            EXPECT_EQ(totalCost(cost, n, columns), best) << "n=" << n << " trial " << trial;
        }
    }
}

TEST(Hungarian, TiesGoToTheLowestColumn) {
    struct Case {
        std::size_t n;
        std::vector<std::int64_t> cost, expected;
    };
    const Case cases[] = {
        {2, {0, 0, 0, 0}, {0, 1}},
        {3, {5, 5, 5, 5, 5, 5, 5, 5, 5}, {0, 1, 2}},
        // Row 1 wants column 0 as much as row 0 does; row 0 keeps it and row 1 moves on.
        {2, {1, 2, 1, 2}, {0, 1}},
        // Both assignments cost 2; the first row's search settles on column 0 first.
        {2, {1, 1, 1, 1}, {0, 1}},
        // Row 0 is indifferent; row 1 must have column 0, so row 0 gives it up.
        {2, {3, 3, 0, 9}, {1, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(solvane::Hungarian::solve(c.cost, c.n), c.expected);
}
