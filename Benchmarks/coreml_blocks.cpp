// Whole blocks through the Core ML runtime beside the oneDNN calls they are made of.
//
// ConformerBlock: x [64, 512] (T = 64 frames, dim 512, 8 heads of 64) through
//   layer_norm -> linear 512->1024 -> GLU (split, sigmoid, mul) -> depthwise conv k=9 over time -> SiLU
//   -> 8-head scaled_dot_product_attention -> linear 512->512 -> residual add
// as one model built with MILModelBuilder. RawOneDNN runs only the oneDNN calls that block needs (the two
// dnnl_sgemm products, the depthwise convolution primitive, and the 2 x 8 per-head attention products); the
// runtime should stay within 1.5x of it.
//
// Conv1d: a full convolution of 512 channels, kernel 9, T = 256, through the runtime, beside dnnl_sgemm on the
// product of the same size (M = 512, N = 256, K = 512 * 9); both report GFLOP/s, the runtime should reach at
// least 70% of the sgemm rate in every run. Conv1dPointwiseTimeMajor/T: a pointwise convolution 512 -> 1024
// between transposes from and back to time-major frames [1, T, 512], as a conformer's convolution module has
// them (the transposes fold into the convolution), beside dnnl_sgemm on the product of the same size.
// Conv2dRuntime/C/Co/H/W/k/stride: the 2-D convolutions of a speech encoder's subsampling front, in GFLOP/s.
// Conv1dLongTaps/N/C/Co/W/k/stride: a filter bank over raw audio (few channels, long taps, "valid"), in GFLOP/s.
// Subsampling/frames/stage/threads: a speech encoder's convolutional front over `frames` mel frames of 128 bins
// (1501: a TDT window, 65: a streaming chunk): conv 1 -> 256 channels 3x3 stride 2, relu, depthwise 3x3 stride 2,
// pointwise 256 -> 256, relu, depthwise 3x3 stride 2, pointwise, relu; stage 0 the whole front, 1-4 its parts
// (the first conv, relu and depthwise; the first pointwise and relu; the second depthwise; the second pointwise
// and relu), each on its own input.
//
// AttentionSoftmax/threads: the softmax over a TDT window's attention scores, 8 heads of [188, 188], scaled first as
// the attention scales them (the softmax then overwrites its input in place).
//
// NormProducts/threads: a TDT window's attention input at its real size: layer_norm over [188, 1024], then the
// query, key and value linears 1024 -> 1024 over int8 weights with integer products, as one model; beside it the same
// model with the norm also a result (its rows then written out and each product quantising them itself), in
// alternating runs, on two inputs in turn. quantized_ms / written_ms: the medians of the two; quantized_of_written their ratio.
//
// FeedForwardProducts/threads: a TDT window's feed-forward products at their real size over int8 weights with
// integer products: 188 rows, 1024 -> 4096 with silu, 4096 -> 1024 added to the input, eight such blocks one after
// another (64 MiB of codes, more than the last-level cache, so each product's weights come from memory as a window's
// do), on two inputs in turn. gmac_per_s: the products' multiply-adds over the median run; ms: that median;
// of_peak: gmac_per_s over the threads' integer multiply-add peak (one core's, measured right after the runs, times
// the threads; AVX-512 VNNI CPUs only).
//
// ConformerBlockBusy: the block's median alone and beside eight spinning processes (a busy desktop), at the
// runtime's default thread count, in 4 alternating rounds of 50 runs each (BusyMachine.hpp: alternating keeps the
// machine's drift out of the ratio); the busy median should stay within 2x of the quiet one. rounds_lo/hi: the
// range of the rounds' own busy / quiet ratios.
#include "BusyMachine.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <dnnl.h>
#include <dnnl.hpp>

using namespace coreml;
using ondrel::test::MILModelBuilder;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t T = 64, Dim = 512, Heads = 8, HeadDim = 64, Kernel = 9;

std::vector<float> values(std::size_t n, float scale, float phase = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.37f + phase) * scale;
    return v;
}

const fs::path& workDir() {
    static foundation::ScopedTemporaryDirectory dir("ondrel-bench-blocks");
    return dir.path();
}

std::shared_ptr<MLModel> conformerModel() {
    static std::shared_ptr<MLModel> model = [] {
        MILModelBuilder b;
        auto x = b.input("x", "fp32", {T, Dim});
        auto gamma = b.constant("gamma", "fp32", {Dim}, values(Dim, 0.5f, 1));
        auto beta = b.constant("beta", "fp32", {Dim}, values(Dim, 0.1f, 2));
        auto w1 = b.constant("w1", "fp32", {2 * Dim, Dim}, values(2 * Dim * Dim, 0.04f, 3));
        auto b1 = b.constant("b1", "fp32", {2 * Dim}, values(2 * Dim, 0.01f, 4));
        auto dw = b.constant("dw", "fp32", {Dim, 1, Kernel}, values(Dim * Kernel, 0.2f, 5));
        auto w2 = b.constant("w2", "fp32", {Dim, Dim}, values(Dim * Dim, 0.04f, 6));
        auto ln = b.op("layer_norm", "ln", {{"x", x}, {"axes", b.ints({-1})}, {"gamma", gamma}, {"beta", beta}, {"epsilon", b.f(1e-5f)}}, "fp32", {T, Dim});
        auto h = b.op("linear", "h", {{"x", ln}, {"weight", w1}, {"bias", b1}}, "fp32", {T, 2 * Dim});
        auto halves = b.ops("split", {{"ga", "fp32", {T, Dim}}, {"gb", "fp32", {T, Dim}}}, {{"x", h}, {"num_splits", b.i(2)}, {"axis", b.i(-1)}});
        auto gate = b.op("sigmoid", "gate", {{"x", halves[1]}}, "fp32", {T, Dim});
        auto glu = b.op("mul", "glu", {{"x", halves[0]}, {"y", gate}}, "fp32", {T, Dim});
        auto ct = b.op("transpose", "ct", {{"x", glu}, {"perm", b.ints({1, 0})}}, "fp32", {Dim, T});
        auto c3 = b.op("expand_dims", "c3", {{"x", ct}, {"axes", b.ints({0})}}, "fp32", {1, Dim, T});
        auto conv = b.op("conv", "conv", {{"x", c3}, {"weight", dw}, {"groups", b.i(Dim)}, {"pad_type", b.s("same")}}, "fp32", {1, Dim, T});
        auto act = b.op("silu", "act", {{"x", conv}}, "fp32", {1, Dim, T});
        auto heads = b.op("reshape", "heads", {{"x", act}, {"shape", b.ints({Heads, HeadDim, T})}}, "fp32", {Heads, HeadDim, T});
        auto q = b.op("transpose", "q", {{"x", heads}, {"perm", b.ints({0, 2, 1})}}, "fp32", {Heads, T, HeadDim});
        auto att = b.op("scaled_dot_product_attention", "att", {{"query", q}, {"key", q}, {"value", q}}, "fp32", {Heads, T, HeadDim});
        auto back = b.op("transpose", "back", {{"x", att}, {"perm", b.ints({1, 0, 2})}}, "fp32", {T, Heads, HeadDim});
        auto merged = b.op("reshape", "merged", {{"x", back}, {"shape", b.ints({T, Dim})}}, "fp32", {T, Dim});
        auto out = b.op("linear", "out", {{"x", merged}, {"weight", w2}}, "fp32", {T, Dim});
        b.output(b.op("add", "y", {{"x", out}, {"y", x}}, "fp32", {T, Dim}));
        return MLModel::load(b.write(workDir() / "conformer.mlmodelc"));
    }();
    return model;
}

void ConformerBlockRuntime(benchmark::State& state) {
    auto model = conformerModel();
    MLDictionaryFeatureProvider in({{"x", makeArray({T, Dim}, MLMultiArrayDataType::float32, values(T * Dim, 1))}});
    for (auto _ : state) {
        auto out = model->prediction(in);
        benchmark::DoNotOptimize(out);
    }
}

void ConformerBlockBusy(benchmark::State& state) {
    auto model = conformerModel();
    MLDictionaryFeatureProvider in({{"x", makeArray({T, Dim}, MLMultiArrayDataType::float32, values(T * Dim, 1))}});
    ondrel::bench::QuietAndBusy r;
    for (auto _ : state) r = ondrel::bench::quietAndBusy([&] { benchmark::DoNotOptimize(model->prediction(in)); }, 4, 50);
    ondrel::bench::setCounters(state, r);
}

// The oneDNN calls of the block, on buffers prepared once.
struct RawBlock {
    std::vector<float> x = values(T * Dim, 1), w1 = values(2 * Dim * Dim, 0.04f, 3), dw = values(Dim * Kernel, 0.2f, 5),
                       w2 = values(Dim * Dim, 0.04f, 6);
    std::vector<float> h = std::vector<float>(static_cast<std::size_t>(T * 2 * Dim)),
                       convIn = std::vector<float>(static_cast<std::size_t>(Dim * T), 0.5f),
                       convOut = std::vector<float>(static_cast<std::size_t>(Dim * T)),
                       scores = std::vector<float>(static_cast<std::size_t>(T * T)),
                       att = std::vector<float>(static_cast<std::size_t>(T * Dim)), out = std::vector<float>(static_cast<std::size_t>(T * Dim));
    dnnl::engine eng{dnnl::engine::kind::cpu, 0};
    dnnl::stream strm{eng};
    dnnl::memory::desc src{{1, Dim, T}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::ncw};
    dnnl::memory::desc wei{{Dim, 1, 1, Kernel}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::goiw};
    dnnl::convolution_forward conv{dnnl::convolution_forward::primitive_desc(
        dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src, wei, src, {1},
                                        {Kernel / 2}, {Kernel / 2}),
        eng)};
    dnnl::memory srcMem{src, eng, convIn.data()}, weiMem{wei, eng, dw.data()}, dstMem{src, eng, convOut.data()};

    void run() {
        dnnl_sgemm('N', 'T', T, 2 * Dim, Dim, 1.0f, x.data(), Dim, w1.data(), Dim, 0.0f, h.data(), 2 * Dim);
        conv.execute(strm, {{DNNL_ARG_SRC, srcMem}, {DNNL_ARG_WEIGHTS, weiMem}, {DNNL_ARG_DST, dstMem}});
        strm.wait();
        for (std::int64_t hd = 0; hd < Heads; ++hd) {
            const float* qh = convOut.data() + hd * T * HeadDim;
            dnnl_sgemm('N', 'T', T, T, HeadDim, 1.0f, qh, HeadDim, qh, HeadDim, 0.0f, scores.data(), T);
            dnnl_sgemm('N', 'N', T, HeadDim, T, 1.0f, scores.data(), T, qh, HeadDim, 0.0f, att.data() + hd * T * HeadDim, HeadDim);
        }
        dnnl_sgemm('N', 'T', T, Dim, Dim, 1.0f, att.data(), Dim, w2.data(), Dim, 0.0f, out.data(), Dim);
        benchmark::DoNotOptimize(out.data());
    }
};

void ConformerBlockRawOneDNN(benchmark::State& state) {
    RawBlock raw;
    for (auto _ : state) raw.run();
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Both, interleaved, so that a busy machine slows them alike; reports the ratio (goal: at most 1.5).
void ConformerBlockRatio(benchmark::State& state) {
    auto model = conformerModel();
    MLDictionaryFeatureProvider in({{"x", makeArray({T, Dim}, MLMultiArrayDataType::float32, values(T * Dim, 1))}});
    RawBlock raw;
    double runtime = 0, direct = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = model->prediction(in);
        benchmark::DoNotOptimize(out);
        const auto t1 = std::chrono::steady_clock::now();
        raw.run();
        const auto t2 = std::chrono::steady_clock::now();
        runtime += seconds(t0, t1);
        direct += seconds(t1, t2);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["runtime_us"] = runtime / n * 1e6;
    state.counters["oneDNN_us"] = direct / n * 1e6;
    state.counters["ratio"] = runtime / direct;
}

constexpr std::int64_t ConvT = 256, ConvC = 512;

void setRate(benchmark::State& state) {
    const double flops = 2.0 * ConvC * ConvC * Kernel * ConvT;
    state.counters["GFLOP/s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate,
                                                   benchmark::Counter::kIs1000);
}

std::shared_ptr<MLModel> conv1dModel() {
    static std::shared_ptr<MLModel> model = [] {
        MILModelBuilder b;
        auto x = b.input("x", "fp32", {1, ConvC, ConvT});
        auto w = b.constant("w", "fp32", {ConvC, ConvC, Kernel}, values(ConvC * ConvC * Kernel, 0.02f));
        b.output(b.op("conv", "y", {{"x", x}, {"weight", w}, {"pad_type", b.s("same")}}, "fp32", {1, ConvC, ConvT}));
        return MLModel::load(b.write(workDir() / "conv1d.mlmodelc"));
    }();
    return model;
}

void Conv1dRuntime(benchmark::State& state) {
    auto model = conv1dModel();
    MLDictionaryFeatureProvider in({{"x", makeArray({1, ConvC, ConvT}, MLMultiArrayDataType::float32, values(ConvC * ConvT, 1))}});
    for (auto _ : state) {
        auto out = model->prediction(in);
        benchmark::DoNotOptimize(out);
    }
    setRate(state);
}

void Conv1dEquivalentSgemm(benchmark::State& state) {
    const auto w = values(ConvC * ConvC * Kernel, 0.02f), cols = values(ConvC * Kernel * ConvT, 1);
    std::vector<float> y(static_cast<std::size_t>(ConvC * ConvT));
    for (auto _ : state) {
        dnnl_sgemm('N', 'N', ConvC, ConvT, ConvC * Kernel, 1.0f, w.data(), ConvC * Kernel, cols.data(), ConvT, 0.0f, y.data(), ConvT);
        benchmark::DoNotOptimize(y.data());
    }
    setRate(state);
}

// The model's prediction and `sgemm` (a product of the same size, `flops` a run) alternately, timed apart:
// each one's GFLOP/s and the conv's share of the sgemm rate.
template <class Sgemm>
void shareOfSgemm(benchmark::State& state, MLModel& model, const MLDictionaryFeatureProvider& in, double flops, Sgemm sgemm) {
    double conv = 0, gemm = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = model.prediction(in);
        benchmark::DoNotOptimize(out);
        const auto t1 = std::chrono::steady_clock::now();
        sgemm();
        benchmark::ClobberMemory();
        const auto t2 = std::chrono::steady_clock::now();
        conv += seconds(t0, t1);
        gemm += seconds(t1, t2);
    }
    const double total = flops * static_cast<double>(state.iterations());
    state.counters["conv_GFLOPs"] = total / conv * 1e-9;
    state.counters["sgemm_GFLOPs"] = total / gemm * 1e-9;
    state.counters["share"] = gemm / conv;
}

// Both, interleaved; reports each rate and the conv's share of the sgemm rate (goal: at least 0.7).
void Conv1dShareOfSgemm(benchmark::State& state) {
    auto model = conv1dModel();
    MLDictionaryFeatureProvider in({{"x", makeArray({1, ConvC, ConvT}, MLMultiArrayDataType::float32, values(ConvC * ConvT, 1))}});
    const auto w = values(ConvC * ConvC * Kernel, 0.02f), cols = values(ConvC * Kernel * ConvT, 1);
    std::vector<float> y(static_cast<std::size_t>(ConvC * ConvT));
    shareOfSgemm(state, *model, in, 2.0 * ConvC * ConvC * Kernel * ConvT, [&] {
        dnnl_sgemm('N', 'N', ConvC, ConvT, ConvC * Kernel, 1.0f, w.data(), ConvC * Kernel, cols.data(), ConvT, 0.0f, y.data(), ConvT);
    });
}

constexpr std::int64_t PointwiseOut = 1024;

std::shared_ptr<MLModel> pointwiseModel(std::int64_t frames) {
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {1, frames, ConvC});
    auto w = b.constant("w", "fp32", {PointwiseOut, ConvC, 1}, values(PointwiseOut * ConvC, 0.04f));
    auto bias = b.constant("b", "fp32", {PointwiseOut}, values(PointwiseOut, 0.01f, 1));
    auto c = b.op("transpose", "c", {{"x", x}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, ConvC, frames});
    auto y = b.op("conv", "y", {{"x", c}, {"weight", w}, {"bias", bias}}, "fp32", {1, PointwiseOut, frames});
    b.output(b.op("transpose", "z", {{"x", y}, {"perm", b.ints({0, 2, 1})}}, "fp32", {1, frames, PointwiseOut}));
    return MLModel::load(b.write(workDir() / ("pointwise" + std::to_string(frames) + ".mlmodelc")));
}

// Interleaved with dnnl_sgemm on [T, 512] x [512, 1024]; reports the conv's share of the sgemm rate.
void Conv1dPointwiseTimeMajor(benchmark::State& state) {
    const std::int64_t frames = state.range(0);
    auto model = pointwiseModel(frames);
    MLDictionaryFeatureProvider in({{"x", makeArray({1, frames, ConvC}, MLMultiArrayDataType::float32, values(frames * ConvC, 1))}});
    const auto w = values(PointwiseOut * ConvC, 0.04f), x = values(frames * ConvC, 1);
    std::vector<float> y(static_cast<std::size_t>(frames * PointwiseOut));
    shareOfSgemm(state, *model, in, 2.0 * static_cast<double>(frames * ConvC * PointwiseOut), [&] {
        dnnl_sgemm('N', 'T', frames, PointwiseOut, ConvC, 1.0f, x.data(), ConvC, w.data(), ConvC, 0.0f, y.data(), PointwiseOut);
    });
}

// 2-D convolutions of a speech encoder's subsampling front: args C, Co, H, W, kernel, stride ("same" padding).
void Conv2dRuntime(benchmark::State& state) {
    const std::int64_t C = state.range(0), Co = state.range(1), H = state.range(2), W = state.range(3), k = state.range(4),
                       s = state.range(5);
    const std::int64_t Ho = (H + s - 1) / s, Wo = (W + s - 1) / s;
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {1, C, H, W});
    auto w = b.constant("w", "fp32", {Co, C, k, k}, values(Co * C * k * k, 0.05f));
    auto bias = b.constant("b", "fp32", {Co}, values(Co, 0.01f, 1));
    b.output(b.op("conv", "y", {{"x", x}, {"weight", w}, {"bias", bias}, {"strides", b.ints({s, s})}, {"pad_type", b.s("same")}}, "fp32",
                  {1, Co, Ho, Wo}));
    auto model = MLModel::load(b.write(workDir() / ("conv2d-" + std::to_string(C) + "-" + std::to_string(k) + ".mlmodelc")));
    MLDictionaryFeatureProvider in({{"x", makeArray({1, C, H, W}, MLMultiArrayDataType::float32, values(C * H * W, 1))}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(in));
    const double flops = 2.0 * static_cast<double>(Co * Ho * Wo * C * k * k);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate,
                                                   benchmark::Counter::kIs1000);
}

// A filter bank over raw audio: args N, C, Co, W, kernel, stride ("valid" padding).
void Conv1dLongTaps(benchmark::State& state) {
    const std::int64_t N = state.range(0), C = state.range(1), Co = state.range(2), W = state.range(3), k = state.range(4),
                       s = state.range(5);
    const std::int64_t Wo = (W - k) / s + 1;
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {N, C, W});
    auto w = b.constant("w", "fp32", {Co, C, k}, values(Co * C * k, 0.05f));
    b.output(b.op("conv", "y", {{"x", x}, {"weight", w}, {"strides", b.ints({s})}, {"pad_type", b.s("valid")}}, "fp32", {N, Co, Wo}));
    auto model = MLModel::load(b.write(workDir() / ("conv1d-long-" + std::to_string(C) + "-" + std::to_string(Co) + "-" + std::to_string(k) + ".mlmodelc")));
    MLDictionaryFeatureProvider in({{"x", makeArray({N, C, W}, MLMultiArrayDataType::float32, values(N * C * W, 1))}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(in));
    const double flops = 2.0 * static_cast<double>(N * Co * Wo * C * k);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate,
                                                   benchmark::Counter::kIs1000);
}

// The parts of the subsampling front (see the header), each a model of its own.
std::shared_ptr<MLModel> subsamplingModel(std::int64_t frames, int stage, std::vector<std::int64_t>& input) {
    constexpr std::int64_t C = 256, Bins = 128;
    const auto half = [](std::int64_t n) { return (n - 1) / 2 + 1; }; // 3x3, stride 2, padding 1
    const std::int64_t h1 = half(frames), w1 = half(Bins), h2 = half(h1), w2 = half(w1), h3 = half(h2), w3 = half(w2);
    using Shape = std::vector<std::int64_t>;
    MILModelBuilder b;
    int id = 0;
    const auto weight = [&](Shape shape, float scale) {
        std::int64_t n = 1;
        for (auto d : shape) n *= d;
        std::string name = "w";
        name += std::to_string(++id);
        return b.constant(name, "fp32", shape, values(static_cast<std::size_t>(n), scale, static_cast<float>(id)));
    };
    const auto strided = [&](const std::string& name, const MILModelBuilder::Var& x, Shape w, std::int64_t groups, Shape out) {
        return b.op("conv", name,
                    {{"x", x}, {"weight", weight(std::move(w), 0.3f)}, {"bias", weight({C}, 0.05f)}, {"groups", b.i(groups)},
                     {"strides", b.ints({2, 2})}, {"pad_type", b.s("custom")}, {"pad", b.ints({1, 1, 1, 1})}},
                    "fp32", std::move(out));
    };
    const auto pointwise = [&](const std::string& name, const MILModelBuilder::Var& x, Shape out) {
        auto y = b.op("conv", name, {{"x", x}, {"weight", weight({C, C, 1, 1}, 0.06f)}, {"bias", weight({C}, 0.05f)}}, "fp32", out);
        return b.op("relu", name + "_relu", {{"x", y}}, "fp32", std::move(out));
    };
    MILModelBuilder::Var x;
    if (stage <= 1) {
        input = {1, 1, frames, Bins};
        x = b.input("x", "fp32", input);
        auto first = b.op("relu", "r1", {{"x", strided("c1", x, {C, 1, 3, 3}, 1, {1, C, h1, w1})}}, "fp32", {1, C, h1, w1});
        x = strided("d1", first, {C, 1, 3, 3}, C, {1, C, h2, w2});
    }
    if (stage == 0 || stage == 2) {
        if (stage == 2) x = b.input("x", "fp32", input = {1, C, h2, w2});
        x = pointwise("p1", x, {1, C, h2, w2});
    }
    if (stage == 0 || stage == 3) {
        if (stage == 3) x = b.input("x", "fp32", input = {1, C, h2, w2});
        x = strided("d2", x, {C, 1, 3, 3}, C, {1, C, h3, w3});
    }
    if (stage == 0 || stage == 4) {
        if (stage == 4) x = b.input("x", "fp32", input = {1, C, h3, w3});
        x = pointwise("p2", x, {1, C, h3, w3});
    }
    b.output(x);
    return MLModel::load(b.write(workDir() / ("subsampling-" + std::to_string(frames) + "-" + std::to_string(stage) + ".mlmodelc")));
}

void Subsampling(benchmark::State& state) {
    const std::int64_t frames = state.range(0);
    const int stage = static_cast<int>(state.range(1)), threads = static_cast<int>(state.range(2));
    const coreml::ThreadCountScope scope(threads);
    std::vector<std::int64_t> input;
    auto model = subsamplingModel(frames, stage, input);
    std::int64_t count = 1;
    for (auto d : input) count *= d;
    MLDictionaryFeatureProvider in({{"x", makeArray(input, MLMultiArrayDataType::float32, values(static_cast<std::size_t>(count), 1))}});
    benchmark::DoNotOptimize(model->prediction(in));
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(in));
}

void AttentionSoftmax(benchmark::State& state) {
    const coreml::ThreadCountScope scope(static_cast<int>(state.range(0)));
    constexpr std::int64_t Heads = 8, Frames = 188;
    MILModelBuilder b;
    const auto scores = b.op("mul", "scaled", {{"x", b.input("x", "fp32", {1, Heads, Frames, Frames})}, {"y", b.f(0.088f)}}, "fp32",
                             {1, Heads, Frames, Frames});
    b.output(b.op("softmax", "shares", {{"x", scores}, {"axis", b.i(-1)}}, "fp32", {1, Heads, Frames, Frames}));
    const auto model = MLModel::load(b.write(workDir() / "attention-softmax.mlmodelc"));
    MLDictionaryFeatureProvider in(
        {{"x", makeArray({1, Heads, Frames, Frames}, MLMultiArrayDataType::float32, values(Heads * Frames * Frames, 9.0f))}});
    benchmark::DoNotOptimize(model->prediction(in));
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(in));
}

// The norm and three products of a TDT window's attention; `normOut`: the norm is a result too.
std::shared_ptr<MLModel> normProductsModel(bool normOut) {
    constexpr std::int64_t Rows = 188, Width = 1024;
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {Rows, Width});
    auto gamma = b.constant("gamma", "fp32", {Width}, values(Width, 0.5f, 1));
    auto beta = b.constant("beta", "fp32", {Width}, values(Width, 0.1f, 2));
    auto norm = b.op("layer_norm", "norm", {{"x", x}, {"axes", b.ints({-1})}, {"gamma", gamma}, {"beta", beta}, {"epsilon", b.f(1e-5f)}},
                     "fp32", {Rows, Width});
    if (normOut) b.output(norm);
    for (const char* name : {"q", "k", "v"}) {
        const std::string n = name;
        std::vector<float> codes(static_cast<std::size_t>(Width * Width));
        for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<float>(static_cast<int>((i * 7 + i / 1031) % 255) - 127);
        auto q = b.constant(n + "_q", "int8", {Width, Width}, codes);
        auto sc = b.constant(n + "_s", "fp32", {Width}, values(Width, 0.001f, 3));
        auto z = b.constant(n + "_z", "int8", {Width}, std::vector<float>(Width, 0.0f), true);
        auto w = b.op("constexpr_affine_dequantize", n + "_w", {{"quantized_data", q}, {"scale", sc}, {"zero_point", z}, {"axis", b.i(0)}},
                      "fp32", {Width, Width});
        auto bias = b.constant(n + "_b", "fp32", {Width}, values(Width, 0.01f, 4));
        b.output(b.op("linear", n, {{"x", norm}, {"weight", w}, {"bias", bias}}, "fp32", {Rows, Width}));
    }
    MLModelConfiguration config;
    config.allowInt8Arithmetic = true;
    return MLModel::load(b.write(workDir() / (normOut ? "norm-products-apart.mlmodelc" : "norm-products.mlmodelc")), config);
}

void NormProducts(benchmark::State& state) {
    const coreml::ThreadCountScope scope(static_cast<int>(state.range(0)));
    const auto quantized = normProductsModel(false), written = normProductsModel(true);
    // Two inputs in turn: rows asked again would be served by the products' memos.
    const MLDictionaryFeatureProvider in[2] = {
        MLDictionaryFeatureProvider({{"x", makeArray({188, 1024}, MLMultiArrayDataType::float32, values(188 * 1024, 2.0f))}}),
        MLDictionaryFeatureProvider({{"x", makeArray({188, 1024}, MLMultiArrayDataType::float32, values(188 * 1024, 2.0f, 1))}})};
    std::vector<double> a, b;
    const auto time = [&](MLModel& model) {
        const auto at = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model.prediction(in[(a.size() + b.size()) / 2 % 2]));
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count();
    };
    time(*quantized);
    time(*written);
    for (auto _ : state) {
        a.push_back(time(*quantized));
        b.push_back(time(*written));
    }
    const auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double qm = median(a), wm = median(b);
    state.counters["quantized_ms"] = qm;
    state.counters["written_ms"] = wm;
    state.counters["quantized_of_written"] = qm / wm;
}


// Multiply-adds a second of the core's AVX-512 VNNI units: 24 independent chains of products, the best of 5 runs.
__attribute__((target("avx512f,avx512vnni"))) double vnniPeakGmac() {
    double best = 1e30;
    constexpr long kLoops = 4000000;
    for (int run = 0; run < 5; ++run) {
        const auto at = std::chrono::steady_clock::now();
        for (long i = 0; i < kLoops; ++i)
            __asm__ volatile(
#define ONDREL_VNNI(r) "vpdpbusd %%zmm30, %%zmm31, %%zmm" #r "\n\t"
                ONDREL_VNNI(0) ONDREL_VNNI(1) ONDREL_VNNI(2) ONDREL_VNNI(3) ONDREL_VNNI(4) ONDREL_VNNI(5)
                ONDREL_VNNI(6) ONDREL_VNNI(7) ONDREL_VNNI(8) ONDREL_VNNI(9) ONDREL_VNNI(10) ONDREL_VNNI(11)
                ONDREL_VNNI(12) ONDREL_VNNI(13) ONDREL_VNNI(14) ONDREL_VNNI(15) ONDREL_VNNI(16) ONDREL_VNNI(17)
                ONDREL_VNNI(18) ONDREL_VNNI(19) ONDREL_VNNI(20) ONDREL_VNNI(21) ONDREL_VNNI(22) ONDREL_VNNI(23)
#undef ONDREL_VNNI
                ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22",
                "xmm23");
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count());
    }
    return kLoops * 24.0 * 64 / best / 1e9;
}

// Eight feed-forward blocks of a TDT window, 1024 -> 4096 (silu) -> 1024 with the input added, over int8 weights.
std::shared_ptr<MLModel> feedForwardModel() {
    constexpr std::int64_t Rows = 188, Width = 1024, Hidden = 4096, Blocks = 8;
    MILModelBuilder b;
    auto h = b.input("x", "fp32", {Rows, Width});
    const auto linear = [&](const std::string& n, const MILModelBuilder::Var& x, std::int64_t in, std::int64_t out) {
        std::vector<float> codes(static_cast<std::size_t>(in * out));
        for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<float>(static_cast<int>((i * 7 + i / 1031) % 255) - 127);
        auto q = b.constant(n + "_q", "int8", {out, in}, codes);
        auto sc = b.constant(n + "_s", "fp32", {out}, values(static_cast<std::size_t>(out), 0.0005f, 3));
        auto z = b.constant(n + "_z", "int8", {out}, std::vector<float>(static_cast<std::size_t>(out), 0.0f), true);
        auto w = b.op("constexpr_affine_dequantize", n + "_w", {{"quantized_data", q}, {"scale", sc}, {"zero_point", z}, {"axis", b.i(0)}},
                      "fp32", {out, in});
        auto bias = b.constant(n + "_b", "fp32", {out}, values(static_cast<std::size_t>(out), 0.01f, 4));
        return b.op("linear", n, {{"x", x}, {"weight", w}, {"bias", bias}}, "fp32", {Rows, out});
    };
    for (int i = 0; i < Blocks; ++i) {
        const std::string n = "ff" + std::to_string(i);
        auto up = b.op("silu", n + "_act", {{"x", linear(n + "_up", h, Width, Hidden)}}, "fp32", {Rows, Hidden});
        h = b.op("add", n + "_out", {{"x", linear(n + "_down", up, Hidden, Width)}, {"y", h}}, "fp32", {Rows, Width});
    }
    b.output(h);
    MLModelConfiguration config;
    config.allowInt8Arithmetic = true;
    return MLModel::load(b.write(workDir() / "feed-forward-products.mlmodelc"), config);
}

void FeedForwardProducts(benchmark::State& state) {
    const coreml::ThreadCountScope scope(static_cast<int>(state.range(0)));
    const auto model = feedForwardModel();
    // Two inputs in turn: rows asked again would be served by the products' memos.
    const MLDictionaryFeatureProvider in[2] = {
        MLDictionaryFeatureProvider({{"x", makeArray({188, 1024}, MLMultiArrayDataType::float32, values(188 * 1024, 2.0f))}}),
        MLDictionaryFeatureProvider({{"x", makeArray({188, 1024}, MLMultiArrayDataType::float32, values(188 * 1024, 2.0f, 1))}})};
    benchmark::DoNotOptimize(model->prediction(in[1]));
    std::vector<double> runs;
    for (auto _ : state) {
        const auto at = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model->prediction(in[runs.size() % 2]));
        runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
    }
    std::sort(runs.begin(), runs.end());
    const double ms = runs[runs.size() / 2];
    state.counters["ms"] = ms;
    state.counters["gmac_per_s"] = 8.0 * 2 * 188 * 1024 * 4096 / (ms * 1e6);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vnni"))
        state.counters["of_peak"] = state.counters["gmac_per_s"] / (vnniPeakGmac() * static_cast<double>(state.range(0)));
}
} // namespace

BENCHMARK(AttentionSoftmax)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(FeedForwardProducts)->Arg(1)->Arg(4)->ArgName("threads")->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NormProducts)->Arg(1)->Arg(4)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ConformerBlockBusy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ConformerBlockRatio)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Conv1dShareOfSgemm)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Conv1dPointwiseTimeMajor)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Conv2dRuntime)
    ->Args({1, 256, 128, 80, 3, 2})
    ->Args({256, 256, 64, 40, 3, 2})
    ->Args({256, 256, 32, 20, 1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(Subsampling)
    ->ArgsProduct({{1501}, {0, 1, 2, 3, 4}, {1, 4}})
    ->ArgsProduct({{65}, {0, 1, 2, 3, 4}, {1, 4}})
    ->ArgNames({"frames", "stage", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(Conv1dLongTaps)
    ->Args({32, 1, 6, 160000, 991, 270})
    ->Args({1, 1, 6, 160000, 991, 270})
    ->Args({1, 1, 16, 16000, 400, 160})
    ->Args({1, 4, 16, 16000, 64, 8})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(ConformerBlockRuntime)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ConformerBlockRawOneDNN)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Conv1dRuntime)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Conv1dEquivalentSgemm)->Unit(benchmark::kMicrosecond)->UseRealTime();
