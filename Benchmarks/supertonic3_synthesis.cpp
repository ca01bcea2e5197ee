// Supertonic3 speed. Chunking and preparing text is linear: doubling the text (10,000 to 20,000 characters)
// should cost at most 2.2x. A synthesis on the toy repository folder should cost at most 1.15x its model
// predictions called directly with ready-made inputs: the text front end, the noise, the padding and the
// copies around the models stay small. The *Ratio benchmarks print the ratios as counters.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Solvane/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"
#include "Solvane/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Support/Supertonic3ToyBundle.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <numeric>

namespace {

using namespace solvane;
using coreml::MLFeatureValue;
using coreml::MLMultiArrayDataType;

// Builds text by cycling through the 18 words with stride 7; because 7 and 18 share no factor,
// each word comes once in every 18.
std::string text(std::size_t characters) {
    static const char* words[] = {"the",       "quick",  "brown",   "fox",  "jumps",  "over",
                                  "lazy",      "dogs,",  "and",     "Dr.",  "Smith",  "said",
                                  "caf\u00E9", "times!", "Really?", "yes.", "\u2014", "then"};
    std::string out;
    // Stops once the byte count reaches the target; size() counts UTF-8 bytes, so the accented
    // word and the dash count by their bytes.
    for (std::size_t i = 0; out.size() < characters; ++i) {
        out += std::string(words[(i * 7) % 18]) + " ";
        // A blank line after every 97th word (i = 96, 193, ...) so the text has paragraphs.
        if (i % 97 == 96) out += "\n\n";
    }
    // Cuts the last word so the text is exactly `characters` bytes.
    out.resize(characters);
    return out;
}

// Built once on first use and shared by prepare and predictDirectly.
const Supertonic3UnicodeProcessor& processor() {
    static const Supertonic3UnicodeProcessor instance([] {
        // Entry k holds k for the first 0x3000 entries.
        std::vector<std::int64_t> indexer(0x3000);
        std::iota(indexer.begin(), indexer.end(), 0);
        return indexer;
    }());
    return instance;
}

// Splits at the Latin chunk limit and encodes each chunk alone as English, the result kept from
// being optimized away.
void prepare(const std::string& input) {
    for (const std::string& chunk :
         Supertonic3TextChunker::chunk(input, Supertonic3Constants::maxChunkLengthLatin))
        benchmark::DoNotOptimize(processor().encode({chunk}, {"en"}));
}

// Runs the work `runs` times and returns the middle time after sorting (index 2 of 5, index 20 of
// 41), so a single slow outlier does not move it.
double medianSeconds(const std::function<void()>& work, int runs = 5) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The calling thread's processor time in seconds: on a shared machine the wall times carry other programs'
// load, this does not (the runtime's worker threads are not counted).
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The same median on the thread's processor time; runs has no default here.
double medianCpuSeconds(const std::function<void()>& work, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double start = threadCpuSeconds();
        work();
        times.push_back(threadCpuSeconds() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The text is built outside the timed loop, so only chunking and encoding are timed.
void BM_ChunkAndPrepare(benchmark::State& state) {
    const std::string input = text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        prepare(input);
}
BENCHMARK(BM_ChunkAndPrepare)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ChunkAndPrepareRatio(benchmark::State& state) {
    const std::string small = text(10000), large = text(20000);
    double ratio = 0;
    for (auto _ : state)
        ratio = medianSeconds([&] { prepare(large); }) / medianSeconds([&] { prepare(small); });
    state.counters["ratio_20k_over_10k"] = ratio; // at most 2.2
    std::printf("chunking and preparing 20,000 / 10,000 characters: %.2fx (at most 2.2x)\n", ratio);
}
BENCHMARK(BM_ChunkAndPrepareRatio)->Iterations(3)->Unit(benchmark::kMillisecond);

// The toy folder, a ready manager over it and a voice whose "Hello world." lasts 2.7 s (T = 39 frames).
struct Toy {
    foundation::ScopedTemporaryDirectory tmp{"supertonic3-bench"};
    Supertonic3Manager manager;
    Supertonic3VoiceStyle style;
    // The lambda in the initializer writes the bundle before the manager is built, which needs the
    // folder; tmp is declared before manager, so it already exists there.
    Toy()
        : manager(
              [this] {
                  ondrel::test::writeSupertonic3ToyBundle(tmp.path() / folderName(Repo::supertonic3));
                  return tmp.path();
              }(),
              coreml::MLComputeUnits::cpuOnly,
              Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8)) {
        // 128 values, matching the 1 × 8 × 16 shape; 12800 matches 1 × 50 × 256.
        std::vector<float> dp(128, 0.5f);
        dp[0] = 0.1f;
        style = {"B", std::vector<float>(12800, 0.25f), {1, 50, 256}, dp, {1, 8, 16}};
        manager.initialize();
    }
};

// Built on the first call and shared by every benchmark below.
Toy& toy() {
    static Toy instance;
    return instance;
}

// The denoising step count both synthesize and predictDirectly use.
constexpr int steps = 8;

void synthesize() {
    benchmark::DoNotOptimize(toy().manager.synthesize("Hello world.", "en", toy().style, steps, 1.0f, 0.05f));
}

// The same predictions with inputs made once.
void predictDirectly() {
    // Fetched once; the store outlives every call through toy().
    static const auto store = toy().manager.store();
    // Inputs made once on the first call; later calls reuse them.
    static const auto inputs = [] {
        const auto encoded = processor().encode({"Hello world."}, {"en"});
        // The ids are copied into floats and written as an int32 1 × 128 array.
        std::vector<float> ids(encoded.ids[0].begin(), encoded.ids[0].end());
        const auto& style = toy().style;
        std::map<std::string, MLFeatureValue> in;
        in["text_ids"] = coreml::makeArray({1, 128}, MLMultiArrayDataType::int32, ids);
        in["text_mask"] = coreml::makeArray({1, 1, 128}, MLMultiArrayDataType::float32, encoded.mask[0][0]);
        in["style_dp"] = coreml::makeArray({1, 8, 16}, MLMultiArrayDataType::float32, style.dpValues);
        in["style_ttl"] = coreml::makeArray({1, 50, 256}, MLMultiArrayDataType::float32, style.ttlValues);
        return in;
    }();
    const auto dp = store->durationPredictor()->prediction(
        coreml::MLDictionaryFeatureProvider({{"text_ids", inputs.at("text_ids")},
                                             {"text_mask", inputs.at("text_mask")},
                                             {"style_dp", inputs.at("style_dp")}}));
    // The first duration value, in seconds.
    const float d = coreml::readFloats(*coreml::multiArrayFeature(*dp, "duration"))[0];
    const auto te = store->textEncoder()->prediction(
        coreml::MLDictionaryFeatureProvider({{"text_ids", inputs.at("text_ids")},
                                             {"text_mask", inputs.at("text_mask")},
                                             {"style_ttl", inputs.at("style_ttl")}}));
    // Frames = ceil(samples / 3072), with 3072 = 512 × 6 (the two factors given to
    // sampleNoisyLatent below): 2.7 s gives 119070 samples, and (119070 + 3071) / 3072 = 39.
    const std::int64_t T = (static_cast<std::int64_t>(d * 44100.0f) + 3071) / 3072;
    // A constant 0.5 latent stands where synthesize puts noise: 144 channels × T frames.
    std::shared_ptr<coreml::MLMultiArray> latent =
        coreml::makeArray({1, 144, T}, MLMultiArrayDataType::float32, std::vector<float>(144 * T, 0.5f));
    const auto mask =
        coreml::makeArray({1, 1, T}, MLMultiArrayDataType::float32, std::vector<float>(T, 1.0f));
    const auto total = coreml::makeArray({1}, MLMultiArrayDataType::float32, std::vector<float>{steps});
    // The estimator is chosen for this frame count; only the model half of the pair is used.
    const auto estimator = store->vectorEstimator(static_cast<int>(T)).first;
    // Each step feeds the previous denoised latent back in; current_step is remade per step,
    // total_step shared.
    for (int step = 0; step < steps; ++step) {
        const auto out = estimator->prediction(coreml::MLDictionaryFeatureProvider(
            {{"noisy_latent", latent},
             {"text_emb", MLFeatureValue(coreml::multiArrayFeature(*te, "text_emb"))},
             {"style_ttl", inputs.at("style_ttl")},
             {"latent_mask", mask},
             {"text_mask", inputs.at("text_mask")},
             {"current_step",
              coreml::makeArray({1}, MLMultiArrayDataType::float32, std::vector<float>{float(step)})},
             {"total_step", total}}));
        latent = coreml::multiArrayFeature(*out, "denoised_latent");
    }
    // The vocoder runs once on the final latent.
    benchmark::DoNotOptimize(
        store->vocoder()->prediction(coreml::MLDictionaryFeatureProvider({{"latent", latent}})));
}

void BM_Synthesize(benchmark::State& state) {
    for (auto _ : state)
        synthesize();
}
BENCHMARK(BM_Synthesize)->Unit(benchmark::kMillisecond);

void BM_PredictDirectly(benchmark::State& state) {
    for (auto _ : state)
        predictDirectly();
}
BENCHMARK(BM_PredictDirectly)->Unit(benchmark::kMillisecond);

// The noisy latent of "Hello world." on the toy folder's geometry: 2.7 s at 44.1 kHz, 144 channels, 39
// frames.
void BM_SampleNoisyLatent(benchmark::State& state) {
    const float durations[] = {2.7f};
    // The source is made once, outside the timed loop.
    const auto source = Supertonic3LatentSampler::systemUniformSource();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Supertonic3LatentSampler::sampleNoisyLatent(durations, 44100, 512, 6, 24, source));
}
BENCHMARK(BM_SampleNoisyLatent)->Unit(benchmark::kMicrosecond);

void BM_SynthesizeRatio(benchmark::State& state) {
    double ratio = 0, cpuRatio = 0;
    for (auto _ : state) {
        // Wall and processor medians are taken in separate passes of 41 runs each, 164 calls per
        // iteration; the ratios reported are the last iteration's.
        ratio = medianSeconds(synthesize, 41) / medianSeconds(predictDirectly, 41);
        cpuRatio = medianCpuSeconds(synthesize, 41) / medianCpuSeconds(predictDirectly, 41);
    }
    state.counters["ratio_synthesize_over_predictions"] = ratio; // at most 1.15
    state.counters["cpu_ratio"] = cpuRatio;
    std::printf("synthesize / its predictions called directly: %.3fx (at most 1.15x; processor time %.3fx)\n",
                ratio, cpuRatio);
}
BENCHMARK(BM_SynthesizeRatio)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
