// VBx: the Eigen path against plain loops of the same formulas, the Part's cases, and the speaker-count
// correction judged on the clusters VBx kept.
#include "Solvane/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace solvane {
namespace {

using Rows = std::vector<std::vector<double>>;

// The iterations written as plain loops, straight from the formulas.
VBxClustering::Result referenceVBx(const std::vector<double>& X, std::size_t T, std::size_t D,
                                   std::vector<double> phi, std::vector<double> g, std::size_t S,
                                   int iterations, double eps, double Fa, double Fb, double smoothing) {
    // u = 1/S is the uniform starting prior; S = 4 starts every pi at 0.25.
    const double u = 1.0 / static_cast<double>(S);
    for (std::size_t t = 0; t < T; ++t) {
        // Each row becomes softmax(smoothing · gamma), with the row maximum m subtracted so exp
        // cannot overflow. With smoothing 7, the one-hot row [1, 0] scales to [7, 0], m = 7, and
        // the row becomes 1/(1 + e^-7) ≈ 0.99909 and ≈ 0.00091.
        double m = -INFINITY, z = 0, sum = 0;
        for (std::size_t s = 0; s < S; ++s)
            m = std::max(m, smoothing * g[t * S + s]);
        for (std::size_t s = 0; s < S; ++s)
            z += std::exp(smoothing * g[t * S + s] - m);
        for (std::size_t s = 0; s < S; ++s)
            g[t * S + s] = std::exp(smoothing * g[t * S + s] - m) / z;
        // The row is divided by its own sum once more after the softmax.
        for (std::size_t s = 0; s < S; ++s)
            sum += g[t * S + s];
        for (std::size_t s = 0; s < S; ++s)
            g[t * S + s] /= sum;
    }
    // Each phi is raised to at least 1e-12, so a zero or negative entry becomes a tiny positive
    // one before its square root is taken.
    for (auto& p : phi)
        p = std::max(p, 1e-12);
    std::vector<double> rho(T * D), G(T), pi(S, u), elbos;
    for (std::size_t t = 0; t < T; ++t) {
        double sq = 0;
        for (std::size_t d = 0; d < D; ++d) {
            // rho is X scaled by sqrt(phi) in each dimension. G[t] = −0.5(D·log 2π + |x|²) is row
            // t's log density under a standard normal in D dimensions.
            rho[t * D + d] = X[t * D + d] * std::sqrt(phi[d]);
            sq += X[t * D + d] * X[t * D + d];
        }
        G[t] = -0.5 * (static_cast<double>(D) * std::log(2 * M_PI) + sq);
    }
    for (int i = 0; i < iterations; ++i) {
        // These buffers are rebuilt every iteration: N holds soft counts, invL, F and alpha the
        // per-cluster, per-dimension terms, Q the quadratic term, and L the per-row log
        // normalisers.
        std::vector<double> N(S, 0), invL(S * D), F(S * D, 0), alpha(S * D), Q(S, 0), L(T);
        for (std::size_t s = 0; s < S; ++s)
            for (std::size_t t = 0; t < T; ++t)
                N[s] += g[t * S + s];
        for (std::size_t s = 0; s < S; ++s)
            for (std::size_t d = 0; d < D; ++d) {
                // invL = 1/(1 + Fa/Fb · N · phi). For example, Fa 0.3, Fb 0.8, N 10 and phi 1 give
                // 1/(1 + 3.75) ≈ 0.2105.
                invL[s * D + d] = 1.0 / (1.0 + Fa / Fb * N[s] * phi[d]);
                for (std::size_t t = 0; t < T; ++t)
                    F[s * D + d] += g[t * S + s] * rho[t * D + d];
                alpha[s * D + d] = Fa / Fb * invL[s * D + d] * F[s * D + d];
                // Q[s] sums (invL + alpha²)·phi over the dimensions; the score below subtracts
                // half of it.
                Q[s] += (invL[s * D + d] + alpha[s * D + d] * alpha[s * D + d]) * phi[d];
            }
        for (std::size_t t = 0; t < T; ++t) {
            std::vector<double> z(S);
            double m = -INFINITY, Z = 0;
            for (std::size_t s = 0; s < S; ++s) {
                double dot = 0;
                for (std::size_t d = 0; d < D; ++d)
                    dot += rho[t * D + d] * alpha[s * D + d];
                // The unnormalised log responsibility is Fa·(rho·alpha − Q/2 + G) plus log pi. pi
                // has a floor of 1e-8, so a cluster whose weight reached zero gets a finite log of
                // about −18.4 rather than −infinity.
                z[s] = Fa * (dot - 0.5 * Q[s] + G[t]) + std::log(std::max(pi[s], 1e-8));
                m = std::max(m, z[s]);
            }
            for (std::size_t s = 0; s < S; ++s)
                Z += std::exp(z[s] - m);
            for (std::size_t s = 0; s < S; ++s)
                g[t * S + s] = std::exp(z[s] - m) / Z;
            // L[t] is the log-sum-exp of row t's scores. Their total is the data part of the ELBO.
            L[t] = m + std::log(Z);
        }
        // pi becomes each cluster's total responsibility divided by the grand total. Since every
        // row of gamma sums to one, P equals T.
        double P = 0;
        for (std::size_t s = 0; s < S; ++s) {
            pi[s] = 0;
            for (std::size_t t = 0; t < T; ++t)
                pi[s] += g[t * S + s];
            P += pi[s];
        }
        for (auto& p : pi)
            p /= P;
        double elbo = 0, prior = 0;
        for (const double l : L)
            elbo += l;
        for (std::size_t k = 0; k < S * D; ++k)
            prior += std::log(invL[k]) - invL[k] - alpha[k] * alpha[k] + 1;
        elbos.push_back(elbo + Fb / 2 * prior);
        // The stop test needs two ELBOs, so one iteration always runs fully. The loop then ends on
        // the first absolute change below eps.
        if (i > 0 && std::abs(elbos[i] - elbos[i - 1]) < eps) break;
    }
    return {g, pi, elbos};
}

// Each pair may differ by 1e-9 times the larger of 1 and |b|. For b = 500 that allows 5e-7; for b
// = 0.01 it allows 1e-9.
void expectRelative(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], b[i], 1e-9 * std::max(1.0, std::abs(b[i]))) << what << " " << i;
}

// `groups` far-apart centres in D dimensions, `per` rows around each.
Rows groupsOf(std::size_t groups, std::size_t per, std::size_t D, unsigned seed = 5) {
    // The fixed seed makes the jittered rows the same in every run.
    std::mt19937 random(seed);
    std::normal_distribution<double> jitter(0.0, 0.05);
    Rows rows;
    for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t i = 0; i < per; ++i) {
            std::vector<double> row(D, 0.0);
            // Group g sits at ±20 on axis g mod D. The first D groups are positive and the next D
            // negative, so D = 4 puts group 5 at −20 on axis 1. From group 2D on, centres repeat.
            row[g % D] = (g < D ? 20.0 : -20.0);
            for (auto& v : row)
                v += jitter(random);
            rows.push_back(row);
        }
    return rows;
}

VBxClustering vbx(std::vector<double> psi, std::int64_t iterations = 20, double tolerance = 1e-4) {
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = iterations;
    config.vbx.convergenceTolerance = tolerance;
    // psi is passed to the PLDA transform. The mismatch case below shows that its length must
    // equal the row width.
    return VBxClustering(config, PLDATransform(nullptr, std::move(psi)));
}

TEST(VBxClustering, EigenPathEqualsTheReferenceLoops) {
    std::mt19937 random(17);
    std::normal_distribution<double> normal;
    for (const auto& [T, D, S] :
         {std::tuple<std::size_t, std::size_t, std::size_t>{40, 16, 4}, {7, 3, 2}, {60, 128, 6}}) {
        std::vector<double> X(T * D), phi(D), gamma(T * S, 0.0);
        for (auto& x : X)
            x = normal(random);
        for (std::size_t d = 0; d < D; ++d)
            phi[d] = 0.1 + std::abs(normal(random));
        // Rows start one-hot, cycling through the clusters by t mod S, so every cluster begins
        // with at least one row.
        for (std::size_t t = 0; t < T; ++t)
            gamma[t * S + t % S] = 1.0;
        // An eps of 1e-12 means the stopping rule is seldom met early, so both paths normally run
        // all 15 iterations.
        const auto got = VBxClustering::runVBx(X, T, D, phi, gamma, S, 15, 1e-12, 0.3, 0.8, 7.0);
        const auto expected = referenceVBx(X, T, D, phi, gamma, S, 15, 1e-12, 0.3, 0.8, 7.0);
        expectRelative(got.gamma, expected.gamma, "gamma");
        expectRelative(got.pi, expected.pi, "pi");
        expectRelative(got.elbos, expected.elbos, "elbo");
    }
}

TEST(VBxClustering, PartCases) {
    const Rows separable{{20, 0, 0, 0}, {20.5, 0, 0, 0}, {-20, 0, 0, 0}, {-20.5, 0, 0, 0}};
    const std::vector<double> ones(4, 1.0);
    {
        // The rows come in two mirrored pairs that already start in separate clusters. Each
        // cluster therefore keeps half the weight.
        const auto out = vbx(ones).refine(separable, {0, 0, 1, 1});
        EXPECT_EQ(out.numClusters, 2);
        EXPECT_EQ(out.hardClusters, (std::vector<std::vector<std::int64_t>>{{0, 0, 1, 1}}));
        EXPECT_NEAR(out.pi[0], 0.5, 1e-3);
        EXPECT_NEAR(out.pi[1], 0.5, 1e-3);
        EXPECT_FALSE(out.wasAdjusted);
        // Centroids stay empty when no speaker-count correction ran.
        EXPECT_TRUE(out.centroids.empty());
    }
    {
        // No starting labels gives a single cluster, with pi exactly 1.
        const auto out = vbx(ones).refine(separable, {});
        EXPECT_EQ(out.numClusters, 1);
        EXPECT_EQ(out.hardClusters, (std::vector<std::vector<std::int64_t>>{{0, 0, 0, 0}}));
        EXPECT_EQ(out.pi, std::vector<double>{1.0});
    }
    {
        // Ids outside [0, S - 1] are clamped: [0, 5] is two clusters, the second row starting in cluster 1.
        const auto out = vbx(ones).refine({separable[0], separable[2]}, {0, 5});
        EXPECT_EQ(out.numClusters, 2);
        EXPECT_EQ(out.hardClusters, (std::vector<std::vector<std::int64_t>>{{0, 1}}));
    }
    {
        // psi of the wrong length: a warning and ones in its place.
        const Rows rows = groupsOf(2, 3, 128);
        ondrel::test::LogCapture cap;
        // A 64-entry psi against 128-wide rows must give exactly the output of an explicit
        // all-ones psi of length 128.
        const auto fallback = vbx(std::vector<double>(64, 3.0)).refine(rows, {0, 0, 0, 1, 1, 1});
        EXPECT_TRUE(
            cap.contains(AppLogger::Level::warning,
                         "PLDA psi dimension (64) mismatches rho dimension (128); falling back to identity"));
        EXPECT_EQ(fallback, vbx(std::vector<double>(128, 1.0)).refine(rows, {0, 0, 0, 1, 1, 1}));
    }
    {
        // The iteration limit bounds the ELBO list; the loop also stops on an absolute change under the
        // tolerance.
        EXPECT_EQ(vbx(ones, 1).refine(separable, {0, 0, 1, 1}).elbos.size(), 1u);
        // With a tolerance of 1e9, the first change already counts as converged, so the loop stops
        // at two ELBOs.
        EXPECT_EQ(vbx(ones, 20, 1e9).refine(separable, {0, 0, 1, 1}).elbos.size(), 2u);
        // With a tolerance of 1e-300 the change never gets that small, so the loop goes past two
        // ELBOs.
        EXPECT_GT(vbx(ones, 20, 1e-300).refine(separable, {0, 0, 1, 1}).elbos.size(), 2u);
    }
    {
        // Mirror-image clusters leave a zero row exactly between them: the first maximum (0) wins.
        const auto out =
            vbx(ones).refine({separable[0], separable[2], {0, 0, 0, 0}, {0, 0, 0, 0}}, {0, 1, 0, 1});
        // Both columns must be exactly equal, so the choice depends only on how the tie is broken.
        EXPECT_EQ(out.gamma[2][0], out.gamma[2][1]);
        EXPECT_EQ(out.hardClusters[0][2], 0);
    }
    {
        ondrel::test::LogCapture cap;
        // Both no rows and zero-width rows give a default-constructed output.
        EXPECT_EQ(vbx(ones).refine({}, {}), VBxOutput{});
        EXPECT_EQ(vbx(ones).refine({{}, {}}, {0, 1}), VBxOutput{});
        EXPECT_TRUE(cap.contains(AppLogger::Level::error, "VBx received empty feature vectors"));
    }
}

TEST(VBxClustering, SpeakerCountBoundsJudgeTheClustersVBxKept) {
    const std::vector<double> ones(8, 1.0);
    {
        // Five kept clusters, bounds [1, 3]: k-means to 3; gamma still describes the five.
        const Rows rows = groupsOf(5, 4, 8);
        std::vector<std::int64_t> start;
        for (std::int64_t g = 0; g < 5; ++g)
            start.insert(start.end(), 4, g);
        const auto out =
            vbx(ones).refineWithConstraints(rows, rows, start, SpeakerCountConstraints{std::nullopt, 1, 3});
        EXPECT_TRUE(out.wasAdjusted);
        EXPECT_EQ(out.originalClusterCount, std::optional<std::int64_t>(5));
        EXPECT_EQ(out.numClusters, 3);
        EXPECT_EQ(out.centroids.size(), 3u);
        // gamma keeps one column per cluster VBx kept, even though k-means regrouped them.
        EXPECT_EQ(out.gamma.front().size(), 5u);
    }
    {
        // Two clusters within [2, 4]: unchanged.
        const Rows rows = groupsOf(2, 4, 8);
        const std::vector<std::int64_t> start{0, 0, 0, 0, 1, 1, 1, 1};
        const auto out =
            vbx(ones).refineWithConstraints(rows, rows, start, SpeakerCountConstraints{std::nullopt, 2, 4});
        // Inside the bounds, the constrained call equals a plain refine field for field.
        EXPECT_EQ(out, vbx(ones).refine(rows, start));
    }
    {
        // A start of 3 that VBx collapses into 1 (one speaker, two strays started apart) is below [2, 4]:
        // corrected to 2, reporting the 1 VBx kept.
        const Rows rows = groupsOf(1, 20, 8);
        // The 20 rows come from one group. Rows 5 and 11 alone start in clusters 1 and 2.
        std::vector<std::int64_t> start(20, 0);
        start[5] = 1;
        start[11] = 2;
        const auto plain = vbx(ones, 200, 1e-12).refine(rows, start);
        // numClusters counts the three starting clusters. keptClusterCount on pi finds only one
        // left after up to 200 iterations.
        ASSERT_EQ(plain.numClusters, 3);
        ASSERT_EQ(VBxClustering::keptClusterCount(plain.pi), 1);
        const auto out =
            vbx(ones, 200, 1e-12)
                .refineWithConstraints(rows, rows, start, SpeakerCountConstraints{std::nullopt, 2, 4});
        EXPECT_TRUE(out.wasAdjusted);
        EXPECT_EQ(out.originalClusterCount, std::optional<std::int64_t>(1));
        EXPECT_EQ(out.numClusters, 2);
    }
    {
        // Six warm-start clusters that VBx reduces to three fit an upper bound of 4: no k-means.
        const Rows rows = groupsOf(3, 10, 8);
        std::vector<std::int64_t> start;
        for (std::int64_t g = 0; g < 3; ++g) {
            // Each group gets nine rows labelled 2g and one stray labelled 2g + 1, so the labels
            // run from 0 to 5.
            start.insert(start.end(), 9, 2 * g);
            start.push_back(2 * g + 1);
        }
        const auto plain = vbx(ones, 200, 1e-12).refine(rows, start);
        ASSERT_EQ(plain.numClusters, 6);
        ASSERT_EQ(VBxClustering::keptClusterCount(plain.pi), 3);
        const auto out =
            vbx(ones, 200, 1e-12)
                .refineWithConstraints(rows, rows, start, SpeakerCountConstraints{std::nullopt, 1, 4});
        EXPECT_FALSE(out.wasAdjusted);
        // With three kept clusters inside [1, 4], the whole output, wasAdjusted included, equals
        // the plain refine.
        EXPECT_EQ(out, plain);
    }
}

} // namespace
} // namespace solvane
