// StyleTTS2 arithmetic speed on one thread: the reference mel of 10 s of 24 kHz audio ("x_realtime" is the
// seconds of audio per second of wall time; it should stay above 200), and the aligned product of
// [512 x 256] features by a [256 x 1,000] alignment against the direct sgemm call it wraps (within 1.2x).
#include "Platform/Accelerate/Matrix.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

void BM_StyleTts2ReferenceMel(benchmark::State& state) {
    const solvane::StyleTTS2MelExtractor extractor;
    std::vector<float> audio(240000);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.3f * std::sin(0.031f * static_cast<float>(i)) + 0.05f * std::sin(0.7f * static_cast<float>(i));
    for (auto _ : state)
        benchmark::DoNotOptimize(extractor.compute(audio));
    state.counters["x_realtime"] = benchmark::Counter(10.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StyleTts2ReferenceMel)->Unit(benchmark::kMillisecond);

struct Product {
    std::vector<float> features;
    std::vector<float> alignment;
    Product() : features(512 * 256), alignment(256 * 1000, 0.0f) {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& f : features)
            f = dist(rng);
        for (int i = 0; i < 256; ++i) // about four frames per token
            for (int t = i * 1000 / 256; t < (i + 1) * 1000 / 256; ++t)
                alignment[static_cast<std::size_t>(i) * 1000 + t] = 1.0f;
    }
};

void BM_StyleTts2MatmulAligned(benchmark::State& state) {
    const Product p;
    for (auto _ : state)
        benchmark::DoNotOptimize(solvane::StyleTTS2GlueOps::matmulAligned(p.features, 512, 256, p.alignment, 1000));
}
BENCHMARK(BM_StyleTts2MatmulAligned)->Unit(benchmark::kMicrosecond);

void BM_StyleTts2DirectSgemm(benchmark::State& state) {
    const Product p;
    for (auto _ : state) {
        std::vector<float> out(512 * 1000);
        vdsp::sgemm(false, false, 512, 1000, 256, 1.0f, p.features.data(), 256, p.alignment.data(), 1000, 0.0f,
                    out.data(), 1000);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_StyleTts2DirectSgemm)->Unit(benchmark::kMicrosecond);

} // namespace
