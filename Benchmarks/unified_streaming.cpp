// The Parakeet unified family on the unified tone bundle:
// - BM_UnifiedMelFeatures: the front end of one 2080 ms window (spectrogram, per-bin normalisation, the
//   encoder's mel-major layout) beside the bare spectrogram of the same window; "features_over_spectrogram"
//   is what the extractor adds (goal: at most 1.2).
// - BM_UnifiedStreamingStep: 2080 ms streaming steps of the tone speech through the recognizer; once the
//   window is full every step re-encodes the same amount, so "late_over_early" (steps 50 to 60 over steps
//   10 to 20) stays near 1 (goal: at most 1.1); "real_time_factor" is processing time over audio time.
#include "Solvane/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Support/UnifiedToneBundle.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

namespace {

using namespace solvane;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void BM_UnifiedMelFeatures(benchmark::State& state) {
    const UnifiedConfig config = UnifiedConfig::shipped(13, 13);
    const UnifiedMelExtractor extractor = UnifiedMelExtractor::make(config.melFeatures, config.windowSamples());
    std::vector<float> window(static_cast<std::size_t>(config.windowSamples()));
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (float& v : window)
        v = normal(random);
    AudioMelSpectrogram bare;
    double features = 0, spectrogram = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(extractor.features(window, config.windowSamples()));
        const double f = seconds(start);
        features += f;
        start = Clock::now();
        benchmark::DoNotOptimize(bare.computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                            static_cast<int>(extractor.totalFrames)));
        spectrogram += seconds(start);
        state.SetIterationTime(f);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["features_us"] = features / n * 1e6;
    state.counters["spectrogram_us"] = spectrogram / n * 1e6;
    state.counters["features_over_spectrogram"] = features / spectrogram;
}

void BM_UnifiedStreamingStep(benchmark::State& state) {
    foundation::ScopedTemporaryDirectory dir("unified-bench");
    ondrel::test::writeUnifiedToneBundle(dir.path());
    const UnifiedConfig config = UnifiedConfig::shipped(13, 13);
    StreamingUnifiedAsrManager recognizer(nullptr, config, UnifiedEncoderPrecision::int8);
    recognizer.loadModels(dir.path());
    constexpr int kSteps = 61;
    const auto first = static_cast<std::size_t>(config.chunkSamples() + config.rightSamples());
    const auto chunk = static_cast<std::size_t>(config.chunkSamples());
    const ondrel::test::ToneSpeechWav speech =
        ondrel::test::unifiedToneSpeech(static_cast<double>(first + (kSteps - 1) * chunk) / 16000.0 + 0.1);

    std::vector<double> stepTimes(kSteps, 0.0);
    double total = 0;
    for (auto _ : state) {
        recognizer.reset();
        std::size_t at = 0;
        double pass = 0;
        for (int step = 0; step < kSteps; ++step) {
            const std::size_t n = step == 0 ? first : chunk;
            const auto start = Clock::now();
            recognizer.appendSamples(std::span(speech.samples).subspan(at, n));
            recognizer.processBufferedAudio();
            const double t = seconds(start);
            stepTimes[static_cast<std::size_t>(step)] += t;
            pass += t;
            at += n;
        }
        benchmark::DoNotOptimize(recognizer.finish());
        total += pass;
        state.SetIterationTime(pass / kSteps);
    }
    const auto sum = [&](int from, int to) {
        double s = 0;
        for (int i = from; i < to; ++i)
            s += stepTimes[static_cast<std::size_t>(i)];
        return s;
    };
    const auto n = static_cast<double>(state.iterations());
    state.counters["step_ms"] = total / n / kSteps * 1e3;
    state.counters["late_over_early"] = sum(50, 60) / sum(10, 20);
    state.counters["real_time_factor"] = total / n / (static_cast<double>(first + (kSteps - 1) * chunk) / 16000.0);
}

} // namespace

BENCHMARK(BM_UnifiedMelFeatures)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnifiedStreamingStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
