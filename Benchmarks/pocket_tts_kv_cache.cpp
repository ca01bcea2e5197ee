// PocketTTS key-value cache copies. Cloning six unsplit float32 layers (24 MiB) should stay within 1.2x of
// copying the same bytes into fresh buffers with memcpy; filling 24 layers from a voice snapshot of T = 512
// (96 MiB) within 1.5x of the same. The *Ratio benchmarks print the ratios as counters.
#include "Solvane/TTS/PocketTTS/Pipeline/KVCacheState.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <vector>

namespace {

using namespace solvane;
using namespace solvane::PocketTtsSynthesizer;

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best time of each over runs taken in turn, so both see the same allocator state and machine load.
double bestRatio(benchmark::State& state, const std::function<void()>& work,
                 const std::function<void()>& baseline, int runs = 9) {
    double bestWork = 1e30, bestBaseline = 1e30;
    for (int i = 0; i < runs; ++i) {
        bestWork = std::min(bestWork, seconds(work));
        bestBaseline = std::min(bestBaseline, seconds(baseline));
    }
    state.counters["ms"] = bestWork * 1e3;
    state.counters["memcpy_ms"] = bestBaseline * 1e3;
    return bestWork / bestBaseline;
}

// The baseline: one fresh 64-byte-aligned buffer per source, filled by memcpy.
void memcpyCopies(const std::vector<std::pair<const void*, std::size_t>>& sources) {
    std::vector<void*> copies;
    for (const auto& [data, bytes] : sources) {
        void* copy = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
        std::memcpy(copy, data, bytes);
        copies.push_back(copy);
    }
    benchmark::DoNotOptimize(copies.data());
    for (void* copy : copies)
        std::free(copy);
}

KVCacheState filledState() {
    auto state = emptyKVCacheState(6, false);
    for (auto& cache : state.caches) {
        auto* data = static_cast<float*>(cache->dataPointer());
        std::iota(data, data + cache->count(), 0.0f);
    }
    return state;
}

void BM_CloneKVCacheState(benchmark::State& state) {
    const auto source = filledState();
    for (auto _ : state)
        benchmark::DoNotOptimize(cloneKVCacheState(source));
}
BENCHMARK(BM_CloneKVCacheState)->Unit(benchmark::kMillisecond);

void BM_CloneKVCacheStateRatio(benchmark::State& state) {
    const auto source = filledState();
    std::vector<std::pair<const void*, std::size_t>> buffers;
    for (const auto& group : {source.caches, source.positions})
        for (const auto& tensor : group)
            buffers.push_back({tensor->dataPointer(), tensor->count() * sizeof(float)});
    double ratio = 0;
    for (auto _ : state)
        ratio = bestRatio(
            state, [&] { benchmark::DoNotOptimize(cloneKVCacheState(source)); },
            [&] { memcpyCopies(buffers); });
    state.counters["clone_over_memcpy"] = ratio; // at most 1.2
}
BENCHMARK(BM_CloneKVCacheStateRatio)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_KVCacheStateFromSnapshotRatio(benchmark::State& state) {
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 512;
    for (int l = 0; l < 24; ++l) {
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        layer.cache.resize(512 * 2 * 1024);
        std::iota(layer.cache.begin(), layer.cache.end(), static_cast<float>(l));
        layer.offset = 512;
        snapshot.layers.push_back(std::move(layer));
    }
    std::vector<std::pair<const void*, std::size_t>> buffers;
    for (const auto& layer : snapshot.layers)
        buffers.push_back({layer.cache.data(), layer.cache.size() * sizeof(float)});
    double ratio = 0;
    for (auto _ : state)
        ratio = bestRatio(
            state, [&] { benchmark::DoNotOptimize(kvCacheStateFromSnapshot(snapshot, 24, false)); },
            [&] { memcpyCopies(buffers); });
    state.counters["snapshot_over_memcpy"] = ratio; // at most 1.5
}
BENCHMARK(BM_KVCacheStateFromSnapshotRatio)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
