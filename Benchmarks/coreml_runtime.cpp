// The Core ML runtime against direct oneDNN calls on the same shapes, and its fixed cost per prediction.
// Each product runs as a one-op model built with MILModelBuilder (weights in weights/weight.bin, fp32);
// "Direct" is dnnl_sgemm on the same buffers. The runtime should stay within 1.3x of Direct.
// AttentionHeads: multi-head attention as converters write it (heads split by reshape + transpose, scores and
// mixing by matmul, heads merged by transpose + reshape), with the transposes read and written in place by the
// products (/folded:1) or each kept apart from the product by an identity, so that it is copied (/folded:0):
// time and bytes copied per prediction.
// PoolLoops: back-to-back loops on the worker pool as a prediction's ops hand them over (pieces of about 5 and
// 50 us, 2 to 64 of them), on 8 threads: wall time, the process's CPU time and its context switches per loop
// (each one a worker or the caller that slept and was woken). PoolLoopsOnFewerThreads: loops a tenth as long
// on two threads, on workers of their own made for eight, inside a session. PoolLoopStarts: what the pool itself
// costs a loop, on 8 threads inside a session: 256 loops of eight pieces of ~0.25 us back to back, plain
// (/reading:0) or each reading its own part of a 16 MB buffer in a fixed order, as a model's products do
// (/reading:1: the workers read the next loop's part ahead).
// decodingStep: one decoder and one joint prediction of a transducer at a small width (see there).
// LargeValuesOffMainThread: a model whose values are large (eight element-wise ops on [750, 4096], 12 MB each)
// run on the main thread and on a thread of its own that runs prediction after prediction, as a streaming
// session does: the median prediction of each, their ratio, and the page faults per prediction of each.
#include "Platform/CoreML/MIL/Tensor.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"
#include "Support/TdtSizeBundle.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <dnnl.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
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

// A transducer's decoding step at a small width: the decoder (an embedding and two LSTM layers, its state
// sliced out of and stacked back into [2, 1, H]) and the joint (two projections, relu, the scores, and the
// token, its share, the duration and the top 4 decided inside) of the TDT size bundle, but H = 64 and 1,030
// scores, so that the products are small and the time is mostly the runtime's per-op and per-prediction work.
// Both run as the batch recognizer runs them: the decoder's state and the joint's decisions written into output
// backings. /threads: the prediction's thread count.
void decodingStep(benchmark::State& state) {
    constexpr std::int64_t H = 64, kTokens = 1024;
    static const auto models = [] {
        const ondrel::test::TdtStepWidths widths{H, kTokens, H};
        ondrel::test::writeTdtDecoder(workDir() / "step_decoder.mlmodelc", widths, ondrel::test::SizeBundleWeights::fp32);
        ondrel::test::writeTdtJoint(workDir() / "step_joint.mlmodelc", widths, ondrel::test::SizeBundleWeights::fp32);
        return std::pair{MLModel::load(workDir() / "step_decoder.mlmodelc"), MLModel::load(workDir() / "step_joint.mlmodelc")};
    }();
    const ThreadCountScope threads(static_cast<int>(state.range(0)));
    const auto array = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type) { return MLMultiArray::make(std::move(shape), type); };
    const auto token = array({1, 1}, MLMultiArrayDataType::int32), length = array({1}, MLMultiArrayDataType::int32);
    length->setValue(0, 1);
    const auto h = array({2, 1, H}, MLMultiArrayDataType::float32), c = array({2, 1, H}, MLMultiArrayDataType::float32);
    const auto encoderStep = makeArray({1, H, 1}, MLMultiArrayDataType::float32, values(H, 1.0f));
    const auto decoderStep = array({1, H, 1}, MLMultiArrayDataType::float32);
    MLPredictionOptions decoderOptions, jointOptions;
    decoderOptions.outputBackings = {{"h_out", h}, {"c_out", c}};
    jointOptions.outputBackings = {{"token_id", array({1, 1, 1}, MLMultiArrayDataType::int32)},
                                   {"token_prob", array({1, 1, 1}, MLMultiArrayDataType::float32)},
                                   {"duration", array({1, 1, 1}, MLMultiArrayDataType::int32)}};
    const MLDictionaryFeatureProvider jointInput({{"encoder_step", encoderStep}, {"decoder_step", decoderStep}});
    int id = 7;
    for (auto _ : state) {
        token->setValue(0, id);
        const auto decoded = models.first->prediction(
            MLDictionaryFeatureProvider({{"targets", token}, {"target_length", length}, {"h_in", h}, {"c_in", c}}),
            decoderOptions);
        writeFloats(*decoderStep, readFloats(*multiArrayFeature(*decoded, "decoder")));
        const auto joined = models.second->prediction(jointInput, jointOptions);
        id = (multiArrayFeature(*joined, "token_id")->int32Value(0) + 37) % kTokens;
    }
    state.SetLabel("one decoder and one joint prediction, H = 64");
}

// The executor's cost per op: a chain of 1,000 adds on 8 values (goal: at most 0.3 us per op).
void chainOfAdds(benchmark::State& state) {
    constexpr int kOps = 1000;
    static std::shared_ptr<MLModel> model = [] {
        MILModelBuilder b;
        auto h = b.input("x", "fp32", {8});
        auto c = b.constant("c", "fp32", {8}, values(8, 0.01f));
        for (int i = 0; i < kOps; ++i) h = b.op("add", std::string("a").append(std::to_string(i)), {{"x", h}, {"y", c}}, "fp32", {8});
        b.output(h);
        return MLModel::load(b.write(workDir() / "chain.mlmodelc"));
    }();
    MLDictionaryFeatureProvider in({{"x", makeArray({8}, MLMultiArrayDataType::float32, values(8, 1.0f))}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(in));
    state.counters["s_per_op"] = benchmark::Counter(kOps,
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Attention over T frames of 8 heads of 64 (keys and values: the same T frames).
void AttentionHeads(benchmark::State& state) {
    const std::int64_t T = state.range(0), H = 8, D = 64, W = H * D;
    const bool folded = state.range(1) != 0;
    MILModelBuilder b;
    int n = 0;
    const auto hold = [&](const MILModelBuilder::Var& x) {
        return folded ? x : b.op("identity", "id" + std::to_string(n++), {{"x", x}}, "fp32", x.shape);
    };
    const auto transpose = [&](const MILModelBuilder::Var& x, const std::vector<std::int64_t>& perm, const std::string& name) {
        std::vector<std::int64_t> shape;
        for (auto p : perm) shape.push_back(x.shape[static_cast<std::size_t>(p)]);
        return b.op("transpose", name, {{"x", x}, {"perm", b.ints(perm)}}, "fp32", shape);
    };
    const auto heads = [&](const std::string& name) {
        auto x = b.input(name, "fp32", {1, T, W});
        auto r = b.op("reshape", name + "_r", {{"x", x}, {"shape", b.ints({1, T, H, D})}}, "fp32", {1, T, H, D});
        return hold(transpose(r, {0, 2, 1, 3}, name + "_h"));
    };
    auto q = heads("q"), k = heads("k"), v = heads("v");
    auto scores = b.op("matmul", "scores", {{"x", q}, {"y", k}, {"transpose_y", b.b(true)}}, "fp32", {1, H, T, T});
    auto scaled = b.op("mul", "scaled", {{"x", scores}, {"y", b.f(0.125f)}}, "fp32", {1, H, T, T});
    auto weights = b.op("softmax", "weights", {{"x", scaled}, {"axis", b.i(-1)}}, "fp32", {1, H, T, T});
    auto mixed = b.op("matmul", "mixed", {{"x", weights}, {"y", v}}, "fp32", {1, H, T, D});
    auto merged = transpose(hold(mixed), {0, 2, 1, 3}, "merged");
    b.output(b.op("reshape", "y", {{"x", merged}, {"shape", b.ints({1, T, W})}}, "fp32", {1, T, W}));
    auto model = MLModel::load(b.write(workDir() / ("attention_" + std::to_string(T) + (folded ? "_folded" : "_copied") + ".mlmodelc")));
    const auto input = [&](float phase) { return makeArray({1, T, W}, MLMultiArrayDataType::float32, values(static_cast<std::size_t>(T * W), phase)); };
    MLDictionaryFeatureProvider in({{"q", input(1.0f)}, {"k", input(0.5f)}, {"v", input(0.25f)}});
    const std::uint64_t before = mil::rearrangedBytes();
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(in));
    state.counters["copied_KB"] = static_cast<double>(mil::rearrangedBytes() - before) / 1024.0 / static_cast<double>(state.iterations());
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

void poolLoops(benchmark::State& state, int threadCount, std::int64_t unitsDivisor = 1) {
    const ThreadCountScope threads(threadCount);
    // (pieces, units per piece) of one "prediction"'s loops.
    constexpr std::pair<std::int64_t, std::int64_t> kLoops[] = {{2, 20}, {64, 200}, {8, 20}, {64, 20}, {4, 200}, {64, 200}};
    std::atomic<float> sink{0.0f};
    const Usage before = processUsage();
    for (auto _ : state)
        for (const auto& [pieces, units] : kLoops)
            parallelForEach(pieces, true, [&](std::int64_t) { sink.store(work(units / unitsDivisor), std::memory_order_relaxed); });
    const Usage after = processUsage();
    const double loops = static_cast<double>(state.iterations()) * std::size(kLoops);
    state.counters["us_per_loop"] = benchmark::Counter(loops, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cpu_us_per_loop"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / loops;
    state.counters["switches_per_loop"] = static_cast<double>(after.switches - before.switches) / loops;
    state.counters["busy_cores"] = benchmark::Counter(after.cpuSeconds - before.cpuSeconds, benchmark::Counter::kIsRate);
}

void PoolLoops(benchmark::State& state) {
    poolLoops(state, 8);
}

// Loops a tenth as long on two threads, on workers of their own made for eight, inside a session (a stage's share
// of a pool that once served all the threads): its cores kept busy should be those of two threads.
void PoolLoopsOnFewerThreads(benchmark::State& state) {
    const OwnWorkers workers;
    const ParallelSession session;
    {
        const ThreadCountScope eight(8);
        parallelForEach(64, true, [](std::int64_t) { benchmark::DoNotOptimize(work(200)); });
    }
    poolLoops(state, 2, 10);
}

void PoolLoopStarts(benchmark::State& state) {
    const bool reading = state.range(0) != 0;
    const ThreadCountScope threads(8);
    const ParallelSession session;
    constexpr int kLoops = 256;
    constexpr std::int64_t kPartBytes = 64 << 10;
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(kLoops * kPartBytes), 1);
    std::atomic<float> sink{0.0f};
    const auto piece = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) sink.store(work(1), std::memory_order_relaxed);
    };
    for (auto _ : state)
        for (int l = 0; l < kLoops; ++l) {
            if (!reading) {
                parallelFor(8, 1, piece);
                continue;
            }
            const UnitMemory part{memory.data() + l * kPartBytes, kPartBytes / 8, 8};
            parallelForRunsReading(8, 1, &part, 1, piece);
        }
    state.counters["us_per_loop"] = benchmark::Counter(static_cast<double>(state.iterations()) * kLoops,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Eight element-wise ops on [rows, width], each result a new 12 MB value at the default size.
std::shared_ptr<MLModel> largeValuesModel(std::int64_t rows, std::int64_t width) {
    MILModelBuilder b;
    auto h = b.input("x", "fp32", {rows, width});
    auto c = b.constant("c", "fp32", {width}, values(static_cast<std::size_t>(width), 0.01f));
    const char* ops[] = {"mul", "add", "sub", "mul", "add", "sub", "mul", "add"};
    int n = 0;
    for (const char* op : ops) h = b.op(op, std::string("v").append(std::to_string(n++)), {{"x", h}, {"y", c}}, "fp32", {rows, width});
    b.output(h);
    return MLModel::load(b.write(workDir() / "large_values.mlmodelc"));
}

long minorFaults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

struct RunTimes {
    std::vector<double> seconds;
    long faults = 0;
};

// `runs` predictions one after another on the calling thread; the first is not counted.
void predictions(MLModel& model, const MLFeatureProvider& in, int runs, RunTimes& into) {
    benchmark::DoNotOptimize(model.prediction(in));
    const long before = minorFaults();
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model.prediction(in));
        into.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    into.faults += minorFaults() - before;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void LargeValuesOffMainThread(benchmark::State& state) {
    const std::int64_t rows = 750, width = 4096;
    static auto model = largeValuesModel(rows, width);
    MLDictionaryFeatureProvider in({{"x", makeArray({rows, width}, MLMultiArrayDataType::float32,
                                                    values(static_cast<std::size_t>(rows * width), 1.0f))}});
    constexpr int kRuns = 10;
    RunTimes main, other;
    for (auto _ : state) {
        predictions(*model, in, kRuns, main);
        std::thread([&] { predictions(*model, in, kRuns, other); }).join();
    }
    const double runs = static_cast<double>(kRuns) * static_cast<double>(state.iterations());
    state.counters["main_ms"] = median(main.seconds) * 1e3;
    state.counters["thread_ms"] = median(other.seconds) * 1e3;
    state.counters["thread_of_main"] = median(other.seconds) / median(main.seconds);
    state.counters["main_faults"] = static_cast<double>(main.faults) / runs;
    state.counters["thread_faults"] = static_cast<double>(other.faults) / runs;
}

} // namespace

BENCHMARK(LargeValuesOffMainThread)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PoolLoops)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PoolLoopsOnFewerThreads)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PoolLoopStarts)->ArgName("reading")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(chainOfAdds)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(AttentionHeads)->ArgNames({"T", "folded"})->ArgsProduct({{7, 64, 256}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(runtimeProduct, linear_1x640x1025, kLinear)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(directProduct, linear_1x640x1025, kLinear)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(runtimeProduct, matmul_64x512x2048, kMatmul)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(directProduct, matmul_64x512x2048, kMatmul)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(runtimeProduct, chunk_7x1024x4096, kChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(directProduct, chunk_7x1024x4096, kChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(predictionOverhead)->Unit(benchmark::kMicrosecond);
BENCHMARK(predictionOverheadWithBacking)->Unit(benchmark::kMicrosecond);
BENCHMARK(decodingStep)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
