// Voice activity detection speed. VadManager::process over 10 minutes of audio with the tone voice model
// beside the same number of direct predictions on prepared inputs: the manager's own work (fitting, pooled
// buffers, output lookup) should keep it within 1.15x of the direct calls; both report x real time. And the
// offline segmentation over 1 h and 2 h of chunk probabilities: doubling the input should cost at most 2.2x
// the time.
#include "Solvane/VAD/VadManager.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/VadToneModel.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

// 600 s, which is 9,600,000 samples at the 16,000 per second used below.
constexpr double kAudioSeconds = 600.0;

// The statics write and load the model once. Every benchmark here gets the same shared model.
std::shared_ptr<coreml::MLModel> toneModel() {
    static foundation::ScopedTemporaryDirectory dir;
    static const auto model =
        coreml::MLModel::load(ondrel::test::writeVadToneModelAt(dir.path() / "vad.mlmodelc"));
    return model;
}

std::vector<float> tenMinutes() {
    const auto speech = ondrel::test::synthesizeVadToneSpeech({1.0, 2.0, 1.5, 3.0});
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(kAudioSeconds * 16000));
    // The clip is appended whole until it reaches at least 9,600,000 samples. The last copy can
    // overshoot, and the resize trims it back to exactly ten minutes.
    while (samples.size() < static_cast<std::size_t>(kAudioSeconds * 16000)) {
        samples.insert(samples.end(), speech.samples.begin(), speech.samples.end());
    }
    samples.resize(static_cast<std::size_t>(kAudioSeconds * 16000));
    return samples;
}

void BM_ManagerProcess(benchmark::State& state) {
    solvane::VadManager vad({}, toneModel());
    const std::vector<float> samples = tenMinutes();
    for (auto _ : state)
        benchmark::DoNotOptimize(vad.process(samples));
    state.counters["xRealTime"] = benchmark::Counter(kAudioSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ManagerProcess)->Unit(benchmark::kMillisecond);

void BM_DirectPredictions(benchmark::State& state) {
    const auto model = toneModel();
    using coreml::MLMultiArrayDataType;
    // One fixed 4160-sample input with zero hidden and cell states is reused for every prediction,
    // so no input building is timed.
    const std::vector<float> audio(4160, 0.05f), zeros(128, 0.0f);
    const coreml::MLDictionaryFeatureProvider input({
        {"audio_input", coreml::MLFeatureValue::withMultiArray(
                            coreml::makeArray({1, 4160}, MLMultiArrayDataType::float32, audio))},
        {"hidden_state", coreml::MLFeatureValue::withMultiArray(
                             coreml::makeArray({1, 128}, MLMultiArrayDataType::float32, zeros))},
        {"cell_state", coreml::MLFeatureValue::withMultiArray(
                           coreml::makeArray({1, 128}, MLMultiArrayDataType::float32, zeros))},
    });
    // ceil(9,600,000 / 4096) = ceil(2343.75) = 2344 predictions per iteration, one for each
    // 4096-sample chunk of the ten minutes, the last one partial.
    const auto chunks = static_cast<std::int64_t>(std::ceil(kAudioSeconds * 16000 / 4096));
    for (auto _ : state) {
        for (std::int64_t i = 0; i < chunks; ++i)
            benchmark::DoNotOptimize(model->prediction(input));
    }
    state.counters["xRealTime"] = benchmark::Counter(kAudioSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectPredictions)->Unit(benchmark::kMillisecond);

void BM_DetectSpeechSampleRanges(benchmark::State& state) {
    const std::int64_t seconds = state.range(0);
    // For 3600 s: 57,600,000 / 4096 = 14,062 chunks after integer division. For 7200 s: 28,125
    // chunks.
    const auto chunks = static_cast<std::size_t>(seconds * 16000 / 4096);
    std::mt19937 random(38);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> probabilities(chunks);
    float level = 0.0f;
    // Each chunk has a 10% chance of jumping to a new random level and otherwise keeps the last
    // one. This gives held runs that cross the threshold now and then, instead of noise.
    for (float& p : probabilities) {
        if (unit(random) < 0.1f) level = unit(random);
        p = level;
    }
    const auto& config = solvane::VadSegmentationConfig::defaultConfig();
    for (auto _ : state) {
        benchmark::DoNotOptimize(solvane::VadManager::detectSpeechSampleRanges(
            probabilities, static_cast<std::int64_t>(chunks) * 4096, 0.85f, config));
    }
}
BENCHMARK(BM_DetectSpeechSampleRanges)->Arg(3600)->Arg(7200)->Unit(benchmark::kMicrosecond);

} // namespace
