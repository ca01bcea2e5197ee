// CTC log-probabilities of 60 s of tone speech through the piece-tone model pair (five overlapping 15 s
// chunks), in times real time, with the share of the time spent outside the two model predictions (array
// preparation, log-softmax, trim and the chunk join), which should stay below 25%. The predictions are timed
// on their own by running the same five chunk inputs through the models directly.
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Support/CtcToneBundle.hpp"

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

void BM_CtcLogProbs60s(benchmark::State& state) {
    const foundation::ScopedTemporaryDirectory dir("bench-ctc");
    ondrel::test::writeCtcPieceToneBundle(dir.path());
    const auto models = solvane::CtcModels::loadDirect(dir.path(), solvane::CtcModelVariant::ctc110m);
    const solvane::CtcKeywordSpotter spotter(models, ondrel::test::kCtcPieceBlank);
    std::vector<std::int64_t> pieces;
    for (int i = 0; i < 90; ++i)
        pieces.push_back(i % 4);
    auto samples = ondrel::test::ctcPieceToneSpeech(pieces, 60.0).samples;
    samples.resize(960000, 0.0f);

    // The same chunk inputs as the spotter makes, for timing the predictions alone.
    std::vector<coreml::MLDictionaryFeatureProvider> melInputs;
    for (std::int64_t start = 0;; start += 208000) {
        const std::int64_t used = std::min<std::int64_t>(240000, 960000 - start);
        auto audio = coreml::MLMultiArray::make({1, 240000}, coreml::MLMultiArrayDataType::float32);
        std::vector<float> chunk(240000, 0.0f);
        std::copy_n(samples.begin() + start, used, chunk.begin());
        coreml::writeFloats(*audio, chunk);
        auto length = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
        length->setValue(0, double(used));
        melInputs.emplace_back(
            std::map<std::string, coreml::MLFeatureValue>{{"audio", audio}, {"audio_length", length}});
        if (start + 240000 >= 960000) break;
    }
    const coreml::MLPredictionOptions options;

    double whole = 0.0, predictions = 0.0;
    for (auto _ : state) {
        const auto begin = Clock::now();
        benchmark::DoNotOptimize(spotter.computeLogProbsChunked(samples));
        const auto middle = Clock::now();
        for (const auto& input : melInputs) {
            const auto mel = models.melSpectrogram->prediction(input, options);
            auto one = coreml::MLMultiArray::make({1, 1, 1, 1}, coreml::MLMultiArrayDataType::float16);
            one->setValue(0, 1.0);
            const coreml::MLDictionaryFeatureProvider encoderInput(
                std::map<std::string, coreml::MLFeatureValue>{
                    {"melspectrogram_features", coreml::multiArrayFeature(*mel, "melspectrogram_features")},
                    {"mel_length", coreml::multiArrayFeature(*mel, "mel_length")},
                    {"input_1", one}});
            benchmark::DoNotOptimize(models.encoder->prediction(encoderInput, options));
        }
        const auto end = Clock::now();
        whole += std::chrono::duration<double>(middle - begin).count();
        predictions += std::chrono::duration<double>(end - middle).count();
    }
    const double perRun = whole / double(state.iterations());
    state.counters["xRealTime"] = 60.0 / perRun;
    state.counters["outsideShare%"] = 100.0 * std::max(0.0, whole - predictions) / whole;
}
BENCHMARK(BM_CtcLogProbs60s)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
