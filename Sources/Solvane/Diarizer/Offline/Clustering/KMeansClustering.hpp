// Seeded, reproducible k-means on unit-normalised rows, used to force a cluster count into the speaker-count
// bounds. The same rows, k and seed always give the same result on every host: the random source is a 64-bit
// linear congruential generator, bounded draws use 128-bit multiply-and-reject.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace solvane::KMeansClustering {

// state <- state x 6364136223846793005 + 1442695040888963407 (mod 2^64); each draw returns the new state.
class SeededRNG {
  public:
    explicit SeededRNG(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return state_;
    }
    // Uniform in [0, n) for n > 0.
    std::uint64_t bounded(std::uint64_t n);

  private:
    std::uint64_t state_;
};

// Forward shuffle: for i = 0 ... size - 2 swap i with i + a draw in [0, size - i). Fewer than two: no draw.
void shuffle(std::vector<std::int64_t>& values, SeededRNG& rng);

struct Result {
    std::vector<std::int64_t> clusters;         // one cluster index per row
    std::vector<std::vector<double>> centroids; // in the normalised space (the rows themselves when k >= N)
};

// k-means from k shuffled rows, at most maxIterations assignment rounds (must not be negative); the seed is 0
// when absent. One trace interval per call.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed = std::nullopt);

// nInit starts with seeds baseSeed, baseSeed + 1, ...; the one with the smallest inertia (strictly smaller
// wins, so the earliest among equals).
Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                 std::int64_t maxIterations, std::int64_t nInit, std::uint64_t baseSeed);

} // namespace solvane::KMeansClustering
