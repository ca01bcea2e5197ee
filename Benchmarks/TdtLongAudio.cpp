// Ten minutes of tone speech through the TDT recognizer on a v3 tone bundle with a four-layer encoder.
// - TenMinutes (workers; threads per prediction, 0 = the process default): "rtfx" (times real time), "cores".
// - FourWorkersOverOne: 1 worker then 4, each prediction on one thread, alternating in one row: four_over_one
//   should be at least 2.5 on a machine with four free cores.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Support/TdtToneBundle.hpp"

#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include "BusyMachine.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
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
    const coreml::ThreadCountScope scope(state.range(1) > 0 ? std::optional<int>(static_cast<int>(state.range(1)))
                                                            : std::nullopt);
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
BENCHMARK(BM_TenMinutes)
    ->ArgNames({"workers", "threads"})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Wall and CPU seconds of one transcription.
std::pair<double, double> transcribeSeconds(int workers) {
    const Setup& s = setup();
    solvane::ASRConfig config;
    config.parallelChunkConcurrency = workers;
    const auto manager = solvane::AsrManager::make(config, s.models);
    solvane::TdtDecoderState decoderState(2);
    const double cpu = ondrel::bench::processCpuMilliseconds() / 1e3;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(manager->transcribe(s.samples, decoderState));
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            ondrel::bench::processCpuMilliseconds() / 1e3 - cpu};
}

void BM_FourWorkersOverOne(benchmark::State& state) {
    const coreml::ThreadCountScope scope(1);
    double one = 1e30, four = 1e30, oneCpu = 1e30, fourCpu = 1e30;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) { // best of three each: a run lasts about a second
            const auto [oneWall, oneCpuRun] = transcribeSeconds(1);
            const auto [fourWall, fourCpuRun] = transcribeSeconds(4);
            one = std::min(one, oneWall);
            four = std::min(four, fourWall);
            oneCpu = std::min(oneCpu, oneCpuRun);
            fourCpu = std::min(fourCpu, fourCpuRun);
        }
    }
    state.counters["one_rtfx"] = 600.0 / one;
    state.counters["four_rtfx"] = 600.0 / four;
    state.counters["four_over_one"] = one / four;
    // CPU seconds the four workers spend against the one (1.0: no work added by sharing the models), and how many
    // cores each run kept busy on average (on a busy machine, or with the scheduler's session groups, the
    // process may get fewer cores than it has threads).
    state.counters["four_cpu_over_one"] = fourCpu / oneCpu;
    state.counters["one_busy_cores"] = oneCpu / one;
    state.counters["four_busy_cores"] = fourCpu / four;
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_FourWorkersOverOne)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
