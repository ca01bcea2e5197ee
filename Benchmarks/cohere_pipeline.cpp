// The Cohere recognizer's own work: the log-mel front end over one 35 s window on one thread ("x_realtime":
// seconds of audio per second of wall time), and one decoding step without the model (inputs, masks, penalty,
// n-gram ban, arg-max over 16,384 scores) beside a bare copy and arg-max pass over as many floats. Each
// benchmark prints its figure: the front end should run at least 500x real time and a step within 3x of
// the bare pass.
#include "Solvane/ASR/Cohere/CoherePipeline.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using solvane::CoherePipeline;

void BM_CohereMel35s(benchmark::State& state) {
    const solvane::CohereMelSpectrogram mel({.sampleRate = 16000,
                                             .winLength = 400,
                                             .hopLength = 160,
                                             .nMels = 128,
                                             .fMin = 0.0f,
                                             .fMax = 8000.0f,
                                             .preemph = 0.97f,
                                             .magPower = 2.0f,
                                             .logZeroGuard = 0x1p-24f,
                                             .cmvnEpsilon = 1e-5f});
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> audio(560000);
    for (float& v : audio)
        v = noise(random);
    for (auto _ : state)
        benchmark::DoNotOptimize(mel.compute(audio));
    state.counters["x_realtime"] = benchmark::Counter(35.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CohereMel35s)->Unit(benchmark::kMillisecond);

// A decoder that costs nothing: the same answer every step, fp16 scores whose maximum moves on each call.
class FreeDecoder final : public solvane::CohereModel {
  public:
    FreeDecoder() {
        std::map<std::string, coreml::MLFeatureValue> out;
        std::vector<float> scores(16384);
        for (std::size_t i = 0; i < scores.size(); ++i)
            scores[i] = static_cast<float>(i % 97) * 0.01f;
        out["logits"] = coreml::makeArray({1, 1, 16384}, MLMultiArrayDataType::float16, scores);
        for (int layer = 0; layer < 8; ++layer) {
            for (const char* kv : {"k", "v"}) {
                out[std::string(kv) + "_cache_" + std::to_string(layer) + "_out"] =
                    MLMultiArray::make({1, 8, 108, 128}, MLMultiArrayDataType::float16);
            }
        }
        outputs_ = std::make_shared<coreml::MLDictionaryFeatureProvider>(out);
    }
    const coreml::MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<coreml::MLFeatureProvider> prediction(const coreml::MLFeatureProvider&) const override {
        return outputs_;
    }

  private:
    coreml::MLModelDescription description_;
    std::shared_ptr<coreml::MLFeatureProvider> outputs_;
};

double stepMicroseconds = 0.0, barePassMicroseconds = 0.0;

// The two figures of the last runs, side by side, once the benchmarks are done.
struct StepRatioReport {
    ~StepRatioReport() {
        if (stepMicroseconds > 0.0 && barePassMicroseconds > 0.0) {
            std::printf("decoding step %.2f us, bare copy and arg-max %.2f us: %.2fx\n", stepMicroseconds,
                        barePassMicroseconds, stepMicroseconds / barePassMicroseconds);
        }
    }
} stepRatioReport;

double microsecondsEach(std::chrono::steady_clock::time_point start, double count) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
           count;
}

// A whole run of 108 steps (99 generated) with the penalty and a 3-gram ban; time per step.
void BM_CohereDecodingStep(benchmark::State& state) {
    const FreeDecoder decoder;
    const auto hidden = MLMultiArray::make({1, 438, 1280}, MLMultiArrayDataType::float32);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CoherePipeline::decodeCacheExternal(
            hidden, 300, solvane::CohereAsrConfig::Language::english, 98, 1.1f, 3, decoder, true));
    }
    stepMicroseconds = microsecondsEach(start, static_cast<double>(state.iterations()) * 108.0);
    state.counters["step_us"] = stepMicroseconds;
}
BENCHMARK(BM_CohereDecodingStep)->Unit(benchmark::kMicrosecond);

void BM_CopyAndArgMax16384(benchmark::State& state) {
    std::vector<float> source(16384), copy(16384);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<float>(i % 97) * 0.01f;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), copy.begin());
        benchmark::DoNotOptimize(CoherePipeline::argMax(copy));
        benchmark::ClobberMemory();
    }
    barePassMicroseconds = microsecondsEach(start, static_cast<double>(state.iterations()));
    state.counters["pass_us"] = barePassMicroseconds;
}
BENCHMARK(BM_CopyAndArgMax16384)->Unit(benchmark::kMicrosecond);

} // namespace
