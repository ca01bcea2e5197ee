// The integer panel kernels alone on the blocks of a many-row product (blockProducts: the encoder's 188-row windows,
// 32 rows a call), one thread, on each kernel set this CPU runs (ONDREL_GEMM_KERNELS): a 4,096 x 1,024 weight taken
// as largeInt8Product takes it on one thread, four panels of depth 1,024 a share, every block of rows over a share
// before the next; and a 1,024 x 4,096 weight, a panel of depth 4,096 a share. GMAC/s: multiply-adds of the median
// round over its time (a round: the whole weight for all the rows).
#include "Platform/CoreML/MIL/Int8Kernels.hpp"
#include "Platform/Foundation/Environment.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using namespace coreml::mil::gemm;

namespace {

// Args: kernel set (1 avx2, 2 avxvnni, 3 avx512), rows, depth (1,024: four panels a share; 4,096: one).
void BlockProducts(benchmark::State& state) {
    static const char* const names[] = {"scalar", "avx2", "avxvnni", "avx512"};
    const auto set = static_cast<Int8Kernels>(state.range(0));
    const std::int64_t M = state.range(1), depth = state.range(2);
    const foundation::environment::ScopedOverride force("ONDREL_GEMM_KERNELS", names[state.range(0)]);
    if (int8Kernels() != set) {
        state.SkipWithError("this CPU does not run the set");
        return;
    }
    const std::int64_t N = depth == 1024 ? 4096 : 1024, panelCount = N / 64, perShare = depth == 1024 ? 4 : 1;
    std::vector<std::int8_t> panels(static_cast<std::size_t>(N * depth));
    std::uint32_t s = 1;
    for (auto& v : panels) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<std::int8_t>(s >> 24);
    }
    std::vector<std::uint8_t> u(static_cast<std::size_t>(M * depth));
    for (auto& v : u) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(s >> 24);
    }
    const PanelProducts products = blockProducts(set);
    const std::int64_t rowsPerBlock = blockRows(set);
    std::vector<std::int32_t> out(static_cast<std::size_t>(perShare * kBlockMaxRows * 64));
    std::vector<double> seconds;
    for (auto _ : state) {
        for (int round = 0; round < 7; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            for (std::int64_t p0 = 0; p0 < panelCount; p0 += perShare)
                for (std::int64_t m0 = 0; m0 < M; m0 += rowsPerBlock)
                    products(u.data() + m0 * depth, depth, static_cast<int>(std::min(rowsPerBlock, M - m0)),
                             panels.data() + p0 * depth * 64, depth, perShare, out.data());
            benchmark::DoNotOptimize(out.data());
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    state.counters["ms"] = median * 1e3;
    state.counters["GMAC/s"] = static_cast<double>(M * N * depth) / median / 1e9;
    state.SetLabel(names[state.range(0)]);
}

void blockArgs(benchmark::internal::Benchmark* b) {
    for (int set : {1, 2, 3})
        for (int depth : {1024, 4096})
            for (int rows : {7, 188}) b->Args({set, rows, depth});
}

} // namespace

BENCHMARK(BlockProducts)->Apply(blockArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
