// Loading a v3 TDT tone bundle from a warm cache through AsrModels::load (the catalogue's presence
// checks, layout validation and logging, plus the vocabulary) against the four bare MLModel::load calls of
// the same files. The encoder carries 8 identity 1024x1024 layers so that opening the models is real work.
// The program prints both times per load and their ratio at the end (the goal: at most 1.2).
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"
#include "Support/TdtToneBundle.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

using solvane::AsrModelVersion;

struct Fixture {
    foundation::ScopedTemporaryDirectory dir;
    std::filesystem::path folder;
    Fixture() : folder(dir.path() / solvane::folderName(solvane::Repo::parakeetV3)) {
        ondrel::test::writeTdtToneBundle(folder, {.version = AsrModelVersion::v3, .encoderDepth = 8});
        solvane::ModelHub::setOfflineMode(true); // a warm cache needs no network
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double secondsPerLoad[2] = {0, 0};

template <typename Load> void measure(benchmark::State& state, int slot, Load load) {
    std::int64_t runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        load();
        ++runs;
    }
    secondsPerLoad[slot] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(runs);
}

void BM_TdtV3LoadThroughAsrModels(benchmark::State& state) {
    const auto& f = fixture();
    measure(state, 0, [&] { benchmark::DoNotOptimize(solvane::AsrModels::load(f.folder)); });
}

void BM_TdtV3FourBareModelLoads(benchmark::State& state) {
    const auto& f = fixture();
    const auto configuration = solvane::AsrModels::defaultConfiguration();
    measure(state, 1, [&] {
        for (const char* file :
             {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
            benchmark::DoNotOptimize(coreml::MLModel::load(f.folder / file, *configuration));
        }
    });
}

BENCHMARK(BM_TdtV3LoadThroughAsrModels)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TdtV3FourBareModelLoads)->Unit(benchmark::kMillisecond)->MinTime(1.0);

struct Report {
    ~Report() {
        if (secondsPerLoad[0] > 0 && secondsPerLoad[1] > 0) {
            std::printf("v3 load: AsrModels::load %.2f ms, four bare MLModel::load %.2f ms, "
                        "ratio %.3f (goal <= 1.2)\n",
                        secondsPerLoad[0] * 1e3, secondsPerLoad[1] * 1e3,
                        secondsPerLoad[0] / secondsPerLoad[1]);
        }
    }
} report;

} // namespace
