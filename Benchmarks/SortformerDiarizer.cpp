// Sortformer diarizers over 10 minutes of two tone voices with the tone models. The streaming diarizer fed in
// 20 ms pieces and finalized, and the offline diarizer over the whole recording, should each run at least
// 100x faster than real time on one thread ("xRealTime"). The streaming run also reports the shares of its
// time: the mel front end (the same audio through the same front end on its own), the model steps (timed
// around each), the timeline (the same chunk results added to a fresh timeline) and the state update with
// the buffer handling (the rest).
#include "Solvane/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Solvane/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/SortformerToneModel.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kAudioSeconds = 600.0;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Ten minutes of turns: each voice speaks 4 s, then 1 s of silence.
std::vector<float> tenMinutes() {
    std::vector<ondrel::test::SortformerTonePart> parts;
    for (int turn = 0; turn < static_cast<int>(kAudioSeconds / 5.0); ++turn) {
        parts.push_back({turn % 2, 4.0});
        parts.push_back({-1, 1.0});
    }
    return ondrel::test::sortformerToneAudio(parts);
}

class TimedDiarizer : public solvane::SortformerDiarizer {
  public:
    using SortformerDiarizer::SortformerDiarizer;
    Clock::duration model{};

  protected:
    solvane::SortformerModels::MainModelOutput
    runModel(const solvane::SortformerModels& models, std::span<const float> chunk, std::int64_t chunkLength,
             const solvane::SortformerStreamingState& state) override {
        const auto start = Clock::now();
        auto out = SortformerDiarizer::runModel(models, chunk, chunkLength, state);
        model += Clock::now() - start;
        return out;
    }
};

void BM_StreamingTenMinutesIn20msPieces(benchmark::State& state) {
    const coreml::ThreadCountScope oneThread(1);
    const foundation::ScopedTemporaryDirectory dir("sortformer-diarizer-bench");
    const auto config = solvane::SortformerConfig::default_;
    const auto models = solvane::SortformerModels::load(
        config, ondrel::test::writeSortformerToneModel(dir.path() / "tone.mlmodelc"),
        coreml::MLComputeUnits::cpuOnly);
    const auto audio = tenMinutes();
    Clock::duration total{}, model{}, mel{}, timeline{};
    for (auto _ : state) {
        TimedDiarizer diarizer(config);
        diarizer.initialize(models);
        std::vector<solvane::DiarizerChunkResult> results;
        const auto start = Clock::now();
        for (std::size_t at = 0; at < audio.size(); at += 320) {
            auto update = diarizer.process(
                std::span(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)), std::nullopt);
            if (update) results.push_back(std::move(update->chunkResult));
        }
        diarizer.finalizeSession();
        total += Clock::now() - start;
        model += diarizer.model;

        state.PauseTiming();
        solvane::AudioMelSpectrogram front(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f,
                                           solvane::AudioMelSpectrogram::LogFloorMode::additive, false);
        auto t = Clock::now();
        benchmark::DoNotOptimize(front.computeFlatTransposed(audio, 0.0f));
        mel += Clock::now() - t;
        solvane::DiarizerTimeline replay(solvane::DiarizerTimelineConfig::sortformerDefault());
        t = Clock::now();
        for (const auto& result : results)
            benchmark::DoNotOptimize(replay.addChunk(result));
        timeline += Clock::now() - t;
        state.ResumeTiming();
    }
    const double all = seconds(total);
    state.counters["xRealTime"] = kAudioSeconds * static_cast<double>(state.iterations()) / all;
    state.counters["melShare"] = seconds(mel) / all;
    state.counters["modelShare"] = seconds(model) / all;
    state.counters["timelineShare"] = seconds(timeline) / all;
    state.counters["stateUpdateAndRestShare"] =
        1.0 - (seconds(mel) + seconds(model) + seconds(timeline)) / all;
}
BENCHMARK(BM_StreamingTenMinutesIn20msPieces)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_OfflineTenMinutes(benchmark::State& state) {
    const coreml::ThreadCountScope oneThread(1);
    const foundation::ScopedTemporaryDirectory dir("sortformer-offline-bench");
    const auto config = solvane::OfflineSortformerConfig::offlineV2_1;
    const auto models = solvane::OfflineSortformerModels::load(
        config, ondrel::test::writeSortformerOfflineToneModel(dir.path() / "offline.mlmodelc"),
        coreml::MLComputeUnits::cpuOnly);
    solvane::OfflineSortformerDiarizer diarizer(config);
    diarizer.initialize(models);
    const auto audio = tenMinutes();
    Clock::duration total{};
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(diarizer.processComplete(audio));
        total += Clock::now() - start;
    }
    state.counters["xRealTime"] = kAudioSeconds * static_cast<double>(state.iterations()) / seconds(total);
}
BENCHMARK(BM_OfflineTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
