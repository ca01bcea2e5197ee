// A 24-layer stack of 1024 -> 4096 -> 1024 products (201M weights; each layer linear + bias, relu, linear + bias)
// as one MIL model with its weights stored as fp32, fp16 (constexpr_cast) or int8 (constexpr_affine_dequantize,
// one scale per output channel; "int8arith" is the same model with integer products allowed), run for T = 7
// rows (a streaming chunk) and T = 750 on 1 and 8 threads. Int8ArithmeticError prints how far the integer
// products move the output from the fp32 arithmetic.
//
// Each row reports the time per forward, the weight bandwidth it reaches (weight bytes as stored / time) and
// its ratio to the machine's triad bandwidth with the same thread count ("of_triad"; the goal for T = 7 with fp16
// and int8 weights on 8 threads is >= 0.6). The triad is measured right before and right after the row's timing
// loop and the mean of the two is used ("triad_GB/s"; "triad_after_of_before" shows how far it moved): this
// machine's memory speed drifts by tens of percent within a minute, so a triad measured once at the start would
// put that drift into the ratio. Load rows report the
// load time against reading the weight file once ("of_read", goal <= 2) and the resident growth of the loaded
// model against its weight file ("rss_of_file", goal <= 1.2 for the compressed forms, plus activations); the
// int8arith row holds the codes reordered for the integer products in place of the mapped ones, in 2 MiB pages
// ("huge_of_file": the growth of the process's memory in such pages, about 1 for that row).
//
// ForwardBusy: the fp32 and fp16 stacks at T = 7 on the runtime's default thread count, alone and beside eight
// spinning processes (a busy desktop), in 4 alternating rounds of 5 runs each (BusyMachine.hpp: alternating keeps
// the machine's drift out of the ratio); the busy median should stay within 2x of the quiet one. rounds_lo/hi:
// the range of the rounds' own busy / quiet ratios. ChunksBusy measures the same for independent arithmetic in small
// chunks on as many threads, which fills every core as the stacks do: the floor of that ratio on this machine.
//
// PeerPair (only when make bench-peer starts this program, with ONDREL_PEER_SERVER set): each row of the stack
// in our runtime and in ONNX Runtime on the same graph (Benchmarks/peer), in alternating rounds, ours then
// ONNX Runtime, a short window each, so that both sides of a ratio are measured in the same few seconds rather
// than a minute apart. ours_ms / ort_ms: the median of all runs of all rounds for each side; ours_of_ort their
// ratio; round_N: round N's ratio of its two medians (the spread); weight_GB/s and of_triad as for Forward, from
// our median, against the triad measured before and after the row; out_rel_rms: how far ONNX Runtime's output lies
// from ours on the same input (relative RMS). PeerBusy: both runtimes' medians alone and beside spinning
// processes, as ForwardBusy measures ours, on as many threads as the CPUs this program may run on (taskset) and
// with one spinner per such CPU (the spinners inherit the CPUs): busy_ratio_of_ort is our busy / quiet ratio over
// ONNX Runtime's.
#include "BusyMachine.hpp"
#include "PeerServer.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <omp.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace coreml;
using ondrel::test::MILModelBuilder;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kLayers = 24, kDim = 1024, kHidden = 4096;
constexpr std::int64_t kWeights = kLayers * 2 * kDim * kHidden;

// int8arith: the int8 model loaded with MLModelConfiguration::allowInt8Arithmetic. uint8zp: unsigned 8-bit codes
// with a zero point per row (asymmetric quantisation).
enum class Form { fp32, fp16, int8, int8arith, uint8zp };
const char* formName(Form f) {
    switch (f) {
    case Form::fp32: return "fp32";
    case Form::fp16: return "fp16";
    case Form::int8: return "int8";
    case Form::uint8zp: return "uint8zp";
    default: return "int8arith";
    }
}
double bytesPerWeight(Form f) { return f == Form::fp32 ? 4 : f == Form::fp16 ? 2 : 1; }

fs::path workDir() {
    static foundation::ScopedTemporaryDirectory dir("ondrel-bench-weights");
    return dir.path();
}

// The value of a "Key:  N kB" line of a /proc file, in bytes (0 when the key is missing).
std::uint64_t procBytes(const char* file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

std::uint64_t residentBytes() { return procBytes("/proc/self/status", "VmRSS:"); }

// Bytes of the process's private memory held in 2 MiB pages.
std::uint64_t hugePageBytes() { return procBytes("/proc/self/smaps_rollup", "AnonHugePages:"); }

// Deterministic weights of about unit variance after scaling by 1/sqrt(fan-in).
std::vector<float> weights(std::int64_t count, std::uint32_t seed, float scale) {
    std::vector<float> v(static_cast<std::size_t>(count));
    std::uint32_t s = seed * 2654435761u + 1;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 3.4f * scale;
    }
    return v;
}

MILModelBuilder::Var weightVar(MILModelBuilder& b, Form form, const std::string& name, std::int64_t out, std::int64_t in,
                               std::uint32_t seed) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(in));
    std::vector<float> w = weights(out * in, seed, scale);
    if (form == Form::fp32) return b.constant(name, "fp32", {out, in}, w);
    if (form == Form::fp16) {
        auto h = b.constant(name + "_h", "fp16", {out, in}, w);
        return b.op("constexpr_cast", name, {{"source", h}, {"output_dtype", b.s("fp32")}}, "fp32", {out, in});
    }
    std::vector<float> q(w.size()), scales(static_cast<std::size_t>(out));
    if (form == Form::uint8zp) {
        // uint8, one scale and zero point per output row over the row's range
        std::vector<float> zeros(static_cast<std::size_t>(out));
        for (std::int64_t r = 0; r < out; ++r) {
            const float* row = w.data() + r * in;
            float lo = 0.0f, hi = 0.0f;
            for (std::int64_t k = 0; k < in; ++k) lo = std::min(lo, row[k]), hi = std::max(hi, row[k]);
            const float scale = std::max(hi - lo, 1e-12f) / 255.0f, zero = std::nearbyint(-lo / scale);
            scales[static_cast<std::size_t>(r)] = scale;
            zeros[static_cast<std::size_t>(r)] = zero;
            for (std::int64_t k = 0; k < in; ++k)
                q[static_cast<std::size_t>(r * in + k)] = std::clamp(std::nearbyint(row[k] / scale) + zero, 0.0f, 255.0f);
        }
        auto d = b.constant(name + "_q", "uint8", {out, in}, q);
        auto s = b.constant(name + "_s", "fp32", {out}, scales);
        auto z = b.constant(name + "_z", "uint8", {out}, zeros);
        return b.op("constexpr_affine_dequantize", name, {{"quantized_data", d}, {"scale", s}, {"zero_point", z}, {"axis", b.i(0)}}, "fp32",
                    {out, in});
    }
    // int8, symmetric, one scale per output row
    for (std::int64_t r = 0; r < out; ++r) {
        float m = 1e-12f;
        for (std::int64_t k = 0; k < in; ++k) m = std::max(m, std::fabs(w[static_cast<std::size_t>(r * in + k)]));
        scales[static_cast<std::size_t>(r)] = m / 127.0f;
        for (std::int64_t k = 0; k < in; ++k)
            q[static_cast<std::size_t>(r * in + k)] = std::nearbyint(w[static_cast<std::size_t>(r * in + k)] / scales[static_cast<std::size_t>(r)]);
    }
    auto d = b.constant(name + "_q", "int8", {out, in}, q);
    auto s = b.constant(name + "_s", "fp32", {out}, scales);
    auto z = b.constant(name + "_z", "int8", {out}, std::vector<float>(static_cast<std::size_t>(out), 0.0f));
    return b.op("constexpr_affine_dequantize", name, {{"quantized_data", d}, {"scale", s}, {"zero_point", z}, {"axis", b.i(0)}}, "fp32", {out, in});
}

// The model folder of one form (written once), taking 1 to 1024 rows.
fs::path stackFolder(Form form) {
    if (form == Form::int8arith) form = Form::int8;
    const fs::path folder = workDir() / (std::string("stack_") + formName(form) + ".mlmodelc");
    if (fs::exists(folder)) return folder;
    constexpr std::int64_t T = -1;
    MILModelBuilder b(MILModelBuilder::Dialect::program13);
    auto h = b.flexibleInput("x", "fp32", {T, kDim}, {{1, 1024}, {kDim, kDim}}, {7, kDim});
    for (std::int64_t l = 0; l < kLayers; ++l) {
        // Appended, not "l" + string: GCC 12 sees a false overlap (-Wrestrict) in that insert at 0.
        const std::string p = std::string("l").append(std::to_string(l)).append("_");
        auto w1 = weightVar(b, form, p + "w1", kHidden, kDim, static_cast<std::uint32_t>(2 * l + 1));
        auto b1 = b.constant(p + "b1", "fp32", {kHidden}, weights(kHidden, static_cast<std::uint32_t>(1000 + l), 0.1f));
        auto w2 = weightVar(b, form, p + "w2", kDim, kHidden, static_cast<std::uint32_t>(2 * l + 2));
        auto b2 = b.constant(p + "b2", "fp32", {kDim}, weights(kDim, static_cast<std::uint32_t>(2000 + l), 0.1f));
        auto u = b.op("linear", p + "u", {{"x", h}, {"weight", w1}, {"bias", b1}}, "fp32", {T, kHidden});
        auto r = b.op("relu", p + "r", {{"x", u}}, "fp32", {T, kHidden});
        h = b.op("linear", p + "y", {{"x", r}, {"weight", w2}, {"bias", b2}}, "fp32", {T, kDim});
    }
    b.output(h);
    return b.write(folder);
}

std::shared_ptr<MLModel> stackModel(Form form) {
    static std::map<int, std::shared_ptr<MLModel>> cache;
    auto& m = cache[static_cast<int>(form)];
    MLModelConfiguration config;
    config.allowInt8Arithmetic = form == Form::int8arith;
    if (!m) m = MLModel::load(stackFolder(form), config);
    return m;
}

// STREAM triad a = b + s * c over arrays far larger than the caches; bytes moved = 3 arrays (the write counted
// once). The best of 3 passes after a warm-up pass. The arrays are made and touched once and kept, so that a
// measurement costs only its passes (about 0.15 s on one thread).
double triadBytesPerSecond(int threads) {
    constexpr std::size_t n = std::size_t{1} << 25; // 128 MiB per array
    static std::vector<float> a(n), b(n, 1.0f), c(n, 2.0f);
    double best = 0;
    for (int pass = 0; pass < 4; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(threads) schedule(static)
        for (std::size_t i = 0; i < n; ++i) a[i] = b[i] + 0.5f * c[i];
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (pass > 0) best = std::max(best, 3.0 * 4.0 * static_cast<double>(n) / s);
    }
    benchmark::DoNotOptimize(a.data());
    return best;
}

void Triad(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    double bw = 0;
    for (auto _ : state) bw = triadBytesPerSecond(threads);
    state.counters["GB/s"] = bw / 1e9;
}

// The runtime's thread count for a scope.
class ThreadCount {
public:
    explicit ThreadCount(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~ThreadCount() { omp_set_num_threads(previous_); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int previous_;
};

std::string rowLabel(Form form, std::int64_t T, int threads) {
    return std::string(formName(form)) + " T=" + std::to_string(T) + " threads=" + std::to_string(threads);
}

void Forward(benchmark::State& state) {
    const auto form = static_cast<Form>(state.range(0));
    const std::int64_t T = state.range(1);
    const int threads = static_cast<int>(state.range(2));
    auto model = stackModel(form);
    std::vector<float> x = weights(T * kDim, 7, 1.0f);
    MLDictionaryFeatureProvider in({{"x", makeArray({T, kDim}, MLMultiArrayDataType::float32, x)}});
    double triadBefore = 0;
    {
        ThreadCount count(threads);
        benchmark::DoNotOptimize(model->prediction(in)); // first touch of the weights
        triadBefore = triadBytesPerSecond(threads);
        for (auto _ : state) {
            auto out = model->prediction(in);
            benchmark::DoNotOptimize(out);
        }
    }
    const double triadAfter = triadBytesPerSecond(threads), triad = (triadBefore + triadAfter) / 2;
    const double bytes = static_cast<double>(kWeights) * bytesPerWeight(form);
    state.counters["weight_GB/s"] = benchmark::Counter(bytes * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
    state.counters["of_triad"] = benchmark::Counter(bytes * static_cast<double>(state.iterations()) / triad, benchmark::Counter::kIsRate);
    state.counters["triad_GB/s"] = triad / 1e9;
    state.counters["triad_after_of_before"] = triadAfter / triadBefore;
    state.SetLabel(rowLabel(form, T, threads));
}

// Load of a freshly written model against one read of its weight file, and the resident growth it brings.
void Load(benchmark::State& state) {
    const auto form = static_cast<Form>(state.range(0));
    const fs::path folder = stackFolder(form);
    const fs::path file = folder / "weights" / "weight.bin";
    const double fileBytes = static_cast<double>(fs::file_size(file));
    double readSeconds = 1e30, loadSeconds = 1e30, rssGrowth = 0, hugeGrowth = 0;
    for (auto _ : state) {
        {
            std::vector<char> buffer(std::size_t{1} << 24);
            std::ifstream in(file, std::ios::binary);
            const auto t0 = std::chrono::steady_clock::now();
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) benchmark::DoNotOptimize(buffer.data());
            readSeconds = std::min(readSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        const std::uint64_t before = residentBytes(), hugeBefore = hugePageBytes();
        const auto t0 = std::chrono::steady_clock::now();
        MLModelConfiguration config;
        config.allowInt8Arithmetic = form == Form::int8arith;
        auto model = MLModel::load(folder, config);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        loadSeconds = std::min(loadSeconds, s);
        std::vector<float> x = weights(7 * kDim, 7, 1.0f);
        benchmark::DoNotOptimize(model->prediction(MLDictionaryFeatureProvider({{"x", makeArray({7, kDim}, MLMultiArrayDataType::float32, x)}})));
        rssGrowth = static_cast<double>(residentBytes() - before);
        hugeGrowth = static_cast<double>(hugePageBytes()) - static_cast<double>(hugeBefore);
        state.counters["weightBytes_of_file"] = static_cast<double>(model->weightBytes()) / fileBytes;
    }
    state.counters["load_s"] = loadSeconds;
    state.counters["read_s"] = readSeconds;
    state.counters["of_read"] = loadSeconds / readSeconds;
    state.counters["file_MB"] = fileBytes / 1e6;
    state.counters["rss_of_file"] = rssGrowth / fileBytes;
    state.counters["huge_of_file"] = hugeGrowth / fileBytes;
    state.SetLabel(formName(form));
}

// The int8 model's output with integer products against its fp32 arithmetic, on a streaming chunk:
// the largest difference and the root mean square difference, relative to the largest output.
void Int8ArithmeticError(benchmark::State& state) {
    std::vector<float> x = weights(7 * kDim, 7, 1.0f);
    MLDictionaryFeatureProvider in({{"x", makeArray({7, kDim}, MLMultiArrayDataType::float32, x)}});
    std::vector<float> exact, integers;
    for (auto _ : state) {
        exact = readFloats(*multiArrayFeature(*stackModel(Form::int8)->prediction(in), stackModel(Form::int8)->modelDescription().outputNames.at(0)));
        integers = readFloats(*multiArrayFeature(*stackModel(Form::int8arith)->prediction(in), stackModel(Form::int8arith)->modelDescription().outputNames.at(0)));
    }
    double largest = 0, maxDiff = 0, squares = 0;
    for (std::size_t i = 0; i < exact.size(); ++i) {
        largest = std::max(largest, static_cast<double>(std::fabs(exact[i])));
        const double d = std::fabs(static_cast<double>(exact[i]) - integers[i]);
        maxDiff = std::max(maxDiff, d);
        squares += d * d;
    }
    state.counters["max_err_of_max"] = maxDiff / largest;
    state.counters["rms_err_of_max"] = std::sqrt(squares / static_cast<double>(exact.size())) / largest;
}

void ForwardBusy(benchmark::State& state) {
    const auto form = static_cast<Form>(state.range(0));
    auto model = stackModel(form);
    std::vector<float> x = weights(7 * kDim, 7, 1.0f);
    MLDictionaryFeatureProvider in({{"x", makeArray({7, kDim}, MLMultiArrayDataType::float32, x)}});
    ondrel::bench::QuietAndBusy r;
    for (auto _ : state) r = ondrel::bench::quietAndBusy([&] { benchmark::DoNotOptimize(model->prediction(in)); }, 4, 5);
    ondrel::bench::setCounters(state, r);
    state.SetLabel(std::string(formName(form)) + " T=7 threads=" + std::to_string(omp_get_max_threads()));
}

// The same measurement of work that needs no memory and no runtime: as many threads as ForwardBusy uses take
// small chunks of arithmetic from a shared counter until 1,600 are done (~60 ms quiet). It fills every core when
// the machine is quiet and needs the same processor time when it is busy: the floor of busy_of_quiet for such
// work on this machine.
void ChunksBusy(benchmark::State& state) {
    const int threads = omp_get_max_threads();
    const auto run = [threads] {
        std::atomic<int> next{0};
        std::vector<std::thread> team;
        for (int t = 0; t < threads; ++t)
            team.emplace_back([&next] {
                while (next.fetch_add(1, std::memory_order_relaxed) < 1600) {
                    volatile double v = 1.0;
                    for (int k = 0; k < 100'000; ++k) v = v * 1.0000001 + 1e-9;
                }
            });
        for (auto& t : team) t.join();
    };
    ondrel::bench::QuietAndBusy r;
    for (auto _ : state) r = ondrel::bench::quietAndBusy(run, 4, 5);
    ondrel::bench::setCounters(state, r);
    state.SetLabel("threads=" + std::to_string(threads));
}

void PeerPair(benchmark::State& state) {
    constexpr int kRounds = 3, kMinRuns = 2;
    constexpr double kWindowSeconds = 0.5;
    const auto form = static_cast<Form>(state.range(0));
    const std::int64_t T = state.range(1);
    const int threads = static_cast<int>(state.range(2));
    state.SetLabel(rowLabel(form, T, threads));
    const std::string what = std::string(formName(form)) + " " + std::to_string(threads) + " " + std::to_string(T);
    auto model = stackModel(form);
    std::vector<float> x(static_cast<std::size_t>(T * kDim));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = ondrel::bench::peerInputValue(i); // ONNX Runtime's input too
    MLDictionaryFeatureProvider in({{"x", makeArray({T, kDim}, MLMultiArrayDataType::float32, x)}});
    ThreadCount count(threads);
    std::vector<double> ours, theirs;
    double outDifference = 0;
    std::vector<double> roundRatios;
    double triad = 0;
    for (auto _ : state) {
        try {
            ondrel::bench::Peer::instance().ask("prepare " + what);
            benchmark::DoNotOptimize(model->prediction(in)); // first touch of the weights
            triad = triadBytesPerSecond(threads);
            for (int round = 0; round < kRounds; ++round) {
                const std::vector<double> o = ondrel::bench::timeWindow([&] { benchmark::DoNotOptimize(model->prediction(in)); }, kWindowSeconds, kMinRuns);
                const std::vector<double> t = ondrel::bench::Peer::instance().times("time " + what + " " + std::to_string(kWindowSeconds) + " " + std::to_string(kMinRuns));
                roundRatios.push_back(ondrel::bench::median(o) / ondrel::bench::median(t));
                ours.insert(ours.end(), o.begin(), o.end());
                theirs.insert(theirs.end(), t.begin(), t.end());
            }
            triad = (triad + triadBytesPerSecond(threads)) / 2;
            const auto out = model->prediction(in);
            outDifference = ondrel::bench::peerOutputDifference(*multiArrayFeature(*out, *out->featureNames().begin()), what);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    if (state.error_occurred()) return;
    const double oursMs = ondrel::bench::median(ours), theirsMs = ondrel::bench::median(theirs);
    state.counters["ours_ms"] = oursMs;
    state.counters["ort_ms"] = theirsMs;
    state.counters["ours_of_ort"] = oursMs / theirsMs;
    for (std::size_t r = 0; r < roundRatios.size(); ++r) state.counters["round_" + std::to_string(r + 1)] = roundRatios[r];
    state.counters["ours_runs"] = static_cast<double>(ours.size());
    state.counters["ort_runs"] = static_cast<double>(theirs.size());
    const double bytesPerSecond = static_cast<double>(kWeights) * bytesPerWeight(form) / (oursMs * 1e-3);
    state.counters["weight_GB/s"] = bytesPerSecond / 1e9;
    state.counters["of_triad"] = bytesPerSecond / triad;
    state.counters["triad_GB/s"] = triad / 1e9;
    state.counters["out_rel_rms"] = outDifference;
}

// The number of CPUs this process may run on.
int allowedCpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return std::max(1, CPU_COUNT(&allowed));
}

// PeerBusy (with PeerPair): the stack at T = 7 in both runtimes on one thread per CPU this program may use,
// alone and beside as many spinning processes on the same CPUs, the phases alternating as in ForwardBusy, each
// phase running ours and then ONNX Runtime (its first run of a phase untimed, as ours).
void PeerBusy(benchmark::State& state) {
    constexpr int kRounds = 4, kRuns = 5;
    const int kThreads = allowedCpus();
    const auto form = static_cast<Form>(state.range(0));
    state.SetLabel(rowLabel(form, 7, kThreads));
    const std::string what = std::string(formName(form)) + " " + std::to_string(kThreads) + " 7";
    auto model = stackModel(form);
    std::vector<float> x = weights(7 * kDim, 7, 1.0f);
    MLDictionaryFeatureProvider in({{"x", makeArray({7, kDim}, MLMultiArrayDataType::float32, x)}});
    ThreadCount count(kThreads);
    std::vector<double> ours[2], theirs[2]; // [quiet, busy]
    const auto phase = [&](int busy) {
        ondrel::bench::timeRuns([&] { benchmark::DoNotOptimize(model->prediction(in)); }, kRuns, ours[busy]);
        const std::vector<double> t = ondrel::bench::Peer::instance().times("time " + what + " 0 " + std::to_string(kRuns + 1));
        theirs[busy].insert(theirs[busy].end(), t.begin() + 1, t.end()); // the server runs at least kRuns + 1
    };
    for (auto _ : state) {
        try {
            ondrel::bench::Peer::instance().ask("prepare " + what);
            for (int round = 0; round < kRounds; ++round) {
                phase(0);
                ondrel::bench::BusyProcesses load(kThreads);
                phase(1);
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    if (state.error_occurred()) return;
    using ondrel::bench::median;
    state.counters["ours_quiet_ms"] = median(ours[0]);
    state.counters["ours_busy_ms"] = median(ours[1]);
    state.counters["ours_busy_of_quiet"] = median(ours[1]) / median(ours[0]);
    state.counters["ort_quiet_ms"] = median(theirs[0]);
    state.counters["ort_busy_ms"] = median(theirs[1]);
    state.counters["ort_busy_of_quiet"] = median(theirs[1]) / median(theirs[0]);
    state.counters["busy_ratio_of_ort"] = state.counters["ours_busy_of_quiet"] / state.counters["ort_busy_of_quiet"];
    state.counters["spinners"] = kThreads;
}

// The table's rows, in the order that changes ONNX Runtime's session (form and threads) least often.
void peerArgs(benchmark::internal::Benchmark* b) {
    for (int form = 0; form < 4; ++form)
        for (int threads : {1, 8})
            for (std::int64_t T : {7, 750}) b->Args({form, T, threads});
}

void forwardArgs(benchmark::internal::Benchmark* b) {
    for (int form = 0; form < 4; ++form)
        for (std::int64_t T : {7, 750})
            for (int threads : {1, 8}) b->Args({form, T, threads});
    for (int threads : {1, 8}) b->Args({static_cast<int>(Form::uint8zp), 7, threads});
}

} // namespace

BENCHMARK(Triad)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Load)->DenseRange(0, 3)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(Int8ArithmeticError)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ForwardBusy)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ChunksBusy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Forward)->Apply(forwardArgs)->MinTime(1.0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only for make bench-peer, which starts ONNX Runtime's side.
[[maybe_unused]] const bool peerRegistered =
    std::getenv("ONDREL_PEER_SERVER") && benchmark::RegisterBenchmark("PeerPair", PeerPair)->Apply(peerArgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
[[maybe_unused]] const bool peerBusyRegistered =
    std::getenv("ONDREL_PEER_SERVER") && benchmark::RegisterBenchmark("PeerBusy", PeerBusy)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
