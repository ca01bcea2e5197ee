// Offline diarization speed with the tone offline models. Segmentation of 10 minutes of tone conversation:
// the processor's own work (window refill, pooled inputs, decoding, statistics) should keep the whole call
// within 1.1x of the model predictions it makes, timed inside the same run ("overModel"). PLDA projection of
// 1,024 embeddings beside the 32 batch predictions it needs on prepared inputs: within 1.2x. Embedding
// extraction over the segmentation of the same 10 minutes: within 1.15x of the filter-bank, embedding and
// PLDA predictions it makes ("overModel"); and one batch call of 32 filter-bank windows (Arg 1) beside 32
// single calls (Arg 0). The two "OwnWork" rows run segmentation and extraction over models that replay the
// results they gave first, so they time the stages' own work alone (reading windows, decoding, tables).
#include "Solvane/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Solvane/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Solvane/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Support/OfflineDiarizerToneModels.hpp"
#include "Support/ToneConversation.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

namespace {

using Clock = std::chrono::steady_clock;
// Ten minutes of audio. The same value builds each conversation and scales the xRealTime rate.
constexpr double kAudioSeconds = 600.0;

// One temporary directory for every model file. It is created on first use and kept until exit, so
// the compiled models stay on disk while they are loaded.
const foundation::ScopedTemporaryDirectory& folder() {
    static foundation::ScopedTemporaryDirectory dir;
    return dir;
}

// Each model loader writes and loads its model once, on the first call, and hands every later
// caller the same shared model, so loading is never timed.
std::shared_ptr<coreml::MLModel> segmentationModel() {
    static const auto model = coreml::MLModel::load(
        ondrel::test::writeOfflineToneSegmentationModel(folder().path() / "Segmentation.mlmodelc"));
    return model;
}

std::shared_ptr<coreml::MLModel> fbankModel() {
    static const auto model =
        coreml::MLModel::load(ondrel::test::writeOfflineToneFBankModel(folder().path() / "FBank.mlmodelc"));
    return model;
}

std::shared_ptr<coreml::MLModel> embeddingModel() {
    static const auto model = coreml::MLModel::load(
        ondrel::test::writeOfflineToneEmbeddingModel(folder().path() / "Embedding.mlmodelc"));
    return model;
}

std::shared_ptr<coreml::MLModel> rhoModel() {
    static const auto model = coreml::MLModel::load(
        ondrel::test::writeOfflineTonePldaRhoModel(folder().path() / "PldaRho.mlmodelc"));
    return model;
}

// Declared ahead because BM_EmbeddingOwnWork uses it before its definition below.
const solvane::SegmentationOutput& tenMinuteSegmentation();

// Times every prediction of the model it wraps.
class TimedModel final : public solvane::OfflineModel {
  public:
    explicit TimedModel(std::shared_ptr<coreml::MLModel> model) : model_(std::move(model)) {}
    // Sums the time of every prediction and predictions call over all benchmark iterations, so it
    // can be divided by a total summed over the same iterations. It is mutable because the
    // overrides are const.
    mutable Clock::duration spent{};

    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& input,
               const coreml::MLPredictionOptions& options) const override {
        // The clock brackets only the delegated call, so the caller's own work never enters spent.
        const auto start = Clock::now();
        auto result = model_->prediction(input, options);
        spent += Clock::now() - start;
        return result;
    }
    std::shared_ptr<coreml::MLBatchProvider>
    predictions(const coreml::MLBatchProvider& batch,
                const coreml::MLPredictionOptions& options) const override {
        const auto start = Clock::now();
        auto result = model_->predictions(batch, options);
        spent += Clock::now() - start;
        return result;
    }
    // Forwards the wrapped model's description, so callers see the same inputs and outputs either
    // way.
    const coreml::MLModelDescription& modelDescription() const override { return model_->modelDescription(); }

  private:
    std::shared_ptr<coreml::MLModel> model_;
};

// Answers every prediction with the result the wrapped model gave the first time for inputs of the same
// shapes, so a run costs only the caller's own work.
class ReplayModel final : public solvane::OfflineModel {
  public:
    explicit ReplayModel(std::shared_ptr<coreml::MLModel> model) : model_(std::move(model)) {}

    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& input,
               const coreml::MLPredictionOptions& options) const override {
        // The key joins the shapes of every multi-array input, in featureNames order; for example,
        // one {32, 256} input gives {32, 256}. Values are ignored, so inputs with the same shapes
        // share one answer.
        std::vector<std::int64_t> key;
        for (const auto& name : input.featureNames())
            if (const auto value = input.featureValue(name); value && value->multiArrayValue())
                for (const auto d : value->multiArrayValue()->shape())
                    key.push_back(d);
        // operator[] inserts an empty pointer the first time a key is seen. Only then is the real
        // model called; every later call returns that same result object.
        auto& cached = cache_[key];
        if (!cached) cached = model_->prediction(input, options);
        return cached;
    }
    const coreml::MLModelDescription& modelDescription() const override { return model_->modelDescription(); }

  private:
    std::shared_ptr<coreml::MLModel> model_;
    // Mutable because prediction is const. It holds one entry per distinct combination of input
    // shapes.
    mutable std::map<std::vector<std::int64_t>, std::shared_ptr<coreml::MLFeatureProvider>> cache_;
};

// With replayed predictions, each call after the first of its shape costs only a map lookup, so
// the time is the processor's own work.
void BM_SegmentationOwnWork(benchmark::State& state) {
    const solvane::ArrayAudioSampleSource source(
        ondrel::test::makeToneConversation(kAudioSeconds, 5).samples);
    const ReplayModel model(segmentationModel());
    const solvane::OfflineSegmentationProcessor processor;
    const solvane::OfflineDiarizerConfig config;
    for (auto _ : state)
        benchmark::DoNotOptimize(processor.process(source, model, config));
}
BENCHMARK(BM_SegmentationOwnWork)->Unit(benchmark::kMillisecond);

void BM_EmbeddingOwnWork(benchmark::State& state) {
    const solvane::ArrayAudioSampleSource source(
        ondrel::test::makeToneConversation(kAudioSeconds, 5).samples);
    // A fixed segmentation computed once outside the timing, so only extraction runs in the loop.
    const auto& segmentation = tenMinuteSegmentation();
    const auto extractor = solvane::OfflineEmbeddingExtractor::make(
        std::make_shared<ReplayModel>(fbankModel()), std::make_shared<ReplayModel>(embeddingModel()),
        solvane::PLDATransform(std::make_shared<ReplayModel>(rhoModel()), {}), {});
    for (auto _ : state)
        benchmark::DoNotOptimize(extractor.extractEmbeddings(source, segmentation));
}
BENCHMARK(BM_EmbeddingOwnWork)->Unit(benchmark::kMillisecond);

void BM_SegmentationProcess(benchmark::State& state) {
    const solvane::ArrayAudioSampleSource source(
        ondrel::test::makeToneConversation(kAudioSeconds, 5).samples);
    const TimedModel model(segmentationModel());
    const solvane::OfflineSegmentationProcessor processor;
    const solvane::OfflineDiarizerConfig config;
    // Sums only the process calls. The division below by model.spent, gathered over the same
    // iterations, gives overModel; for example, a total of 1.05 s over 1.00 s spent in predictions
    // gives 1.05.
    Clock::duration total{};
    for (auto _ : state) {
        // The call alone: freeing its result afterwards is the caller's.
        const auto start = Clock::now();
        auto output = processor.process(source, model, config);
        total += Clock::now() - start;
        benchmark::DoNotOptimize(output);
    }
    state.counters["overModel"] =
        std::chrono::duration<double>(total).count() / std::chrono::duration<double>(model.spent).count();
    // kIsRate divides by the run's elapsed seconds, giving audio seconds processed per second; for
    // example, 3 iterations of 600 s in 2 s gives 900.
    state.counters["xRealTime"] = benchmark::Counter(kAudioSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SegmentationProcess)->Unit(benchmark::kMillisecond);

// Deterministic rows with values ((31i + 7j) mod 97) / 97 - 0.5, all in [-0.5, 0.5); for example,
// i = 0, j = 1 gives 7/97 - 0.5 ≈ -0.428.
std::vector<std::vector<float>> embeddings(std::size_t count) {
    std::vector<std::vector<float>> rows(count, std::vector<float>(256));
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < 256; ++j)
            rows[i][j] = static_cast<float>((i * 31 + j * 7) % 97) / 97.0f - 0.5f;
    return rows;
}

void BM_PldaTransform(benchmark::State& state) {
    const solvane::PLDATransform plda(std::make_shared<solvane::CoreMLOfflineModel>(rhoModel()), {});
    const auto input = embeddings(1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(plda.transform(input));
}
BENCHMARK(BM_PldaTransform)->Unit(benchmark::kMicrosecond);

void BM_PldaRawPredictions(benchmark::State& state) {
    const auto model = rhoModel();
    std::vector<float> values;
    for (const auto& row : embeddings(32))
        values.insert(values.end(), row.begin(), row.end());
    // One 32 x 256 input is built once. The loop repeats it 1024 / 32 = 32 times, so its cost is
    // the batch predictions alone.
    const coreml::MLDictionaryFeatureProvider input(
        {{"embeddings", coreml::MLFeatureValue::withMultiArray(
                            coreml::makeArray({32, 256}, coreml::MLMultiArrayDataType::float32, values))}});
    for (auto _ : state)
        for (int batch = 0; batch < 1024 / 32; ++batch)
            benchmark::DoNotOptimize(model->prediction(input));
}
BENCHMARK(BM_PldaRawPredictions)->Unit(benchmark::kMicrosecond);

// Computed once, on first use, with the plain untimed model, so the extraction benchmarks share
// one segmentation and never time it.
const solvane::SegmentationOutput& tenMinuteSegmentation() {
    static const solvane::SegmentationOutput output = [] {
        const solvane::ArrayAudioSampleSource source(
            ondrel::test::makeToneConversation(kAudioSeconds, 5).samples);
        const solvane::CoreMLOfflineModel model(segmentationModel());
        return solvane::OfflineSegmentationProcessor().process(source, model,
                                                               solvane::OfflineDiarizerConfig{});
    }();
    return output;
}

void BM_EmbeddingExtraction(benchmark::State& state) {
    const solvane::ArrayAudioSampleSource source(
        ondrel::test::makeToneConversation(kAudioSeconds, 5).samples);
    const auto& segmentation = tenMinuteSegmentation();
    // A separate timed wrapper per model lets the three spent totals be summed for overModel.
    const auto fbank = std::make_shared<TimedModel>(fbankModel());
    const auto embedding = std::make_shared<TimedModel>(embeddingModel());
    const auto rho = std::make_shared<TimedModel>(rhoModel());
    const auto extractor =
        solvane::OfflineEmbeddingExtractor::make(fbank, embedding, solvane::PLDATransform(rho, {}), {});
    Clock::duration total{};
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(extractor.extractEmbeddings(source, segmentation));
        total += Clock::now() - start;
    }
    state.counters["overModel"] =
        std::chrono::duration<double>(total).count() /
        std::chrono::duration<double>(fbank->spent + embedding->spent + rho->spent).count();
}
BENCHMARK(BM_EmbeddingExtraction)->Unit(benchmark::kMillisecond);

// 32 filter-bank windows: one batch call (Arg 1) or 32 single calls (Arg 0).
void BM_FbankBatchOrSingles(benchmark::State& state) {
    // Plain Core ML wrappers, so both branches make real predictions.
    const auto extractor = solvane::OfflineEmbeddingExtractor::make(
        std::make_shared<solvane::CoreMLOfflineModel>(fbankModel()),
        std::make_shared<solvane::CoreMLOfflineModel>(embeddingModel()),
        solvane::PLDATransform(std::make_shared<solvane::CoreMLOfflineModel>(rhoModel()), {}), {});
    const auto samples = ondrel::test::makeToneConversation(20.0, 5).samples;
    std::vector<std::shared_ptr<coreml::MLMultiArray>> inputs;
    // Window i starts 4,000 samples after window i-1 and is 160,000 samples long, so the last one
    // ends at sample 284,000 of the conversation.
    for (int i = 0; i < 32; ++i)
        inputs.push_back(extractor.prepareFbankInput(samples.data() + i * 4000, 160000));
    for (auto _ : state) {
        // Arg 1 makes one batch call over all 32 windows; Arg 0 makes 32 single calls.
        if (state.range(0) == 1) {
            benchmark::DoNotOptimize(extractor.runFbankBatch(inputs));
        } else {
            for (const auto& input : inputs)
                benchmark::DoNotOptimize(extractor.runFbankModel(input));
        }
    }
}
BENCHMARK(BM_FbankBatchOrSingles)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
