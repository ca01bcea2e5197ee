// LS-EEND streaming speed on one thread. The feature provider turns 10 minutes of 16 kHz audio fed in 20 ms
// pieces into model inputs at least 1,000x faster than real time ("xRealTime"); the whole diarizer with the
// tone model (features, predictions, timeline) at least 100x.
#include "Solvane/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/LSEENDToneModel.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// This sets both the audio length (600 x 16,000 = 9,600,000 samples) and the seconds credited to
// the rate counters.
constexpr double kAudioSeconds = 600.0;
// 9,600,000 samples divide into exactly 30,000 pieces of 320, so the last piece is full.
constexpr std::size_t kPiece = 320; // 20 ms

// Ten minutes of the two tone voices, repeated.
const std::vector<float>& tenMinutes() {
    static const std::vector<float> audio = [] {
        const std::vector<float> voices = ondrel::test::lseendTwoVoices();
        std::vector<float> out;
        while (out.size() < static_cast<std::size_t>(kAudioSeconds * 16000))
            out.insert(out.end(), voices.begin(), voices.end());
        // The repeats overshoot unless the voices' length divides 9,600,000, so the tail is cut
        // back to exactly ten minutes.
        out.resize(static_cast<std::size_t>(kAudioSeconds * 16000));
        return out;
    }();
    return audio;
}

void BM_FeatureProviderTenMinutes(benchmark::State& state) {
    const auto& audio = tenMinutes();
    const solvane::LSEENDMetadata metadata = ondrel::test::lseendToneMetadata();
    std::int64_t chunks = 0;
    for (auto _ : state) {
        // A new provider each iteration starts every run from empty state. Resetting chunks makes
        // the counter report a single run.
        solvane::LSEENDFeatureProvider provider(metadata);
        chunks = 0;
        for (std::size_t at = 0; at < audio.size(); at += kPiece) {
            // min() clamps a final short piece. After each piece, emitNextChunk is drained until
            // it returns false, so every ready chunk is taken before more audio arrives.
            provider.enqueueAudio(std::span(audio).subspan(at, std::min(kPiece, audio.size() - at)), std::nullopt, true);
            while (provider.emitNextChunk())
                ++chunks;
        }
    }
    // kIsRate divides by elapsed time, giving seconds of audio per second of work, which is times
    // real time.
    state.counters["xRealTime"] =
        benchmark::Counter(kAudioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_FeatureProviderTenMinutes)->Unit(benchmark::kMillisecond);

void BM_DiarizerTenMinutes(benchmark::State& state) {
    const foundation::ScopedTemporaryDirectory dir("lseend-bench");
    // The model is loaded once outside the timing and shared by the diarizer built in every
    // iteration.
    const auto model = std::make_shared<solvane::LSEENDModel>(
        ondrel::test::writeLSEENDToneModel(dir.path() / "tone.mlmodelc"));
    const auto& audio = tenMinutes();
    std::int64_t frames = 0;
    for (auto _ : state) {
        solvane::LSEENDDiarizer diarizer(model);
        for (std::size_t at = 0; at < audio.size(); at += kPiece)
            diarizer.process(std::span(audio).subspan(at, std::min(kPiece, audio.size() - at)), std::nullopt);
        // The session is ended before numFramesProcessed is read, so the frame count is taken
        // after the whole ten minutes.
        diarizer.finalizeSession();
        frames = diarizer.numFramesProcessed();
    }
    state.counters["xRealTime"] =
        benchmark::Counter(kAudioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_DiarizerTenMinutes)->Unit(benchmark::kMillisecond);

} // namespace
