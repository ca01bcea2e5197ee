// Speed of one timeline step: a 6-frame, 4-speaker chunk added to a timeline that already holds 100
// finalized frames and to one that holds 1,000,000 (every frame kept). A step touches only the new frames,
// so the two should cost the same: the ratio counter (large / small) should stay within 1.2.
#include "Solvane/Diarizer/DiarizerTimeline.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>

namespace {

constexpr std::int64_t kSpeakers = 4;
constexpr std::int64_t kChunkFrames = 6;

// Speech that switches on and off every few frames in each slot, so that steps open and close segments.
std::vector<float> speech(std::mt19937& rng, std::int64_t frames) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(frames * kSpeakers));
    bool on[kSpeakers] = {};
    for (std::int64_t f = 0; f < frames; ++f)
        for (auto& slot : on) {
            if (u(rng) < 0.2f) slot = !slot;
            out.push_back(slot ? 0.6f + 0.4f * u(rng) : 0.4f * u(rng));
        }
    return out;
}

std::unique_ptr<solvane::DiarizerTimeline> timelineHolding(std::int64_t frames, std::mt19937& rng) {
    auto timeline =
        std::make_unique<solvane::DiarizerTimeline>(solvane::DiarizerTimelineConfig::sortformerDefault());
    timeline->addPredictions(speech(rng, frames), {});
    return timeline;
}

void BM_AddChunk(benchmark::State& state) {
    std::mt19937 rng(46);
    const auto timeline = timelineHolding(state.range(0), rng);
    const auto finalized = speech(rng, kChunkFrames);
    const auto tentative = speech(rng, kChunkFrames);
    for (auto _ : state)
        benchmark::DoNotOptimize(timeline->addPredictions(finalized, tentative));
}
BENCHMARK(BM_AddChunk)->Arg(100)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// Both sizes interleaved, so that a busy machine slows them alike.
void BM_AddChunkRatio(benchmark::State& state) {
    std::mt19937 rng(46);
    const auto small = timelineHolding(100, rng);
    const auto large = timelineHolding(1'000'000, rng);
    const auto finalized = speech(rng, kChunkFrames);
    const auto tentative = speech(rng, kChunkFrames);
    double smallSeconds = 0, largeSeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(small->addPredictions(finalized, tentative));
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(large->addPredictions(finalized, tentative));
        const auto t2 = std::chrono::steady_clock::now();
        smallSeconds += std::chrono::duration<double>(t1 - t0).count();
        largeSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["small_us"] = smallSeconds / n * 1e6;
    state.counters["large_us"] = largeSeconds / n * 1e6;
    state.counters["ratio"] = largeSeconds / smallSeconds;
}
BENCHMARK(BM_AddChunkRatio)->Unit(benchmark::kMicrosecond);

} // namespace
