// The Core ML runtime against direct oneDNN calls on the same shapes, and its fixed cost per prediction.
// Each product runs as a one-op model built with MILModelBuilder (weights in weights/weight.bin, fp32);
// "Direct" is dnnl_sgemm on the same buffers. The runtime should stay within 1.3x of Direct.
// PoolLoops: back-to-back loops on the worker pool as a prediction's ops hand them over (pieces of about 5 and
// 50 us, 2 to 64 of them), on 8 threads: wall time, the process's CPU time and its context switches per loop
// (each one a worker or the caller that slept and was woken).
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <dnnl.h>
#include <map>
#include <sys/resource.h>

using namespace coreml;
using ondrel::test::MILModelBuilder;
namespace fs = std::filesystem;

namespace {

std::vector<float> values(std::size_t n, float scale) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f) * scale;
    return v;
}

const fs::path& workDir() {
    static foundation::ScopedTemporaryDirectory dir("ondrel-bench");
    return dir.path();
}

struct Product {
    std::int64_t M, K, N;
    bool linear; // linear (weight [N, K]) or matmul (weight [K, N])
};

std::shared_ptr<MLModel> productModel(const Product& p) {
    static std::map<std::string, std::shared_ptr<MLModel>> cache;
    const std::string name = (p.linear ? "linear_" : "matmul_") + std::to_string(p.M) + "x" + std::to_string(p.K) + "x" + std::to_string(p.N);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {p.M, p.K});
    if (p.linear) {
        auto w = b.constant("w", "fp32", {p.N, p.K}, values(static_cast<std::size_t>(p.N * p.K), 0.05f));
        b.output(b.op("linear", "y", {{"x", x}, {"weight", w}}, "fp32", {p.M, p.N}));
    } else {
        auto w = b.constant("w", "fp32", {p.K, p.N}, values(static_cast<std::size_t>(p.N * p.K), 0.05f));
        b.output(b.op("matmul", "y", {{"x", x}, {"y", w}}, "fp32", {p.M, p.N}));
    }
    auto model = MLModel::load(b.write(workDir() / (name + ".mlmodelc")));
    cache[name] = model;
    return model;
}

void setFlops(benchmark::State& state, const Product& p) {
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(p.M * p.K * p.N) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void runtimeProduct(benchmark::State& state, Product p) {
    auto model = productModel(p);
    auto x = makeArray({p.M, p.K}, MLMultiArrayDataType::float32, values(static_cast<std::size_t>(p.M * p.K), 1));
    MLDictionaryFeatureProvider in({{"x", x}});
    for (auto _ : state) {
        auto out = model->prediction(in);
        benchmark::DoNotOptimize(out);
    }
    setFlops(state, p);
}

void directProduct(benchmark::State& state, Product p) {
    const auto x = values(static_cast<std::size_t>(p.M * p.K), 1);
    const auto w = values(static_cast<std::size_t>(p.N * p.K), 0.05f);
    std::vector<float> y(static_cast<std::size_t>(p.M * p.N));
    for (auto _ : state) {
        if (p.linear) dnnl_sgemm('N', 'T', p.M, p.N, p.K, 1.0f, x.data(), p.K, w.data(), p.K, 0.0f, y.data(), p.N);
        else dnnl_sgemm('N', 'N', p.M, p.N, p.K, 1.0f, x.data(), p.K, w.data(), p.N, 0.0f, y.data(), p.N);
        benchmark::DoNotOptimize(y.data());
    }
    setFlops(state, p);
}

const Product kLinear{1, 640, 1025, true};
const Product kMatmul{64, 512, 2048, false};
const Product kChunk{7, 1024, 4096, true};

// Fixed cost of one prediction: a one-op model (add) on a [1, 1] input.
void predictionOverhead(benchmark::State& state) {
    static std::shared_ptr<MLModel> model = [] {
        MILModelBuilder b;
        auto x = b.input("x", "fp32", {1, 1});
        b.output(b.op("add", "y", {{"x", x}, {"y", b.f(1.0f)}}, "fp32", {1, 1}));
        return MLModel::load(b.write(workDir() / "tiny.mlmodelc"));
    }();
    auto x = makeArray({1, 1}, MLMultiArrayDataType::float32, std::vector<float>{2});
    MLDictionaryFeatureProvider in({{"x", x}});
    for (auto _ : state) {
        auto out = model->prediction(in);
        benchmark::DoNotOptimize(out);
    }
}

// The same with a preallocated output backing, as the recognizers' decoders run.
void predictionOverheadWithBacking(benchmark::State& state) {
    static std::shared_ptr<MLModel> model = [] {
        MILModelBuilder b;
        auto x = b.input("x", "fp32", {1, 1});
        b.output(b.op("add", "y", {{"x", x}, {"y", b.f(1.0f)}}, "fp32", {1, 1}));
        return MLModel::load(b.write(workDir() / "tiny_backed.mlmodelc"));
    }();
    auto x = makeArray({1, 1}, MLMultiArrayDataType::float32, std::vector<float>{2});
    MLDictionaryFeatureProvider in({{"x", x}});
    MLPredictionOptions options;
    options.outputBackings["y"] = MLMultiArray::make({1, 1}, MLMultiArrayDataType::float32);
    for (auto _ : state) {
        auto out = model->prediction(in, options);
        benchmark::DoNotOptimize(out);
    }
}

// The executor's cost per op: a chain of 1,000 adds on 8 values (goal: at most 0.3 us per op).
void chainOfAdds(benchmark::State& state) {
    constexpr int kOps = 1000;
    static std::shared_ptr<MLModel> model = [] {
        MILModelBuilder b;
        auto h = b.input("x", "fp32", {8});
        auto c = b.constant("c", "fp32", {8}, values(8, 0.01f));
        for (int i = 0; i < kOps; ++i) h = b.op("add", "a" + std::to_string(i), {{"x", h}, {"y", c}}, "fp32", {8});
        b.output(h);
        return MLModel::load(b.write(workDir() / "chain.mlmodelc"));
    }();
    MLDictionaryFeatureProvider in({{"x", makeArray({8}, MLMultiArrayDataType::float32, values(8, 1.0f))}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(in));
    state.counters["s_per_op"] = benchmark::Counter(kOps,
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A piece of work of about `units` x 0.25 us on one core (a chain of dependent multiply-adds).
float work(std::int64_t units) {
    float s = 0.0f;
    for (std::int64_t i = 0; i < units * 64; ++i) s = s * 0.999f + static_cast<float>(i & 7);
    return s;
}

struct Usage {
    double cpuSeconds;
    long switches;
};

Usage processUsage() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6,
            u.ru_nvcsw + u.ru_nivcsw};
}

void PoolLoops(benchmark::State& state) {
    const ThreadCountScope threads(8);
    // (pieces, units per piece) of one "prediction"'s loops.
    constexpr std::pair<std::int64_t, std::int64_t> kLoops[] = {{2, 20}, {64, 200}, {8, 20}, {64, 20}, {4, 200}, {64, 200}};
    std::atomic<float> sink{0.0f};
    const Usage before = processUsage();
    for (auto _ : state)
        for (const auto& [pieces, units] : kLoops)
            parallelForEach(pieces, true, [&](std::int64_t) { sink.store(work(units), std::memory_order_relaxed); });
    const Usage after = processUsage();
    const double loops = static_cast<double>(state.iterations()) * std::size(kLoops);
    state.counters["us_per_loop"] = benchmark::Counter(loops, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cpu_us_per_loop"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / loops;
    state.counters["switches_per_loop"] = static_cast<double>(after.switches - before.switches) / loops;
}

} // namespace

BENCHMARK(PoolLoops)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(chainOfAdds)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(runtimeProduct, linear_1x640x1025, kLinear)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(directProduct, linear_1x640x1025, kLinear)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(runtimeProduct, matmul_64x512x2048, kMatmul)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(directProduct, matmul_64x512x2048, kMatmul)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(runtimeProduct, chunk_7x1024x4096, kChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(directProduct, chunk_7x1024x4096, kChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(predictionOverhead)->Unit(benchmark::kMicrosecond);
BENCHMARK(predictionOverheadWithBacking)->Unit(benchmark::kMicrosecond);
