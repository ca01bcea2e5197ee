// StyleTTS2 synthesis of 40 tokens on the toy models beside the same eight predictions made directly on
// inputs prepared before the timing: the glue between the models (noise, padding, blend, alignment products,
// shift, copies in and out) should keep synthesize within 1.15x of the bare predictions ("ratio"; "cpu_ratio"
// is the same on the calling thread's processor time).
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Solvane/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Support/StyleTts2ToyBundle.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>

namespace {

using namespace solvane;
using coreml::MLFeatureValue;
namespace Arrays = StyleTTS2MultiArray;
namespace Glue = StyleTTS2GlueOps;
using Inputs = std::map<std::string, MLFeatureValue>;

// N is the token count given to synthesize and the text encoder, T the length the bert model takes
// (the 40 ids padded with 17 zeros), and frames the width of the 80-band reference mel.
constexpr int N = 40, T = 57, frames = 41;

// Shorthands for the float32 and int32 arrays the models take, the values flat and the shape given
// per dimension.
MLFeatureValue floats(const std::vector<float>& values, std::vector<int> shape) {
    return Arrays::makeFloat32(values, shape);
}
MLFeatureValue ints(const std::vector<std::int32_t>& values, std::vector<int> shape) {
    return Arrays::makeInt32(values, shape);
}

// Picks an output by its index among the model's output names sorted alphabetically, so index 0 is
// the alphabetically first name, not the first declared; the names are fetched and sorted again on
// each call.
std::vector<float> output(const coreml::MLModel& model, const coreml::MLFeatureProvider& result,
                          std::size_t at) {
    auto names = model.modelDescription().outputNames;
    std::sort(names.begin(), names.end());
    return Arrays::extractFloats(*coreml::multiArrayFeature(result, names.at(at)));
}

// Writes the toy repository, loads every model on the processor only, and replays the chain once
// so that calls holds each model with the exact provider it was given, ready to be predicted again
// with no glue in between.
struct Bench {
    // Declared first so it is destroyed last: the store releases its models before the temporary
    // folder is removed.
    foundation::ScopedTemporaryDirectory dir{"styletts2-bench"};
    std::shared_ptr<StyleTTS2ModelStore> store;
    std::vector<std::int32_t> ids;
    std::vector<float> mel;
    // The eight models and their prepared inputs, in chain order.
    std::vector<std::pair<std::shared_ptr<coreml::MLModel>, coreml::MLDictionaryFeatureProvider>> calls;

    Bench() {
        // The repository goes into its named subfolder, while the store is given the parent
        // folder.
        ondrel::test::writeStyleTts2ToyRepository(dir.path() / folderName(Repo::styletts2));
        store = std::make_shared<StyleTTS2ModelStore>(dir.path(), coreml::MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        // Fixed ids in 0..176, e.g. i = 0 gives 3, i = 1 gives 10 and i = 25 gives 178 % 177 = 1.
        for (int i = 0; i < N; ++i)
            ids.push_back((i * 7 + 3) % 177);
        mel.assign(80 * frames, 0.1f);

        // Run the chain once by hand to prepare every model's input.
        const auto run = [&](const std::shared_ptr<coreml::MLModel>& model, Inputs inputs) {
            // The prediction runs before the provider is moved into calls, so the recorded
            // provider is the one that was used; the order of run calls is the chain order the
            // replay keeps.
            coreml::MLDictionaryFeatureProvider provider(std::move(inputs));
            auto result = model->prediction(provider);
            calls.emplace_back(model, std::move(provider));
            return result;
        };
        // One all-zero array serves as text_mask for both the text encoder and the duration
        // predictor.
        const std::vector<float> zeros(N, 0.0f);
        const auto tEnOut = run(store->textEncoder(), {{"tokens", ints(ids, {1, N})},
                                                       {"input_lengths", ints({N}, {1})},
                                                       {"text_mask", floats(zeros, {1, N})}});
        const auto tEn = output(*store->textEncoder(), *tEnOut, 0);
        // padded keeps the 40 ids and appends 17 zeros; mask is 1 on the first 40 positions and 0
        // on the last 17.
        std::vector<std::int32_t> padded(ids), mask(N, 1);
        padded.resize(T, 0);
        mask.resize(T, 0);
        const auto bertOut =
            run(store->bert(), {{"tokens", ints(padded, {1, T})}, {"attention_mask", ints(mask, {1, T})}});
        const auto bertDur = output(*store->bert(), *bertOut, 0);
        const auto states = output(*store->bert(), *bertOut, 1);
        // Output 1 is read as two rows of T values; the first N of each row are kept, e.g.
        // dEn[40..79] takes states[57..96].
        std::vector<float> dEn(2 * N);
        for (int c = 0; c < 2; ++c)
            std::copy_n(states.begin() + c * T, N, dEn.begin() + c * N);
        const auto refOut = run(store->refEncoder(), {{"mel", floats(mel, {1, 1, 80, frames})}});
        const auto refS = output(*store->refEncoder(), *refOut, 0);
        StyleTTS2NoiseSource noise(1);
        // 256 values for noise_init, then 1024 = 4 × 256 for noises_aux, in that order from the
        // same source.
        const auto noiseInit = noise.nextGaussianArray(256);
        const auto noisesAux = noise.nextGaussianArray(1024);
        const auto samplerOut =
            run(store->fusedDiffusionSampler(), {{"noise_init", floats(noiseInit, {1, 1, 256})},
                                                 {"noises_aux", floats(noisesAux, {4, 1, 1, 256})},
                                                 {"embedding", floats(bertDur, {1, T, 3})},
                                                 {"features", floats(refS, {1, 256})}});
        // Blends with the same 0.3 and 0.7 that synthesize is given below; s128 feeds the duration
        // predictor and source model, ref128 both decoder models.
        const auto style =
            Glue::blendStyle(output(*store->fusedDiffusionSampler(), *samplerOut, 0), refS, 0.3f, 0.7f);
        const auto durationOut = run(store->durationPredictor(), {{"d_en", floats(dEn, {1, 2, N})},
                                                                  {"s", floats(style.s128, {1, 128})},
                                                                  {"text_mask", floats(zeros, {1, N})}});
        const auto d = output(*store->durationPredictor(), *durationOut, 0);
        // The rounded durations come from the second output by sorted name, while d above is the
        // first.
        auto names = store->durationPredictor()->modelDescription().outputNames;
        std::sort(names.begin(), names.end());
        const auto durations = Glue::roundDurations(*coreml::multiArrayFeature(*durationOut, names[1]));
        // F, the total aligned frame count, sets the width of every later array (en and asr are 2
        // × F, x_pre 512 × 2F).
        const auto alignment = Glue::buildAlignmentMatrix(durations);
        const int F = alignment.totalFrames;
        // d holds N rows of 2 and is transposed to 2 rows of N before the product with the N × F
        // alignment, giving 2 × F; asr takes tEn through the same product without a transpose.
        const auto en = Glue::hifiganShift(
            Glue::matmulAligned(Glue::transposeLast2D(d, N, 2), 2, N, alignment.matrix, F), 2, F);
        const auto asr = Glue::hifiganShift(Glue::matmulAligned(tEn, 2, N, alignment.matrix, F), 2, F);
        const auto sourceOut = run(store->fusedF0nHarSource(),
                                   {{"en", floats(en, {1, 2, F})}, {"s", floats(style.s128, {1, 128})}});
        const auto f0 = output(*store->fusedF0nHarSource(), *sourceOut, 0);
        const auto n = output(*store->fusedF0nHarSource(), *sourceOut, 1);
        const auto har = output(*store->fusedF0nHarSource(), *sourceOut, 2);
        // The f0 and n shapes take their lengths from the source model's outputs, whatever those
        // lengths are.
        const auto preOut =
            run(store->decoderPre(), {{"asr", floats(asr, {1, 2, F})},
                                      {"f0_pred", floats(f0, {1, static_cast<int>(f0.size())})},
                                      {"n_pred", floats(n, {1, static_cast<int>(n.size())})},
                                      {"ref", floats(style.ref128, {1, 128})}});
        const auto xPre = output(*store->decoderPre(), *preOut, 0);
        // The last model's result is not needed; the call only records its input for the replay.
        run(store->decoderUpsample(), {{"x_pre", floats(xPre, {1, 512, 2 * F})},
                                       {"ref", floats(style.ref128, {1, 128})},
                                       {"har_source", floats(har, {1, 1, static_cast<int>(har.size())})}});
    }
};

// The calling thread's processor time: on a shared machine the wall times carry other programs' load, this
// does not (the runtime's worker threads are not counted).
std::chrono::nanoseconds threadCpuTime() {
    // Seconds and nanoseconds are added into one nanosecond count.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void BM_StyleTts2SynthesizeAgainstBarePredictions(benchmark::State& state) {
    // Static, so the repository writing, loading and hand-run chain happen once, before the first
    // timed iteration.
    static Bench bench;
    const StyleTTS2Synthesizer synthesizer(bench.store);
    using Clock = std::chrono::steady_clock;
    // Sums over all iterations; since both sides run once per iteration, the ratio of the sums
    // equals the ratio of the averages.
    Clock::duration chain{}, bare{};
    std::chrono::nanoseconds chainCpu{}, bareCpu{};
    // synthesize and the eight replayed predictions run back to back in each iteration, so both
    // sides see the same machine load.
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto startCpu = threadCpuTime();
        benchmark::DoNotOptimize(synthesizer.synthesize(bench.ids, bench.mel, frames, 0.3f, 0.7f, 1));
        const auto middle = Clock::now();
        const auto middleCpu = threadCpuTime();
        for (const auto& [model, provider] : bench.calls)
            benchmark::DoNotOptimize(model->prediction(provider));
        chain += middle - start;
        bare += Clock::now() - middle;
        chainCpu += middleCpu - startCpu;
        bareCpu += threadCpuTime() - middleCpu;
    }
    // Per-iteration averages in microseconds, e.g. 1100 against 1000 gives ratio 1.1.
    const double iterations = static_cast<double>(state.iterations());
    state.counters["synthesize_us"] = std::chrono::duration<double, std::micro>(chain).count() / iterations;
    state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / iterations;
    state.counters["ratio"] =
        std::chrono::duration<double>(chain).count() / std::chrono::duration<double>(bare).count();
    state.counters["cpu_ratio"] =
        static_cast<double>(chainCpu.count()) / static_cast<double>(bareCpu.count());
}
BENCHMARK(BM_StyleTts2SynthesizeAgainstBarePredictions)->Unit(benchmark::kMicrosecond);

} // namespace
