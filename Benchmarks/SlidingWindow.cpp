// Tone speech through the sliding-window recognizer on the TDT v3 tone bundle (the mary-gold table), fed in
// 20 ms buffers as fast as the caller can, without and with "Marigold" boosted over the CTC piece-tone
// models. Goals: at least 100x real time without boosting with each prediction on one thread
// (ONDREL_THREADS=1, read by the runtime at start-up); 120 s takes at most 2.2x the time of 60 s. Counters:
// "rtfx" (times real time) and the split of the wall time, in seconds per run: "intake" (the caller's
// streamAudio calls), "recognizer" (the TDT passes), "manager" (the rest: conversion, windows, text,
// confirmation and, with boosting, spotting and rescoring).
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Support/CtcToneBundle.hpp"
#include "Support/ScriptedWindowRecognizer.hpp"
#include "Support/TdtToneBundle.hpp"

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using solvane::AsrModelVersion;
using Clock = std::chrono::steady_clock;

// Tones 4 to 6 with a "▁mari" "gold" or "▁mary" "▁gold" pair every few bursts, in no periodic order.
std::vector<int> tones(std::size_t count) {
    std::vector<int> result;
    std::uint32_t state = 11;
    while (result.size() < count) {
        state = state * 1103515245u + 12345u;
        const auto pick = (state >> 16) % 9;
        if (pick < 2 && result.size() + 2 <= count && (result.empty() || result.back() > 3)) {
            result.push_back(pick == 0 ? 0 : 2);
            result.push_back(pick == 0 ? 1 : 3);
            continue;
        }
        const int tone = 4 + static_cast<int>(pick % 3);
        if (result.empty() || result.back() != tone) result.push_back(tone);
    }
    return result;
}

struct Setup {
    foundation::ScopedTemporaryDirectory dir{"sliding-window-bench"};
    foundation::environment::ScopedOverride dataHome{"XDG_DATA_HOME", dir.path().string()};
    solvane::AsrModels models;
    solvane::CtcModels ctc;
    solvane::CustomVocabularyContext vocabulary;

    Setup() {
        const auto tdt = dir.path() / "tdt" / solvane::folderName(solvane::repo(AsrModelVersion::v3));
        ondrel::test::writeTdtToneBundle(tdt, {.tonePieces = ondrel::test::tdtMaryGoldPieces()});
        models = solvane::AsrModels::load(tdt, nullptr, AsrModelVersion::v3);
        const auto ctcFolder = solvane::CtcModels::defaultCacheDirectory(solvane::CtcModelVariant::ctc110m);
        ondrel::test::writeCtcPieceToneBundle(ctcFolder);
        ctc = solvane::CtcModels::loadDirect(ctcFolder, solvane::CtcModelVariant::ctc110m);
        vocabulary = {
            {solvane::CustomVocabularyTerm("Marigold", std::nullopt, std::nullopt, std::nullopt,
                                           solvane::CtcTokenizer::load(ctcFolder)->encode("Marigold"))}};
    }
    // Bursts every 0.64 s, with 4 frames of silence at each end.
    static std::vector<float> speech(double seconds) {
        const auto bursts = static_cast<std::size_t>((seconds * 12.5 - 5.0) / 8.0);
        return ondrel::test::synthesizeToneSpeechWav({.tones = tones(bursts), .seconds = seconds}).samples;
    }
};

const Setup& setup() {
    static const Setup s;
    return s;
}

// The real recognizer, with its passes timed.
class TimedRecognizer final : public solvane::AsrManagerWindowRecognizer {
  public:
    TimedRecognizer(const solvane::ASRConfig& config, double& seconds)
        : AsrManagerWindowRecognizer(solvane::AsrManager::make(config)), seconds_(seconds) {}
    solvane::WindowInferenceResult executeMLInferenceWithTimings(const std::vector<float>& padded,
                                                                 solvane::TdtDecoderState& state,
                                                                 const solvane::WindowDecodeOptions& options,
                                                                 std::stop_token stop) override {
        const auto start = Clock::now();
        auto result = AsrManagerWindowRecognizer::executeMLInferenceWithTimings(padded, state, options, stop);
        seconds_ += std::chrono::duration<double>(Clock::now() - start).count();
        return result;
    }

  private:
    double& seconds_;
};

void BM_SlidingWindow(benchmark::State& state) {
    const Setup& s = setup();
    const double seconds = static_cast<double>(state.range(0));
    const bool boosted = state.range(1) != 0;
    const std::vector<float> samples = Setup::speech(seconds);
    double intake = 0, recognizer = 0, wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        double passes = 0;
        const auto manager =
            solvane::SlidingWindowAsrManager::make({}, [&passes](const solvane::ASRConfig& c) {
                return std::make_unique<TimedRecognizer>(c, passes);
            });
        if (boosted) manager->configureVocabularyBoosting(s.vocabulary, s.ctc);
        manager->loadModels(s.models);
        manager->startStreaming(solvane::AudioSource::microphone);
        state.ResumeTiming();

        const auto start = Clock::now();
        ondrel::test::streamSamples(*manager, samples);
        const auto fed = Clock::now();
        benchmark::DoNotOptimize(manager->finish());
        const auto end = Clock::now();
        intake += std::chrono::duration<double>(fed - start).count();
        wall += std::chrono::duration<double>(end - start).count();
        recognizer += passes;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["rtfx"] = seconds * runs / wall;
    state.counters["intake"] = intake / runs;
    state.counters["recognizer"] = recognizer / runs;
    state.counters["manager"] = (wall - intake - recognizer) / runs;
}
BENCHMARK(BM_SlidingWindow)
    ->ArgNames({"seconds", "boosted"})
    ->Args({60, 0})
    ->Args({120, 0})
    ->Args({60, 1})
    ->Args({120, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace
