// Speed of the speaker manager: one assignment against 1,000 and 2,000 stored speakers of 256 values (a
// linear scan: doubling should cost about 2x), and the search for mergeable pairs over 500 and 1,000
// speakers (every pair: about 4x).
#include "Solvane/Diarizer/Clustering/SpeakerManager.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

std::vector<float> randomEmbedding(std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(256);
    for (float& x : v)
        x = normal(rng);
    return v;
}

// Random directions in 256 dimensions lie far apart, so nothing matches and nothing merges.
solvane::SpeakerManager managerWith(std::size_t speakers) {
    solvane::SpeakerManager m(0.84f, 0.56f, 1.0f, 2.0f);
    std::mt19937 rng(3);
    for (std::size_t i = 0; i < speakers; ++i)
        m.upsertSpeaker(solvane::Speaker(std::to_string(i + 1), std::nullopt, randomEmbedding(rng)));
    return m;
}

void BM_AssignSpeaker(benchmark::State& state) {
    solvane::SpeakerManager m = managerWith(static_cast<std::size_t>(state.range(0)));
    std::mt19937 rng(5);
    const auto embedding = randomEmbedding(rng);
    // Too short to create a speaker and too far to match one: the scan alone, and the manager stays as it is.
    for (auto _ : state)
        benchmark::DoNotOptimize(m.assignSpeaker(embedding, 0.1f));
}
BENCHMARK(BM_AssignSpeaker)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_FindMergeablePairs(benchmark::State& state) {
    const solvane::SpeakerManager m = managerWith(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(m.findMergeablePairs());
}
BENCHMARK(BM_FindMergeablePairs)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
