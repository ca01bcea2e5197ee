// Speed of the whole-utterance recognizers. Integrate-and-fire over 512 encoder frames of 512 values beside a
// reference loop in the same run that reads every element once (the "ratio" counter should stay within 1.5).
// SenseVoice and Paraformer on 10 s of tone speech with the tone bundles: x real time, and the share of the
// time spent outside the model predictions (input building, copies, decoding), which should stay below 10%.
#include "Solvane/ASR/Paraformer/ParaformerCif.hpp"
#include "Solvane/ASR/Paraformer/ParaformerManager.hpp"
#include "Solvane/ASR/SenseVoice/SenseVoiceManager.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/SenseVoiceToneBundle.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

// Each iteration times integrateAndFire and then a plain weighted sum over the same rows and
// alphas. The ratio compares the two totals, so machine speed cancels out.
void BM_IntegrateAndFireRatio(benchmark::State& state) {
    constexpr std::size_t kFrames = 512, kDim = 512;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f), weight(0.0f, 0.6f);
    // The values are row-major, frame by frame, kDim per frame; the reference loop reads element
    // t·kDim + d.
    solvane::CifFrames rows{kDim, std::vector<float>(kFrames * kDim)};
    std::vector<float> alphas(kFrames);
    for (float& v : rows.values)
        v = value(rng);
    for (float& a : alphas)
        a = weight(rng);
    double cifSeconds = 0, referenceSeconds = 0;
    std::vector<float> sum(kDim);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(solvane::ParaformerCif::integrateAndFire(rows, alphas));
        const auto t1 = Clock::now();
        // Clearing the sum each iteration gives the reference loop the same work every time.
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (std::size_t t = 0; t < kFrames; ++t)
            for (std::size_t d = 0; d < kDim; ++d)
                sum[d] += alphas[t] * rows.values[t * kDim + d];
        // These keep the compiler from dropping or hoisting the reference loop, whose result is
        // otherwise unused.
        benchmark::DoNotOptimize(sum.data());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        cifSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["cif_us"] = cifSeconds / n * 1e6;
    state.counters["reference_us"] = referenceSeconds / n * 1e6;
    // For example, 300 µs of CIF against 250 µs of reference gives 1.2, within the 1.5 limit.
    state.counters["ratio"] = cifSeconds / referenceSeconds;
}
BENCHMARK(BM_IntegrateAndFireRatio)->Unit(benchmark::kMicrosecond);

// Adds up the time spent in a model's predictions.
class TimedModel final : public solvane::UtteranceModel {
  public:
    // seconds is held by reference, so the caller's variable must outlive the wrapper. Several
    // wrappers share it and add into one total.
    TimedModel(std::shared_ptr<const solvane::UtteranceModel> model, double& seconds)
        : model_(std::move(model)), seconds_(seconds) {}
    std::shared_ptr<coreml::MLFeatureProvider>
    prediction(const coreml::MLFeatureProvider& inputs) const override {
        const auto start = Clock::now();
        // Only the inner prediction is timed. The wrapper passes the inputs and outputs through
        // unchanged.
        auto outputs = model_->prediction(inputs);
        seconds_ += std::chrono::duration<double>(Clock::now() - start).count();
        return outputs;
    }

  private:
    std::shared_ptr<const solvane::UtteranceModel> model_;
    double& seconds_;
};

const foundation::ScopedTemporaryDirectory& bundles() {
    static const foundation::ScopedTemporaryDirectory dir("utterance-bench");
    // The lambda runs once, on the first call, writing both bundles into the directory that was
    // created just before. Later calls only return the directory.
    static const bool written = [] {
        ondrel::test::writeSenseVoiceToneBundle(dir.path() / "sensevoice");
        ondrel::test::writeParaformerToneBundle(dir.path() / "paraformer");
        return true;
    }();
    (void)written;
    return dir;
}

// Ten seconds of tone bursts.
std::vector<float> tenSeconds() {
    std::vector<int> tones;
    // 23 bursts cycle through the available tones.
    for (int k = 0; k < 23; ++k)
        tones.push_back(k % ondrel::test::utteranceToneCount);
    auto samples = ondrel::test::utteranceToneSpeech({.tones = tones});
    // Padding or truncating to 160,000 samples gives the fixed length that the xRealTime counter
    // counts as 10 s.
    samples.resize(160000, 0.0f);
    return samples;
}

template <typename Manager> void report(benchmark::State& state, Manager& manager, double& modelSeconds) {
    const std::vector<float> audio = tenSeconds();
    double totalSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(manager.transcribe(std::span<const float>(audio)));
        totalSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    // 10 s per iteration divided by the elapsed time. For example, 5 iterations in 0.5 s gives
    // 100x.
    state.counters["xRealTime"] =
        benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The wrappers add to modelSeconds during the transcriptions in the loop. For example, 0.5 s
    // in total with 0.46 s in predictions gives 0.08, under the 10% wanted.
    state.counters["outsideModelShare"] = (totalSeconds - modelSeconds) / totalSeconds;
}

void BM_SenseVoiceTenSeconds(benchmark::State& state) {
    auto models = solvane::SenseVoiceModels::load(bundles().path() / "sensevoice",
                                                  solvane::SenseVoiceEncoderPrecision::fp16);
    double modelSeconds = 0;
    // Each wrapper forwards to the model it replaces. modelSeconds is declared before the manager
    // in the same scope, so it outlives every prediction.
    models.preprocessor = std::make_shared<TimedModel>(models.preprocessor, modelSeconds);
    models.encoder = std::make_shared<TimedModel>(models.encoder, modelSeconds);
    solvane::SenseVoiceManager manager(models, 0, 15);
    report(state, manager, modelSeconds);
}
BENCHMARK(BM_SenseVoiceTenSeconds)->Unit(benchmark::kMillisecond);

void BM_ParaformerTenSeconds(benchmark::State& state) {
    auto models =
        solvane::ParaformerModels::load(bundles().path() / "paraformer", solvane::ParaformerPrecision::fp16);
    double modelSeconds = 0;
    // All four stages share one accumulator, so modelSeconds is their combined prediction time.
    for (auto* model : {&models.preprocessor, &models.encoder, &models.cifAlphas, &models.decoder})
        *model = std::make_shared<TimedModel>(*model, modelSeconds);
    solvane::ParaformerManager manager(models);
    report(state, manager, modelSeconds);
}
BENCHMARK(BM_ParaformerTenSeconds)->Unit(benchmark::kMillisecond);

} // namespace
