// The runtime's fp32 products (`coreml::mil::sgemm`, C = A · B or A · Bᵀ, beta 0) beside oneDNN's dnnl_sgemm on the
// same operands, one thread, over the shapes the models use: M 1-512 rows, N 1-64 columns, K 16-1024, B stored by
// rows of k (transB 0: a convolution's columns) or of n (transB 1: attention keys). Goal: no cell above 1.1x
// oneDNN. The two run in alternating rounds (a loaded machine slows them alike), each round a batch of calls of
// about 50 µs; runtime_ns / oneDNN_ns are the medians of the rounds per call, of_oneDNN their ratio. Products above
// the small-product size go to oneDNN in the runtime too (their ratio is the noise of the measurement).
//
// ConvStack/positions: a streaming model's convolution stack evaluated over 1, 2 or 4 new positions a prediction:
// four 1-D convolutions of 128 channels, kernel 3 ("same" padding, K = 384), bias and relu, one thread, through the
// runtime; beside it, in alternating rounds, the same predictions with every product through dnnl_sgemm
// (ONDREL_GEMM_KERNELS=scalar, whose set has no small-product kernel: nothing else of this model changes with it).
//
// VadTone: the tone voice model (make-tone-bundle --family vad) at one chunk a prediction, one thread.
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"
#include "Support/VadToneModel.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <dnnl.h>
#include <string>
#include <vector>

using namespace coreml;
using ondrel::test::MILModelBuilder;

namespace {

std::vector<float> values(std::size_t n, float scale, float phase = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f + phase) * scale;
    return v;
}

// `v` copied to a 64-byte boundary (a cache line): where a buffer starts would otherwise change how many vector loads
// cross a line from one build to the next, and the time of every product with it.
struct Aligned {
    std::vector<float> store;
    float* data;
    explicit Aligned(const std::vector<float>& v) : store(v.size() + 16) {
        data = store.data() + (16 - reinterpret_cast<std::uintptr_t>(store.data()) / 4 % 16) % 16;
        std::copy(v.begin(), v.end(), data);
    }
};

double nanoseconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `ours` and `theirs` in `rounds` alternating rounds of `batch` calls each (after one untimed round); the medians
// of the rounds, per call, as runtime_ns / oneDNN_ns and their ratio.
template <class Ours, class Theirs>
void alternate(benchmark::State& state, int rounds, Ours&& ours, Theirs&& theirs, double scale = 1.0, const char* unit = "_ns") {
    // Calls a batch: about 50 µs of the slower of the two, measured once.
    const auto time = [](auto& f, int n) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) f();
        return nanoseconds(t0, std::chrono::steady_clock::now()) / n;
    };
    time(ours, 3);
    time(theirs, 3);
    const double one = std::max(time(ours, 5), time(theirs, 5));
    const int batch = std::clamp(static_cast<int>(50e3 / std::max(one, 1.0)), 1, 10000);
    std::vector<double> a, b;
    for (auto _ : state)
        for (int r = 0; r < rounds; ++r) {
            a.push_back(time(ours, batch));
            b.push_back(time(theirs, batch));
        }
    const double ma = median(a), mb = median(b);
    state.counters[std::string("runtime") + unit] = ma * scale;
    state.counters[std::string("oneDNN") + unit] = mb * scale;
    state.counters["of_oneDNN"] = ma / mb;
}

void SmallProduct(benchmark::State& state) {
    const std::int64_t M = state.range(0), N = state.range(1), K = state.range(2);
    const bool transB = state.range(3) != 0;
    const coreml::ThreadCountScope scope(1);
    const Aligned A(values(static_cast<std::size_t>(M * K), 1.0f)), B(values(static_cast<std::size_t>(K * N), 0.5f, 1));
    Aligned C(std::vector<float>(static_cast<std::size_t>(M * N)));
    const std::int64_t ldb = transB ? K : N;
    alternate(
        state, 31,
        [&] {
            mil::sgemm(false, transB, M, N, K, A.data, K, B.data, ldb, 0.0f, C.data, N);
            benchmark::DoNotOptimize(C.data);
        },
        [&] {
            dnnl_sgemm('N', transB ? 'T' : 'N', M, N, K, 1.0f, A.data, K, B.data, ldb, 0.0f, C.data, N);
            benchmark::DoNotOptimize(C.data);
        });
    state.counters["small"] = M * N * K <= mil::kSmallProductMacs ? 1 : 0;
}

void smallProductShapes(benchmark::internal::Benchmark* b) {
    for (const int transB : {0, 1})
        for (const std::int64_t M : {1, 3, 16, 128, 512})
            for (const std::int64_t K : {16, 63, 129, 400, 1024})
                for (const std::int64_t N : {1, 2, 3, 4, 7, 8, 15, 16, 17, 33, 64}) b->Args({M, N, K, transB});
}
BENCHMARK(SmallProduct)->Apply(smallProductShapes)->ArgNames({"M", "N", "K", "transB"})->Iterations(1)->Unit(benchmark::kMicrosecond);

constexpr std::int64_t kStackChannels = 128, kStackKernel = 3, kStackLayers = 4;

const std::filesystem::path& workDir() {
    static foundation::ScopedTemporaryDirectory dir("ondrel-bench-small-products");
    return dir.path();
}

std::shared_ptr<MLModel> convStack(std::int64_t positions) {
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {1, kStackChannels, positions});
    for (std::int64_t l = 0; l < kStackLayers; ++l) {
        const std::string n = std::to_string(l);
        auto w = b.constant("w" + n, "fp32", {kStackChannels, kStackChannels, kStackKernel},
                            values(kStackChannels * kStackChannels * kStackKernel, 0.05f, static_cast<float>(l)));
        auto bias = b.constant("b" + n, "fp32", {kStackChannels}, values(kStackChannels, 0.01f, static_cast<float>(l) + 0.5f));
        auto y = b.op("conv", "conv" + n, {{"x", x}, {"weight", w}, {"bias", bias}, {"pad_type", b.s("same")}}, "fp32",
                      {1, kStackChannels, positions});
        x = b.op("relu", l + 1 == kStackLayers ? std::string("y") : "relu" + n, {{"x", y}}, "fp32", {1, kStackChannels, positions});
    }
    b.output(x);
    return MLModel::load(b.write(workDir() / ("stack" + std::to_string(positions) + ".mlmodelc")));
}

void ConvStack(benchmark::State& state) {
    const std::int64_t P = state.range(0);
    const coreml::ThreadCountScope scope(1);
    auto model = convStack(P);
    MLDictionaryFeatureProvider in({{"x", makeArray({1, kStackChannels, P}, MLMultiArrayDataType::float32,
                                                    values(static_cast<std::size_t>(kStackChannels * P), 1.0f))}});
    alternate(
        state, 31, [&] { benchmark::DoNotOptimize(model->prediction(in)); },
        [&] {
            // The scalar kernel set has no small-product kernel: every product goes to dnnl_sgemm.
            const foundation::environment::ScopedOverride viaOneDnn("ONDREL_GEMM_KERNELS", "scalar");
            benchmark::DoNotOptimize(model->prediction(in));
        },
        1e-3, "_us");
}
BENCHMARK(ConvStack)->Arg(1)->Arg(2)->Arg(4)->ArgName("positions")->Iterations(1)->Unit(benchmark::kMicrosecond);

void VadTone(benchmark::State& state) {
    const coreml::ThreadCountScope scope(1);
    const auto model = MLModel::load(ondrel::test::writeVadToneModelAt(workDir() / "vad.mlmodelc"));
    const std::vector<float> audio = values(4160, 0.05f), zeros(128, 0.0f);
    const MLDictionaryFeatureProvider input({
        {"audio_input", MLFeatureValue::withMultiArray(makeArray({1, 4160}, MLMultiArrayDataType::float32, audio))},
        {"hidden_state", MLFeatureValue::withMultiArray(makeArray({1, 128}, MLMultiArrayDataType::float32, zeros))},
        {"cell_state", MLFeatureValue::withMultiArray(makeArray({1, 128}, MLMultiArrayDataType::float32, zeros))},
    });
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
}
BENCHMARK(VadTone)->Unit(benchmark::kMicrosecond);

} // namespace
