// PocketTTS frames per second through the toy gpu pack, against the same predictions called directly in a
// loop with prepared inputs (the prefill window, then per frame the flow-LM step, the flow decoder and the
// Mimi decoder, each fed the previous outputs). The pipeline should add at most 10%: pipeline_over_bare
// <= 1.1. bare_on_thread_over_bare: the same bare loop on a thread of its own, started for each run as a
// streaming synthesis starts one, against the calling thread.
//
// Every step copies the flow-LM caches (24 MB), so a run is bound by memory bandwidth and swings by a third
// with what the other cores do. The ratios are therefore taken within each round, whose runs follow one
// another (in turn first), and the median round's ratio is reported; the best of each side alone would
// compare runs made at different moments (best_over_best, kept for comparison).
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowDecoding.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/FlowLMStep.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/MimiDecoder.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/TextChunking.hpp"
#include "Support/PocketTtsPack.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace solvane;
using namespace solvane::PocketTtsSynthesizer;
using coreml::MLFeatureValue;

const std::string kText = "hello world."; // 50 frames: the toy pack never ends speech

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The bare loop: one prefill window of the chunk's tokens after the voice snapshot, then per frame the three
// predictions, every output fed back as the next input.
void bareFrames(PocketTtsModelStore& store, int frameCount) {
    const auto constants = store.constants();
    const auto voice = store.voiceData("alba");
    const auto keys = store.flowLMStepLayerKeys();
    const auto condKeys = store.condStepLayerKeys();
    const auto mimiKeys = store.mimiDecoderKeys();
    auto state = kvCacheStateFromSnapshot(*voice.cacheSnapshot, 6, false);
    const auto ids =
        constants->tokenizer.encode(normalizeText(kText, false, PocketTtsLanguage::english).text);
    std::vector<float> flat;
    for (const auto& row : embedTokens(ids, *constants))
        flat.insert(flat.end(), row.begin(), row.end());
    runCondPrefill(flat, static_cast<int>(ids.size()), state, *store.condPrefill(), condKeys);
    auto mimi = loadMimiInitialState(store.repoDir(), mimiKeys);
    const auto bos = createBosEmbedding(constants->bosEmbedding);
    const auto noise = createBosEmbedding(std::vector<float>(32, 0.1f));
    Tensor sequence = createNaNSequence();
    for (int frame = 0; frame < frameCount; ++frame) {
        std::map<std::string, MLFeatureValue> in{{"sequence", sequence}, {"bos_emb", bos}};
        addCacheInputs(in, state, 6);
        const auto out = store.flowlmStep()->prediction(coreml::MLDictionaryFeatureProvider(std::move(in)));
        for (std::size_t i = 0; i < 6; ++i) {
            state.caches[i] = coreml::multiArrayFeature(*out, keys.cacheKeys[i]);
            state.positions[i] = coreml::multiArrayFeature(*out, keys.positionKeys[i]);
        }
        const auto transformer = coreml::multiArrayFeature(*out, *keys.transformerOut);
        const auto flowOut = store.flowDecoder()->prediction(coreml::MLDictionaryFeatureProvider(
            {{"transformer_out", reshapeToFlat(*transformer, 1024)}, {"latent_init", noise}}));
        const auto latent = coreml::multiArrayFeature(*flowOut, "latent_final");
        std::map<std::string, MLFeatureValue> mimiIn{{"latent", latent}};
        for (const auto& pair : mimiKeys.stateMapping)
            mimiIn[pair.input] = mimi.tensors[pair.input];
        const auto mimiOut =
            store.mimiDecoder()->prediction(coreml::MLDictionaryFeatureProvider(std::move(mimiIn)));
        for (const auto& pair : mimiKeys.stateMapping)
            mimi.tensors[pair.input] = coreml::multiArrayFeature(*mimiOut, pair.output);
        benchmark::DoNotOptimize(coreml::multiArrayFeature(*mimiOut, mimiKeys.audioOutput));
        sequence = createSequenceFromLatent(coreml::readFloats(*latent));
    }
}

void BM_PipelineOverBare(benchmark::State& state) {
    const foundation::ScopedTemporaryDirectory dir("pocket-pipeline-bench");
    ondrel::test::writePocketTtsPack(dir.path());
    PocketTtsModelStore store(PocketTtsLanguage::english, dir.path(), PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement::gpu);
    store.loadIfNeeded();
    int frames = 0;
    const auto pipeline = [&] {
        frames = withModelStore(store, [] {
            return synthesize(kText, "alba", 0.7f, 1, false, 50, PocketTtsLanguage::english).frameCount;
        });
    };
    const auto bare = [&] { bareFrames(store, frames); };
    const auto bareOnThread = [&] { std::thread(bare).join(); };
    pipeline();
    constexpr int kRounds = 15;
    std::vector<double> pipelineOverBare, bareOnThreadOverBare;
    double bestPipeline = 1e30, bestBare = 1e30;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            double p = 0, b = 0, t = 0;
            if (round % 2 == 0) {
                p = seconds(pipeline);
                b = seconds(bare);
                t = seconds(bareOnThread);
            } else {
                t = seconds(bareOnThread);
                b = seconds(bare);
                p = seconds(pipeline);
            }
            pipelineOverBare.push_back(p / b);
            bareOnThreadOverBare.push_back(t / b);
            bestPipeline = std::min(bestPipeline, p);
            bestBare = std::min(bestBare, b);
        }
    }
    state.counters["frames_per_second"] = frames / bestPipeline;
    state.counters["bare_frames_per_second"] = frames / bestBare;
    state.counters["pipeline_over_bare"] = median(pipelineOverBare); // at most 1.1
    state.counters["bare_on_thread_over_bare"] = median(bareOnThreadOverBare);
    state.counters["best_over_best"] = bestPipeline / bestBare; // the figure of earlier sessions
}
BENCHMARK(BM_PipelineOverBare)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
