// A whole offline run on 10 minutes of tone conversation with the tone offline models: the two concurrent
// stages of process (the longer of the segmentation and extraction threads) should take at most 1.15x the
// longer of the two stages run alone (segmentation alone; extraction alone over its finished output),
// measured in the same run ("overLongerStage"). The run's stage timings and bottleneck are printed once.
// Reconstruction over 1 h and 2 h of windows: buildSegments should at most double, within 2.2x.
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineReconstruction.hpp"
#include "Solvane/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Solvane/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Support/OfflineDiarizerToneModels.hpp"
#include "Support/ToneConversation.hpp"

#include "BusyMachine.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kAudioSeconds = 600.0;

const solvane::OfflineDiarizerModels& models() {
    static const foundation::ScopedTemporaryDirectory dir;
    static const solvane::OfflineDiarizerModels set = [] {
        const auto folder = ondrel::test::writeOfflineDiarizerToneModels(dir.path());
        const auto load = [&](const char* name) { return coreml::MLModel::load(folder / name); };
        return solvane::OfflineDiarizerModels(load("Segmentation.mlmodelc"), load("FBank.mlmodelc"),
                                              load("Embedding.mlmodelc"), load("PldaRho.mlmodelc"),
                                              solvane::OfflineDiarizerModels::loadPLDAPsi(folder), 0.0);
    }();
    return set;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_OfflineProcess(benchmark::State& state) {
    const std::vector<float> samples = ondrel::test::makeToneConversation(kAudioSeconds, 5).samples;
    const solvane::ArrayAudioSampleSource source(samples);
    const solvane::OfflineDiarizerConfig config;
    solvane::OfflineDiarizerManager manager(config);
    manager.initialize(models());
    const auto model = [](const auto& m) { return std::make_shared<solvane::CoreMLOfflineModel>(m); };
    const solvane::CoreMLOfflineModel segmentationModel(models().segmentationModel());
    const auto extractor = solvane::OfflineEmbeddingExtractor::make(
        model(models().fbankModel()), model(models().embeddingModel()),
        solvane::PLDATransform(model(models().pldaRhoModel()), models().pldaPsi()), config);

    double alone = 0.0;
    double together = 0.0;
    double aloneCpu = 0.0, aloneWall = 0.0, processCpu = 0.0, processWall = 0.0;
    double segmentationAloneLast = 0.0;
    double extractionAloneLast = 0.0;
    double segmentationCpu = 0.0, segmentationWall = 0.0, extractionCpu = 0.0, extractionWall = 0.0;
    double firstAlone = 0.0, firstTogether = 0.0;
    bool first = true;
    solvane::PipelineTimings timings;
    for (auto _ : state) {
        state.PauseTiming();
        double cpu = ondrel::bench::processCpuMilliseconds();
        auto start = Clock::now();
        const auto segmentation =
            solvane::OfflineSegmentationProcessor().process(source, segmentationModel, config);
        const double segmentationAlone = seconds(Clock::now() - start);
        const double afterSegmentation = ondrel::bench::processCpuMilliseconds();
        start = Clock::now();
        benchmark::DoNotOptimize(extractor.extractEmbeddings(source, segmentation));
        const double extractionAlone = seconds(Clock::now() - start);
        const double afterExtraction = ondrel::bench::processCpuMilliseconds();
        aloneCpu += (afterExtraction - cpu) / 1e3;
        if (!first) {
            segmentationCpu += (afterSegmentation - cpu) / 1e3;
            extractionCpu += (afterExtraction - afterSegmentation) / 1e3;
            segmentationWall += segmentationAlone;
            extractionWall += extractionAlone;
        }
        aloneWall += segmentationAlone + extractionAlone;
        state.ResumeTiming();

        cpu = ondrel::bench::processCpuMilliseconds();
        start = Clock::now();
        const solvane::DiarizationResult result = manager.process(samples);
        processCpu += (ondrel::bench::processCpuMilliseconds() - cpu) / 1e3;
        processWall += seconds(Clock::now() - start);
        timings = *result.timings;
        alone += std::max(segmentationAlone, extractionAlone);
        segmentationAloneLast = segmentationAlone;
        extractionAloneLast = extractionAlone;
        together += std::max(timings.segmentationSeconds, timings.embeddingExtractionSeconds);
        if (first) {
            firstAlone = alone;
            firstTogether = together;
            first = false;
        }
    }
    state.counters["overLongerStage"] = together / alone;
    // The same over the runs after the first: the first run in the process pays for new threads, pools and
    // memory in both measurements, which brings the ratio of that run near 1.
    if (state.iterations() > 1)
        state.counters["overLongerStage_warm"] = (together - firstTogether) / (alone - firstAlone);
    // Cores kept busy on average by the two stages run one after the other, and by the whole run (the stages
    // together, then clustering on one thread): stages that each keep more than half the cores busy alone cannot
    // overlap within 1.15x on a machine that gives the process no more cores than that.
    state.counters["alone_busy_cores"] = aloneCpu / aloneWall;
    // Each stage alone over the runs after the first: its processor time per run (ms) and the cores it kept
    // busy. Run with ONDREL_THREADS=1, the processor times are the stages' work: work A + work B over the cores
    // is the least the two stages can take together, however well they overlap.
    if (state.iterations() > 1) {
        const double runs = static_cast<double>(state.iterations() - 1);
        state.counters["segmentation_cpu_ms"] = segmentationCpu / runs * 1e3;
        state.counters["extraction_cpu_ms"] = extractionCpu / runs * 1e3;
        state.counters["segmentation_busy_cores"] = segmentationCpu / segmentationWall;
        state.counters["extraction_busy_cores"] = extractionCpu / extractionWall;
    }
    state.counters["process_busy_cores"] = processCpu / processWall;
    state.counters["load1"] = ondrel::bench::loadAverage();
    state.counters["xRealTime"] = benchmark::Counter(kAudioSeconds * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    std::fprintf(stderr,
                 "last run (s): alone segmentation %.3f, extraction %.3f; in process segmentation %.3f, "
                 "embedding %.3f, clustering %.3f, post-processing %.3f, total %.3f; bottleneck: %s\n",
                 segmentationAloneLast, extractionAloneLast, timings.segmentationSeconds,
                 timings.embeddingExtractionSeconds, timings.speakerClusteringSeconds,
                 timings.postProcessingSeconds, timings.totalProcessingSeconds,
                 timings.bottleneckStage().c_str());
}
BENCHMARK(BM_OfflineProcess)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Windows every 2 s of 589 frames, three slots taking turns over three clusters with some overlap.
void BM_BuildSegments(benchmark::State& state) {
    const auto hours = state.range(0);
    const std::int64_t windows = hours * 1800;
    constexpr std::int64_t frames = 589;
    solvane::SegmentationOutput segmentation;
    segmentation.numChunks = windows;
    segmentation.numFrames = frames;
    segmentation.numSpeakers = 3;
    segmentation.frameDuration = 10.0 / frames;
    std::vector<std::vector<std::int64_t>> clusters;
    std::srand(7);
    for (std::int64_t c = 0; c < windows; ++c) {
        for (std::int64_t f = 0; f < frames; ++f) {
            const std::int64_t t = c * 118 + f; // 118 frames ~ 2 s
            float row[3] = {0.0f, 0.0f, 0.0f};
            row[(t / 300) % 3] = 1.0f;
            if (t % 300 > 270) row[(t / 300 + 1) % 3] = 1.0f;
            segmentation.speakerWeights.insert(segmentation.speakerWeights.end(), row, row + 3);
        }
        segmentation.chunkOffsets.push_back(2.0 * static_cast<double>(c));
        clusters.push_back({0, 1, 2});
    }
    const std::vector<std::vector<double>> centroids(3, std::vector<double>(256, 0.0625));
    const solvane::OfflineReconstruction reconstruction(solvane::OfflineDiarizerConfig{});
    for (auto _ : state)
        benchmark::DoNotOptimize(reconstruction.buildSegments(segmentation, clusters, centroids));
}
BENCHMARK(BM_BuildSegments)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
