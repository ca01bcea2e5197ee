// One 560 ms chunk of the tone bundle through the English recognizer end to end (mel, encoder,
// greedy decoding), with the per-stage times of the last chunk as counters.
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Support/ToneBundle.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <benchmark/benchmark.h>

namespace {

void processOneChunk(benchmark::State& state, bool fused) {
    foundation::ScopedTemporaryDirectory dir("tone-bench");
    ondrel::test::ToneBundleOptions options;
    options.fusedDecoderJoint = fused;
    ondrel::test::writeToneBundle(dir.path(), options);
    solvane::StreamingNemotronAsrManager recognizer;
    recognizer.loadModels(dir.path());

    // A chunk in which a new tone starts, so decoding emits a token and then blanks.
    const auto speech = ondrel::test::synthesizeToneSpeech("do re");
    const std::vector<float> chunk(speech.samples.begin(), speech.samples.begin() + ondrel::test::toneBundleChunkSamples);
    double preprocessor = 0, encoder = 0, decoder = 0;
    for (auto _ : state) {
        recognizer.reset();
        recognizer.processChunk(chunk);
        const solvane::ASRPerformanceMetrics metrics = recognizer.lastChunkMetrics();
        preprocessor += metrics.preprocessorTime;
        encoder += metrics.encoderTime;
        decoder += metrics.decoderTime;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["preprocessor_us"] = preprocessor / n * 1e6;
    state.counters["encoder_us"] = encoder / n * 1e6;
    state.counters["decoder_us"] = decoder / n * 1e6;
    state.counters["rtfx"] = benchmark::Counter(0.56 * n, benchmark::Counter::kIsRate);
}

void BM_ToneChunk_Split(benchmark::State& state) { processOneChunk(state, false); }
void BM_ToneChunk_Fused(benchmark::State& state) { processOneChunk(state, true); }

} // namespace

BENCHMARK(BM_ToneChunk_Split)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToneChunk_Fused)->Unit(benchmark::kMicrosecond);
