// Bilinear upsampling by 2 along time of a [1, 512, 1, 4096] feature map (a vocoder upsampling layer) through
// the runtime, beside a plain copy of the output's size: the upsampling should reach at least half the copy's
// rate. "GB" counts the gigabytes written (the output) per second in both.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstring>
#include <memory>

using namespace coreml;
using ondrel::test::MILModelBuilder;

namespace {

constexpr std::int64_t kChannels = 512, kFrames = 4096;
constexpr double kOutputBytes = double(kChannels) * double(2 * kFrames) * sizeof(float);

void upsampleBilinear(benchmark::State& state, bool alignCorners) {
    foundation::ScopedTemporaryDirectory dir("ondrel-bench");
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {1, kChannels, 1, kFrames});
    b.output(b.op("upsample_bilinear", "y",
                  {{"x", x},
                   {"scale_factor_height", b.f(1)},
                   {"scale_factor_width", b.f(2)},
                   {"align_corners", b.b(alignCorners)}},
                  "fp32", {1, kChannels, 1, 2 * kFrames}));
    auto model = MLModel::load(b.write(dir.path() / "upsample.mlmodelc"));
    std::vector<float> values(static_cast<std::size_t>(kChannels * kFrames));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::sin(static_cast<float>(i) * 0.01f);
    auto in = makeArray({1, kChannels, 1, kFrames}, MLMultiArrayDataType::float32, values);
    const MLDictionaryFeatureProvider features({{"x", MLFeatureValue(in)}});
    for (auto _ : state)
        benchmark::DoNotOptimize(model->prediction(features));
    state.counters["GB"] =
        benchmark::Counter(kOutputBytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void copyOutputSize(benchmark::State& state) {
    std::vector<float> from(static_cast<std::size_t>(kChannels * 2 * kFrames), 1.0f);
    for (auto _ : state) {
        // A fresh destination each time, as the upsampling writes a fresh output.
        std::unique_ptr<float[]> to(new float[from.size()]);
        std::memcpy(to.get(), from.data(), from.size() * sizeof(float));
        benchmark::DoNotOptimize(to.get());
        benchmark::ClobberMemory();
    }
    state.counters["GB"] =
        benchmark::Counter(kOutputBytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK_CAPTURE(upsampleBilinear, half_pixel, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(upsampleBilinear, align_corners, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(copyOutputSize)->Unit(benchmark::kMillisecond)->UseRealTime();
