// Ten minutes of tone speech through the TDT recognizer on a v3 tone bundle with a four-layer encoder, with
// 4 workers and with 1. With each prediction on one thread (run with ONDREL_THREADS=1, which the runtime
// reads at start-up), 4 workers should be at least 2.5x faster on a machine with 4 or more cores.
// Counters: "rtfx" (times real time) and "cores"; run once more without it for the default threading pair.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Support/TdtToneBundle.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using solvane::AsrModelVersion;

struct Setup {
    foundation::ScopedTemporaryDirectory dir{"tdt-long-bench"};
    solvane::AsrModels models;
    std::vector<float> samples;

    Setup() {
        const auto folder = dir.path() / solvane::folderName(solvane::repo(AsrModelVersion::v3));
        ondrel::test::writeTdtToneBundle(folder, {.version = AsrModelVersion::v3, .encoderDepth = 4});
        models = solvane::AsrModels::load(folder, nullptr, AsrModelVersion::v3);
        samples = ondrel::test::synthesizeToneSpeechWav({.seconds = 600.0}).samples;
    }
};

const Setup& setup() {
    static const Setup s;
    return s;
}

void BM_TenMinutes(benchmark::State& state) {
    const Setup& s = setup();
    solvane::ASRConfig config;
    config.parallelChunkConcurrency = static_cast<int>(state.range(0));
    const auto manager = solvane::AsrManager::make(config, s.models);
    for (auto _ : state) {
        solvane::TdtDecoderState decoderState(2);
        benchmark::DoNotOptimize(manager->transcribe(s.samples, decoderState));
    }
    state.counters["rtfx"] = benchmark::Counter(600.0 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_TenMinutes)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
