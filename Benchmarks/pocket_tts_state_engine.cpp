// The stateful flow-LM engine on the toy two-function model, against the work it wraps:
// - generate_over_raw: generateFrame against the raw stateful "generate" prediction with prepared inputs
//   (goal <= 1.1);
// - reset_over_memcpy: reset(with:) of a 24-layer snapshot (48 buffers of 1 MiB) against memcpy of the same
//   bytes (goal <= 1.5);
// - fp16_snapshot_over_memcpy: fp16Snapshot of a 24-layer voice of 512 rows against memcpy of its float32
//   values (goal <= 2).
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Support/PocketTtsModels.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

namespace {

using namespace solvane;

// Measures the wall time of one call on the steady clock, which does not jump when the system
// clock is adjusted.
double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the toy state model with the given number of layers, then loads the same compiled folder
// twice, once per function, and returns the prefill model followed by the generate model.
PocketTtsStateModels stateModels(const std::filesystem::path& dir, int layers) {
    ondrel::test::PocketTtsStateModelOptions options;
    options.layers = layers;
    const auto folder = ondrel::test::writePocketTtsStateModel(dir / "pocket_state.mlmodelc", options);
    const auto function = [&](const char* name) {
        coreml::MLModelConfiguration configuration;
        configuration.functionName = name;
        return std::shared_ptr<PocketTtsModel>(CoreMLPocketTtsModel::load(folder, configuration));
    };
    return {function("prefill"), function("generate")};
}

// The array is made as float32, which makes the cast of dataPointer to float valid for the fill.
std::shared_ptr<coreml::MLMultiArray> floats(std::vector<std::int64_t> shape, float value) {
    auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
    std::fill_n(static_cast<float*>(array->dataPointer()), array->count(), value);
    return array;
}

// Number of frames per timed run. The per-frame counters divide by it.
constexpr int kFrames = 400;

void BM_GenerateOverRaw(benchmark::State& state) {
    const foundation::ScopedTemporaryDirectory dir("pocket-state-bench");
    const auto models = stateModels(dir.path(), 6);
    PocketTtsStateEngine engine(models, 6);
    const std::vector<float> sequence(32, 0.25f), noise(32, 0.5f);
    // The engine is reset to zero before each run, so every run starts from the same state.
    const auto engineRun = [&] {
        engine.resetToZero();
        for (int i = 0; i < kFrames; ++i)
            benchmark::DoNotOptimize(engine.generateFrame(sequence, noise));
    };
    // The raw side keeps one state for all of its runs, and each run passes positions 0 to 399
    // explicitly.
    auto raw = models.generate->makeState();
    const auto rawRun = [&] {
        for (int i = 0; i < kFrames; ++i) {
            // Fresh input arrays are built for every frame, including the position as a
            // one-element float array.
            auto position = floats({1}, static_cast<float>(i));
            const coreml::MLDictionaryFeatureProvider in({{"sequence", floats({1, 1, 32}, 0.25f)},
                                                          {"latent_init", floats({1, 32}, 0.5f)},
                                                          {"position", position}});
            benchmark::DoNotOptimize(models.generate->statefulPrediction(in, *raw));
        }
    };
    // A warm-up run before timing keeps first-call costs out of the best times.
    engineRun();
    double bestEngine = 1e30, bestRaw = 1e30;
    for (auto _ : state) {
        // Engine and raw runs alternate five times and each keeps its best, so both see similar
        // machine conditions.
        for (int i = 0; i < 5; ++i) {
            bestEngine = std::min(bestEngine, seconds(engineRun));
            bestRaw = std::min(bestRaw, seconds(rawRun));
        }
    }
    // For example, a best run of 0.8 s over 400 frames gives 2 ms per frame.
    state.counters["engine_ms_per_frame"] = 1e3 * bestEngine / kFrames;
    state.counters["raw_ms_per_frame"] = 1e3 * bestRaw / kFrames;
    state.counters["generate_over_raw"] = bestEngine / bestRaw; // at most 1.1
}
BENCHMARK(BM_GenerateOverRaw)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ResetOverMemcpy(benchmark::State& state) {
    const foundation::ScopedTemporaryDirectory dir("pocket-state-bench");
    PocketTtsStateEngine engine(stateModels(dir.path(), 24), 24);
    engine.resetToZero();
    auto snapshot = engine.captureSnapshot(); // 48 buffers of 1 MiB
    for (auto& buffer : snapshot.kBuffers)
        std::fill(buffer.begin(), buffer.end(), 0x3C00);
    // Two bytes per element. The targets are pre-filled so that page faults happen before timing,
    // not during it.
    const std::size_t bytes = PocketTtsStateEngine::bufferCount * 2;
    std::vector<std::vector<std::uint8_t>> targets(48, std::vector<std::uint8_t>(bytes, 1));
    const auto copy = [&] {
        for (std::size_t i = 0; i < 48; ++i) {
            // Even indices take K buffer i/2 and odd ones take V buffer i/2. For example, i = 5
            // copies V buffer 2, so all 48 buffers are copied once.
            const auto& from = i % 2 ? snapshot.vBuffers[i / 2] : snapshot.kBuffers[i / 2];
            std::memcpy(targets[i].data(), from.data(), bytes);
        }
        // ClobberMemory keeps the compiler from dropping the copies, whose targets are never read.
        benchmark::ClobberMemory();
    };
    double bestReset = 1e30, bestCopy = 1e30;
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            bestReset = std::min(bestReset, seconds([&] { engine.reset(snapshot); }));
            bestCopy = std::min(bestCopy, seconds(copy));
        }
    }
    state.counters["reset_ms"] = 1e3 * bestReset;
    state.counters["memcpy_ms"] = 1e3 * bestCopy;
    state.counters["reset_over_memcpy"] = bestReset / bestCopy; // at most 1.5
}
BENCHMARK(BM_ResetOverMemcpy)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Fp16SnapshotOverMemcpy(benchmark::State& state) {
    // Each of the 24 layers holds 2 x 512 x 1024 floats (4 MiB), with a different constant per
    // layer.
    PocketTtsVoiceCacheSnapshot voice;
    voice.cacheSeqLen = 512;
    for (int layer = 0; layer < 24; ++layer) {
        PocketTtsVoiceCacheSnapshot::LayerCache cache;
        cache.cache.assign(2 * 512 * 1024, 0.5f + static_cast<float>(layer));
        cache.offset = 512;
        voice.layers.push_back(std::move(cache));
    }
    // The memcpy targets are allocated once, outside the timing. The snapshot side allocates its
    // result inside each timed call.
    std::vector<std::vector<float>> targets(24, std::vector<float>(2 * 512 * 1024));
    const auto copy = [&] {
        for (std::size_t i = 0; i < 24; ++i)
            std::memcpy(targets[i].data(), voice.layers[i].cache.data(), targets[i].size() * sizeof(float));
        benchmark::ClobberMemory();
    };
    double bestSnapshot = 1e30, bestCopy = 1e30;
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            bestSnapshot = std::min(
                bestSnapshot,
                seconds([&] { benchmark::DoNotOptimize(PocketTtsStateEngine::fp16Snapshot(voice, 24)); }));
            bestCopy = std::min(bestCopy, seconds(copy));
        }
    }
    state.counters["snapshot_ms"] = 1e3 * bestSnapshot;
    state.counters["memcpy_ms"] = 1e3 * bestCopy;
    state.counters["fp16_snapshot_over_memcpy"] = bestSnapshot / bestCopy; // at most 2
}
BENCHMARK(BM_Fp16SnapshotOverMemcpy)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
