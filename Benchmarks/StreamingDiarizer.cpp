// Streaming diarization speed. performCompleteDiarization over 10 minutes of the tone conversation with
// the tone diarizer models, beside the time its model predictions took in the same run (the embedding
// calls timed as they happen, the segmentation predictions replayed on the same chunk inputs): the
// pipeline's own work (buffers, masks, decoding, speaker matching, segments) should keep the whole call
// within 1.1x of the predictions. Reports x real time and that ratio.
#include "Solvane/Diarizer/Core/DiarizerManager.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/ZeroCopyFeatureProvider.hpp"
#include "Support/DiarizerToneModels.hpp"
#include "Support/ToneConversation.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kAudioSeconds = 600.0;

solvane::DiarizerModels toneModels() {
    static foundation::ScopedTemporaryDirectory dir;
    static const solvane::DiarizerModels models{
        coreml::MLModel::load(
            ondrel::test::writeDiarizerToneSegmentationAt(dir.path() / "segmentation.mlmodelc")),
        coreml::MLModel::load(ondrel::test::writeDiarizerToneEmbeddingAt(dir.path() / "embedding.mlmodelc")),
        0.0};
    return models;
}

// Adds up the time of every embedding prediction.
class TimedExtractor : public solvane::EmbeddingExtractor {
  public:
    using EmbeddingExtractor::EmbeddingExtractor;
    mutable double seconds = 0.0;

  protected:
    std::shared_ptr<coreml::MLFeatureProvider>
    predict(const coreml::MLFeatureProvider& input) const override {
        const auto start = Clock::now();
        auto output = EmbeddingExtractor::predict(input);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        return output;
    }
};

double segmentationPredictions(const coreml::MLModel& model, const std::vector<float>& samples) {
    double seconds = 0.0;
    for (std::size_t start = 0; start < samples.size(); start += 160000) {
        std::vector<float> chunk(160000, 0.0f);
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(start),
                  samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), start + 160000)),
                  chunk.begin());
        const solvane::ZeroCopyDiarizerFeatureProvider input(
            {{"audio", coreml::MLFeatureValue(coreml::makeArray(
                           {1, 1, 160000}, coreml::MLMultiArrayDataType::float32, chunk))}});
        const auto begin = Clock::now();
        benchmark::DoNotOptimize(model.prediction(input));
        seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    }
    return seconds;
}

void BM_PerformCompleteDiarization(benchmark::State& state) {
    const std::vector<float> samples = ondrel::test::makeToneConversation(kAudioSeconds, 1).samples;
    const solvane::DiarizerModels models = toneModels();
    double callSeconds = 0.0, predictionSeconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        solvane::DiarizerManager manager;
        manager.initialize(models);
        auto extractor = std::make_shared<TimedExtractor>(models.embeddingModel);
        manager.embeddingExtractor = extractor;
        state.ResumeTiming();

        const auto start = Clock::now();
        benchmark::DoNotOptimize(manager.performCompleteDiarization(samples));
        callSeconds += std::chrono::duration<double>(Clock::now() - start).count();

        state.PauseTiming();
        predictionSeconds += extractor->seconds + segmentationPredictions(*models.segmentationModel, samples);
        state.ResumeTiming();
    }
    state.counters["xRealTime"] = benchmark::Counter(kAudioSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["callOverPredictions"] = callSeconds / predictionSeconds;
}
BENCHMARK(BM_PerformCompleteDiarization)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
