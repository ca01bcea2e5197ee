// Sortformer streaming speed. The state update over 10 minutes of default-preset chunks (FIFO moves and
// speaker-cache compressions included) should run at least 2,000x faster than real time on one thread
// ("xRealTime"). runMainModel on the tone model, against a bare prediction on arrays filled beforehand: the
// wrapper's copies, padding and output reads should stay within 1.2x ("overBare").
#include "Solvane/Diarizer/Sortformer/SortformerModels.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/SortformerToneModel.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kAudioSeconds = 600.0;

// Uses a fixed seed with mt19937, so every run gets the same values, uniform between `low` and
// `high`.
std::vector<float> randomValues(std::size_t count, unsigned seed, float low, float high) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(low, high);
    std::vector<float> out(count);
    for (auto& v : out)
        v = u(rng);
    return out;
}

// Each iteration starts from a fresh streaming state and feeds it every chunk of ten minutes, so
// FIFO moves and cache compressions happen as the state fills.
void BM_StateUpdateTenMinutes(benchmark::State& state) {
    const auto config = solvane::SortformerConfig::default_;
    const solvane::SortformerStateUpdater updater(config);
    // Truncates, so a partial last chunk is dropped.
    const auto chunks = static_cast<int>(
        kAudioSeconds / (static_cast<double>(config.chunkLen) * config.frameDurationSeconds()));
    // The most rows one chunk's predictions can need: the cache and FIFO lengths plus `left` (at
    // most 1) plus 13 new rows.
    const std::size_t maxRows = static_cast<std::size_t>(config.spkcacheLen + config.fifoLen + 14);
    // Each row has 4 values; 8 blocks of maxRows rows cover the furthest subspan, which starts at
    // block 6 and spans at most one block.
    const auto preds = randomValues(maxRows * 4 * 8, 7, 0.0f, 1.0f);
    // Room for 14 embedding rows of 512, the most any chunk (left + 13) uses.
    const auto embs = randomValues(14 * 512, 8, -1.0f, 1.0f);
    for (auto _ : state) {
        solvane::SortformerStreamingState st(config);
        for (int i = 0; i < chunks; ++i) {
            const std::int64_t left = i == 0 ? 0 : 1;
            // Grows with the state; for example, the first chunk on an empty state gives 0 + 0 + 0
            // + 13 = 13 rows, or 52 prediction values.
            const std::size_t rows = static_cast<std::size_t>(st.spkcacheLength + st.fifoLength + left + 13);
            // Cycles through 7 blocks, so consecutive chunks see different predictions.
            const std::size_t offset = static_cast<std::size_t>(i % 7) * maxRows * 4;
            benchmark::DoNotOptimize(
                updater.streamingUpdate(st, std::span(embs).first(static_cast<std::size_t>(left + 13) * 512),
                                        std::span(preds).subspan(offset, rows * 4), left, 7));
        }
    }
    // kIsRate divides by the measured time, giving audio seconds processed per wall-clock second.
    state.counters["xRealTime"] = benchmark::Counter(kAudioSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["chunks"] = chunks;
}
BENCHMARK(BM_StateUpdateTenMinutes)->Unit(benchmark::kMillisecond);

void BM_RunMainModelOverBarePrediction(benchmark::State& state) {
    const foundation::ScopedTemporaryDirectory dir("sortformer-bench");
    const auto config = solvane::SortformerConfig::default_;
    const auto folder = ondrel::test::writeSortformerToneModel(dir.path() / "Sortformer.mlmodelc");
    const auto models = solvane::SortformerModels::load(config, folder, coreml::MLComputeUnits::cpuOnly);
    const auto chunk = randomValues(112 * 128, 1, -5.0f, 5.0f);
    const auto cache = randomValues(188 * 512, 2, -5.0f, 5.0f);
    const auto fifo = randomValues(40 * 512, 3, -5.0f, 5.0f);

    // Built once outside the loop, so the plain timing has no array construction, copying or
    // padding in it.
    const coreml::MLDictionaryFeatureProvider bare({
        {"chunk", coreml::makeArray({1, 112, 128}, coreml::MLMultiArrayDataType::float32, chunk)},
        {"chunk_lengths",
         coreml::makeArray({1}, coreml::MLMultiArrayDataType::int32, std::vector<float>{112})},
        {"spkcache", coreml::makeArray({1, 188, 512}, coreml::MLMultiArrayDataType::float32, cache)},
        {"spkcache_lengths",
         coreml::makeArray({1}, coreml::MLMultiArrayDataType::int32, std::vector<float>{188})},
        {"fifo", coreml::makeArray({1, 40, 512}, coreml::MLMultiArrayDataType::float32, fifo)},
        {"fifo_lengths", coreml::makeArray({1}, coreml::MLMultiArrayDataType::int32, std::vector<float>{40})},
    });
    Clock::duration wrapped{}, plain{};
    // The two calls alternate within each iteration, so a load on the machine slows both alike.
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(models.runMainModel(chunk, 112, cache, 188, fifo, 40, config));
        wrapped += Clock::now() - start;
        start = Clock::now();
        benchmark::DoNotOptimize(models.mainModel()->prediction(bare));
        plain += Clock::now() - start;
    }
    // A ratio of summed times; for example, 12 ms wrapped against 10 ms plain gives 1.2.
    state.counters["overBare"] =
        std::chrono::duration<double>(wrapped).count() / std::chrono::duration<double>(plain).count();
}
BENCHMARK(BM_RunMainModelOverBarePrediction)->Unit(benchmark::kMillisecond);

} // namespace
