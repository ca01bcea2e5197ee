// Kokoro chain speed. The conversions between stages on 1,000,000 values (fp32 -> fp16 and fp16 -> fp32, the
// contiguous path) beside byte copies of the same values into a fresh array of the same type: each conversion
// should stay within 2x of copying the fp32 values (about 0.6x and 0.9x on an AVX machine with F16C). And a 10-second sentence on the tone voice on one thread: at least 50x real
// time, with the share of each stage and of the chain's own work (array building, conversions, copies)
// printed once after the runs.
#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezArrays.hpp"
#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezSynthesizer.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Support/ZezedoVezToneVoice.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>

namespace {

using namespace solvane;
namespace A = ZezedoVezArrays;

constexpr std::int64_t kValues = 1'000'000;

std::shared_ptr<coreml::MLMultiArray> source(coreml::MLMultiArrayDataType type) {
    std::vector<float> values(kValues);
    for (std::int64_t i = 0; i < kValues; ++i)
        values[static_cast<std::size_t>(i)] = 0.001f * static_cast<float>(i % 4096);
    return type == coreml::MLMultiArrayDataType::float16 ? A::float16Array({1, kValues}, values)
                                                         : A::float32Array({1, kValues}, values);
}

void BM_Fp32ToFp16(benchmark::State& state) {
    const auto from = source(coreml::MLMultiArrayDataType::float32);
    for (auto _ : state)
        benchmark::DoNotOptimize(A::float16Array({1, kValues}, *from));
}
BENCHMARK(BM_Fp32ToFp16)->Unit(benchmark::kMicrosecond);

void BM_Fp16ToFp32(benchmark::State& state) {
    const auto from = source(coreml::MLMultiArrayDataType::float16);
    for (auto _ : state)
        benchmark::DoNotOptimize(A::float32Array({1, kValues}, *from));
}
BENCHMARK(BM_Fp16ToFp32)->Unit(benchmark::kMicrosecond);

// The same-type paths are byte copies into a fresh array: the yardstick of the two conversions above.
void BM_CopyFp32(benchmark::State& state) {
    const auto from = source(coreml::MLMultiArrayDataType::float32);
    for (auto _ : state)
        benchmark::DoNotOptimize(A::float32Array({1, kValues}, *from));
}
BENCHMARK(BM_CopyFp32)->Unit(benchmark::kMicrosecond);

void BM_CopyFp16(benchmark::State& state) {
    const auto from = source(coreml::MLMultiArrayDataType::float16);
    for (auto _ : state)
        benchmark::DoNotOptimize(A::float16Array({1, kValues}, *from));
}
BENCHMARK(BM_CopyFp16)->Unit(benchmark::kMicrosecond);

// The tone voice's stage models, each on one thread.
class OneThreadStages : public ZezedoVezStageModels {
  public:
    OneThreadStages() {
        ondrel::test::writeKokoroToneStages(dir_.path());
        coreml::MLModelConfiguration configuration;
        configuration.threadCount = 1;
        for (const ZezedoVezStage stage : allZezedoVezStages) {
            models_[stage] =
                coreml::MLModel::load(dir_.path() / std::string(bundleName(stage)), configuration);
        }
    }
    std::shared_ptr<coreml::MLModel> model(ZezedoVezStage stage) const override { return models_.at(stage); }

  private:
    foundation::ScopedTemporaryDirectory dir_{"kokoro-bench"};
    std::map<ZezedoVezStage, std::shared_ptr<coreml::MLModel>> models_;
};

// Letters until the durations fill ten seconds.
std::vector<std::int32_t> tenSecondSentence() {
    std::vector<std::int32_t> ids{0};
    int frames = 1;
    const int target = 10 * 24000 / ondrel::test::kokoroToneHop;
    for (int i = 0; frames < target; ++i) {
        const auto& p = ondrel::test::kokoroToneAlphabet()[static_cast<std::size_t>(17 + i % 26)];
        ids.push_back(p.id);
        frames += static_cast<int>(p.duration);
    }
    ids.push_back(0);
    return ids;
}

void BM_TenSecondSentence(benchmark::State& state) {
    static const OneThreadStages stages;
    const std::vector<std::int32_t> ids = tenSecondSentence();
    const std::vector<float> style(128, 0.01f);
    std::vector<float> timbre(128, 0.01f);
    timbre[0] = 1.0f;
    ZezedoVezStageTimings stageTotals;
    double wallMs = 0, audioSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const ZezedoVezSynthesisResult result =
            ZezedoVezSynthesizer::synthesize(ids, style, timbre, 1.0f, stages);
        wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        stageTotals += result.timings;
        audioSeconds = result.durationSeconds();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["x_real_time"] = audioSeconds * 1000.0 / (wallMs / runs);
    static bool printed = false;
    if (!printed && state.iterations() > 1) {
        printed = true;
        const ZezedoVezStageTimings& t = stageTotals;
        std::printf(
            "%.1f s of audio, %.1f x real time; shares: albert %.1f%%, postAlbert %.1f%%, alignment %.1f%%, "
            "prosody %.1f%%, noise %.1f%%, vocoder %.1f%%, tail %.1f%%, chain's own work %.1f%%\n",
            audioSeconds, audioSeconds * 1000.0 / (wallMs / runs), 100 * t.albert / wallMs,
            100 * t.postAlbert / wallMs, 100 * t.alignment / wallMs, 100 * t.prosody / wallMs,
            100 * t.noise / wallMs, 100 * t.vocoder / wallMs, 100 * t.tail / wallMs,
            100 * (wallMs - t.totalMs()) / wallMs);
    }
}
BENCHMARK(BM_TenSecondSentence)->Unit(benchmark::kMillisecond);

} // namespace
