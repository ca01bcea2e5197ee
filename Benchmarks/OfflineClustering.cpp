// Offline clustering cost as the input doubles. The centroid-linkage routine on 1,000 and 2,000 rows of 256
// values (doubling N should cost at most 4.5x); VBx with D = 128, S = 20 and 20 iterations on T = 2,000 and
// 4,000 (at most 2.2x), beside the three Eigen products of the same iterations alone, so their share of a run
// reads off the two rows; k-means with 10 starts of at most 100 iterations, k = 8, on 2,000 and 4,000 rows of
// 256 (at most 2.2x; the larger input needs more rounds to settle, so its time per round is printed beside).
#include "FastClusterWrapper/fastcluster_centroid.h"
#include "Solvane/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Solvane/Diarizer/Offline/Clustering/VBxClustering.hpp"

// The products are small (T x 20 x 128): OpenMP threads only wait on a busy machine.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <random>

namespace {

std::vector<double> gaussian(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    std::vector<double> values(count);
    for (auto& v : values)
        v = normal(random);
    return values;
}

// Rows around k centres, so clustering has structure to find.
std::vector<std::vector<double>> clustered(std::size_t rows, std::size_t dimension, std::size_t centres,
                                           unsigned seed) {
    const auto centre = gaussian(centres * dimension, seed);
    const auto noise = gaussian(rows * dimension, seed + 1);
    std::vector<std::vector<double>> out(rows, std::vector<double>(dimension));
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t d = 0; d < dimension; ++d)
            out[r][d] = centre[(r % centres) * dimension + d] + 0.3 * noise[r * dimension + d];
    return out;
}

void BM_CentroidLinkage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<double> data;
    for (const auto& row : clustered(n, 256, 30, 1))
        data.insert(data.end(), row.begin(), row.end());
    std::vector<double> out(4 * n - 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            fastcluster_compute_centroid_linkage(data.data(), n, 256, out.data(), out.size()));
}
BENCHMARK(BM_CentroidLinkage)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

constexpr std::int64_t kDimension = 128, kClusters = 20, kIterations = 20;

void BM_VBx(benchmark::State& state) {
    const std::int64_t T = state.range(0);
    std::vector<double> features;
    for (const auto& row : clustered(static_cast<std::size_t>(T), kDimension, kClusters, 2))
        features.insert(features.end(), row.begin(), row.end());
    std::vector<double> gamma(static_cast<std::size_t>(T * kClusters), 0.0);
    for (std::int64_t t = 0; t < T; ++t)
        gamma[static_cast<std::size_t>(t * kClusters + t % kClusters)] = 1.0;
    const std::vector<double> phi(kDimension, 1.0);
    for (auto _ : state) {
        // A tolerance of 0 runs every iteration.
        benchmark::DoNotOptimize(solvane::VBxClustering::runVBx(features, T, kDimension, phi, gamma,
                                                                kClusters, kIterations, 0.0, 0.07, 0.8, 7.0));
    }
}
BENCHMARK(BM_VBx)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// The three products of 20 VBx iterations alone (N = gamma^T 1, F = gamma^T rho, l = rho alpha^T).
void BM_VBxEigenProducts(benchmark::State& state) {
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const std::int64_t T = state.range(0);
    const RowMajor rho = RowMajor::Random(T, kDimension), gamma = RowMajor::Random(T, kClusters).cwiseAbs();
    RowMajor F(kClusters, kDimension), ell(T, kClusters), alpha = RowMajor::Random(kClusters, kDimension);
    Eigen::VectorXd N(kClusters);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < kIterations; ++i) {
            N.noalias() = gamma.colwise().sum().transpose();
            F.noalias() = gamma.transpose() * rho;
            ell.noalias() = rho * alpha.transpose();
            benchmark::DoNotOptimize(ell.data());
        }
    }
}
BENCHMARK(BM_VBxEigenProducts)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Assignment rounds the 10 starts make: a start whose clusters settle after u updates makes u + 1 (the last
// one finds nothing changed), at most 100.
std::int64_t kMeansRounds(const std::vector<std::vector<double>>& rows) {
    std::int64_t rounds = 0;
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
        const auto settled = solvane::KMeansClustering::clusterWithCentroids(rows, 8, 100, seed);
        std::int64_t updates = 0;
        while (updates < 100 &&
               solvane::KMeansClustering::clusterWithCentroids(rows, 8, updates, seed).clusters !=
                   settled.clusters)
            ++updates;
        rounds += std::min<std::int64_t>(updates + 1, 100);
    }
    return rounds;
}

// "rounds" is the number of assignment rounds of one run; the same input and seeds always make the same
// rounds, so the time per round ("perRound", CPU time) is the figure that shows the cost of the work itself
// as the rows double.
void BM_KMeans(benchmark::State& state) {
    const auto rows = clustered(static_cast<std::size_t>(state.range(0)), 256, 8, 3);
    const auto rounds = static_cast<double>(kMeansRounds(rows));
    for (auto _ : state)
        benchmark::DoNotOptimize(solvane::KMeansClustering::clusterWithCentroidsNInit(rows, 8, 100, 10, 0));
    state.counters["rounds"] = rounds;
    state.counters["perRound"] = benchmark::Counter(rounds, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_KMeans)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

} // namespace
