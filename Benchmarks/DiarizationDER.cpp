// Speed of the diarization error rate: the assignment at 128 and 256 speakers (O(n^3): doubling n should
// cost at most about 9x), and whole scoring of 1 h and 2 h of turns at a 10 ms step (linear: about 2x).
#include "Solvane/Diarizer/Core/DiarizationDER.hpp"
#include "Solvane/Diarizer/Core/Hungarian.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

void BM_HungarianSolve(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::mt19937 rng(11);
    std::vector<std::int64_t> cost(n * n);
    for (auto& c : cost)
        c = static_cast<std::int64_t>(rng() % 100000);
    for (auto _ : state)
        benchmark::DoNotOptimize(solvane::Hungarian::solve(cost, n));
}
BENCHMARK(BM_HungarianSolve)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

// Turns of 2 to 8 s among four speakers; the hypothesis moves every boundary and renames two speakers.
std::vector<solvane::DERSpeakerSegment> turns(double seconds, unsigned seed, bool hypothesis) {
    std::mt19937 rng(seed);
    std::vector<solvane::DERSpeakerSegment> out;
    for (double t = 0.0; t < seconds;) {
        const double length = 2.0 + (rng() % 600) / 100.0;
        const int speaker = static_cast<int>(rng() % 4);
        // Appended, not "h" + string: GCC 12 sees a false overlap (-Wrestrict) in that insert at 0.
        std::string label =
            std::string(hypothesis ? "h" : "r").append(std::to_string(hypothesis ? (speaker + 1) % 4 : speaker));
        const double shift = hypothesis ? ((rng() % 60) / 100.0 - 0.3) : 0.0;
        out.push_back({std::move(label), t + shift, t + length + shift});
        t += length + 0.2;
    }
    return out;
}

void BM_DiarizationDER(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0)) * 3600.0;
    const auto ref = turns(seconds, 1, false), hyp = turns(seconds, 1, true);
    for (auto _ : state)
        benchmark::DoNotOptimize(solvane::DiarizationDER::compute(ref, hyp, 0.01, 0.25));
    state.SetLabel(std::to_string(state.range(0)) + " h");
}
BENCHMARK(BM_DiarizationDER)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
