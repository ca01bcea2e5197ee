// The multilingual recognizer on 30 s of tone speech handed over in one burst, with the next-chunk prefetch
// on and off (SOLVANE_DISABLE_TRIPLE_STAGE). The tone bundle's models are tiny, so the figure shows the
// overlap machinery's own cost and gain; the program prints the wall-time ratio off/on at the end.
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Support/MultilingualToneBundle.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

struct Fixture {
    foundation::ScopedTemporaryDirectory dir;
    std::vector<float> audio;
    Fixture() {
        ondrel::test::writeMultilingualToneBundle(dir.path());
        const auto phrase = ondrel::test::synthesizeMultilingualToneSpeech("<fr-FR> do re mi fa sol la ti do");
        while (audio.size() < 30 * 16000) audio.insert(audio.end(), phrase.begin(), phrase.end());
        audio.resize(30 * 16000);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double secondsPerRun[2] = {0, 0};

void run(benchmark::State& state, bool prefetch) {
    std::optional<foundation::environment::ScopedOverride> off;
    if (!prefetch) off.emplace("SOLVANE_DISABLE_TRIPLE_STAGE", "1");
    solvane::StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(fixture().dir.path());
    std::int64_t runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        asr.reset();
        asr.process(fixture().audio);
        benchmark::DoNotOptimize(asr.finish());
        ++runs;
    }
    secondsPerRun[prefetch ? 0 : 1] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(runs);
    state.counters["x_realtime"] = benchmark::Counter(30.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Multilingual30sPrefetchOn(benchmark::State& state) { run(state, true); }
void BM_Multilingual30sPrefetchOff(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_Multilingual30sPrefetchOn)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Multilingual30sPrefetchOff)->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct Report {
    ~Report() {
        if (secondsPerRun[0] > 0 && secondsPerRun[1] > 0) {
            std::printf("prefetch wall time ratio (off / on): %.3f\n", secondsPerRun[1] / secondsPerRun[0]);
        }
    }
} report;

} // namespace
