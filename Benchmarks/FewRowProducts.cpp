// Few-row products over a prepared weight (weightProduct, 1-8 rows: the streaming step), fp32 and fp16 weights
// stored as rows (read by the stored-row kernels) and as column panels (the panel kernels), on the kernel set the
// caller names (ONDREL_GEMM_KERNELS=avx2 measures the AVX2 kernels on a CPU that also has AVX-512), one thread.
// Two sizes: a weight that stays in L2 (128 x 1,024: the kernels' arithmetic) and a round of eight 4,096 x 1,024
// weights that streams from memory (the feed-forward stack's products). The two layouts of a row run in alternating
// rounds (the machine's drift goes into both alike); rows_ns / panels_ns are the median round's time per product,
// the GB/s the weight bytes a product reads over it, panels_of_rows their ratio.
#include "Platform/CoreML/MIL/Gemm.hpp"
#include "Platform/CoreML/MIL/PackedWeight.hpp"
#include "Platform/CoreML/MIL/WeightPacking.hpp"
#include "Platform/CoreML/Float16.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <omp.h>
#include <vector>

using namespace coreml;
using namespace coreml::mil;

namespace {

std::shared_ptr<PackedWeight> floatWeight(std::int64_t N, std::int64_t K, bool half, bool panels, std::uint32_t seed) {
    auto w = std::make_shared<PackedWeight>();
    w->form = half ? PackedWeight::Form::fp16 : PackedWeight::Form::fp32;
    w->N = N;
    w->K = K;
    w->rowBytes = K * (half ? 2 : 4);
    w->blockN = N;
    w->blockK = K;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(N * w->rowBytes));
    std::uint32_t s = seed * 2654435761u + 1;
    for (std::int64_t i = 0; i < N * K; ++i) {
        s = s * 1664525u + 1013904223u;
        const float v = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.1f;
        if (half) {
            const std::uint16_t h = floatToHalf(v);
            std::memcpy(bytes->data() + 2 * i, &h, 2);
        } else std::memcpy(bytes->data() + 4 * i, &v, 4);
    }
    w->owner = bytes;
    w->data = bytes->data();
    w->ownsData = true;
    if (panels) intoColumnPanels(*w);
    return w;
}

// Args: fp16 (0/1), rows, streaming (0: in L2, 1: from memory).
void FewRows(benchmark::State& state) {
    const bool half = state.range(0) != 0, streaming = state.range(2) != 0;
    const std::int64_t M = state.range(1), N = streaming ? 4096 : 128, K = 1024, count = streaming ? 8 : 1;
    omp_set_num_threads(1);
    std::vector<std::shared_ptr<PackedWeight>> weights[2]; // rows, panels
    for (int p = 0; p < 2; ++p)
        for (std::int64_t i = 0; i < count; ++i) weights[p].push_back(floatWeight(N, K, half, p == 1, static_cast<std::uint32_t>(i + 1)));
    std::vector<float> x(static_cast<std::size_t>(M * K)), bias(static_cast<std::size_t>(N), 0.01f), y(static_cast<std::size_t>(M * N));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i)) / 2;
    std::vector<double> times[2];
    const int calls = streaming ? 8 : 200;
    for (auto _ : state) {
        for (int round = 0; round < 15; ++round)
            for (int p = 0; p < 2; ++p) {
                const auto t0 = std::chrono::steady_clock::now();
                for (int c = 0; c < calls; ++c)
                    weightProduct(x.data(), M, *weights[p][static_cast<std::size_t>(c % count)], bias.data(), y.data(), Activation::relu);
                benchmark::DoNotOptimize(y.data());
                times[p].push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls);
            }
    }
    const double bytes = static_cast<double>(N * K * (half ? 2 : 4));
    for (int p = 0; p < 2; ++p) {
        std::sort(times[p].begin(), times[p].end());
        const double ns = times[p][times[p].size() / 2];
        const char* name = p ? "panels" : "rows";
        state.counters[std::string(name) + "_ns"] = ns;
        state.counters[std::string(name) + "_GB/s"] = bytes / ns;
    }
    state.counters["panels_of_rows"] = state.counters["panels_ns"] / state.counters["rows_ns"];
}

void fewRowArgs(benchmark::internal::Benchmark* b) {
    for (int streaming : {0, 1})
        for (int half : {0, 1})
            for (int rows : {1, 2, 4, 7, 8}) b->Args({half, rows, streaming});
}

} // namespace

BENCHMARK(FewRows)->Apply(fewRowArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
