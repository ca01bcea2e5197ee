// The batch TDT recognizer with Parakeet TDT v3 bundles of the published size (make-tone-bundle --family tdt-size:
// a 0.6B FastConformer encoder, the 8,193-token decoder and joint, random weights), in each weight form:
// - TenMinutes (weights 0 fp32, 1 fp16, 2 int8; workers; threads per prediction, 0 the default count): ten
//   minutes of tone speech through AsrManager::transcribe, chunked over `workers` managers that share one loaded
//   model set. Counters: x_realtime, peak resident memory against the weight files (the peak is reset at the
//   row's start) and the load average.
// - WorkerScaling: four workers against one, each prediction on one thread, alternating in one row
//   (four_over_one should be at least 2.5 on a machine with four free cores).
// - Stages (weights; threads): one 15 s window: the mel front end, the encoder and the decoding, each timed on its
//   own, in milliseconds and as shares of their sum; the recognizer's whole window and its real-time factor.
// - Decoding (threads): the greedy decoding of one window alone, on 1, 4 or 8 threads per prediction; its decoder
//   and joint predictions per window, and the microseconds from each to the next (the loop's own work included).
// - DecodingTogether (together): four windows decoded one by one or in step, their joint evaluations batched,
//   as a chunk worker decodes the chunks it takes at once; milliseconds per window.
// - StepOverhead: a decoder and a joint prediction asked the same inputs again and again, their products served
//   by the memos: what each prediction costs beyond reading its weights, in microseconds.
// - Load (weights): loading the bundle, the first result (one 15 s window transcribed right after loading) and the
//   resident memory then, also against the weight files.
// The bundles are written on first use into <build>/size-bundles/tdt-<weights> (int8 0.7 GB, fp16 1.3 GB, fp32
// 2.5 GB) and kept for later runs. Each row sets its threads per prediction itself; chunk workers take the
// calling thread's count.
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Support/TdtSizeBundle.hpp"
#include "Support/ToneSpeechWav.hpp"

#include "BusyMachine.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
using ondrel::test::SizeBundleWeights;
using solvane::AsrModelVersion;

std::filesystem::path buildFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
double memory(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
    return 0;
}

void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The bundle of a weight form (a v3 repository folder), written when it is not there yet.
std::filesystem::path bundle(SizeBundleWeights weights) {
    const auto base = buildFolder() / "size-bundles" / ("tdt-" + std::string(sizeBundleWeightsName(weights)));
    const auto folder = base / solvane::folderName(solvane::repo(AsrModelVersion::v3));
    if (!std::filesystem::exists(folder / solvane::vocabularyFile(AsrModelVersion::v3))) {
        std::fprintf(stderr, "writing %s ...\n", folder.c_str());
        std::filesystem::remove_all(base);
        const auto partial = base.string() + ".partial";
        std::filesystem::remove_all(partial);
        const auto inner = std::filesystem::path(partial) / folder.filename();
        ondrel::test::writeTdtSizeBundle(inner, {.weights = weights});
        std::filesystem::rename(partial, base);
    }
    return folder;
}

const std::vector<float>& tenMinutes() {
    static const std::vector<float> samples = ondrel::test::synthesizeToneSpeechWav({.seconds = 600.0}).samples;
    return samples;
}

// One loaded model set at a time, so that a row's memory is its own form's. A set is loaded and has run one
// window before any row times it: the first predictions' one-time work (several seconds at this size, which
// Load reports as the first result) would otherwise fall into the first row, and into the one-worker side of
// WorkerScaling alone.
const solvane::AsrModels& models(SizeBundleWeights weights) {
    static std::optional<std::pair<SizeBundleWeights, solvane::AsrModels>> loaded;
    if (!loaded || loaded->first != weights) {
        loaded.reset();
        loaded.emplace(weights, solvane::AsrModels::load(bundle(weights), nullptr, AsrModelVersion::v3));
        const std::vector<float>& samples = tenMinutes();
        solvane::TdtDecoderState decoderState(2);
        solvane::AsrManager::make({}, loaded->second)
            ->transcribe({samples.begin(), samples.begin() + solvane::AsrManager::singleWindowSamples}, decoderState);
    }
    return loaded->second;
}

std::string label(SizeBundleWeights weights, int threads) {
    return std::string(sizeBundleWeightsName(weights)) + ", " + std::to_string(threads) +
           (threads == 1 ? " thread" : " threads") + " per prediction";
}

void BM_TenMinutes(benchmark::State& state) {
    const auto weights = static_cast<SizeBundleWeights>(state.range(0));
    const int workers = static_cast<int>(state.range(1)), threads = static_cast<int>(state.range(2));
    const solvane::AsrModels& set = models(weights);
    const double weightBytes = static_cast<double>(ondrel::test::sizeBundleWeightBytes(bundle(weights)));
    const std::vector<float>& samples = tenMinutes();
    // Threads 0: the default count per prediction (ThreadPolicy's rule), as a user gets it.
    const coreml::ThreadCountScope scope(threads > 0 ? std::optional<int>(threads) : std::nullopt);
    solvane::ASRConfig config;
    config.parallelChunkConcurrency = workers;
    const auto manager = solvane::AsrManager::make(config, set);
    resetPeakMemory();
    std::size_t tokens = 0;
    for (auto _ : state) {
        solvane::TdtDecoderState decoderState(2);
        const solvane::ASRResult result = manager->transcribe(samples, decoderState);
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
    }
    const double seconds = static_cast<double>(samples.size()) / 16000.0;
    state.counters["x_realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["rss_peak_mb"] = memory("VmHWM") / 1e6;
    state.counters["rss_peak_of_weights"] = memory("VmHWM") / weightBytes;
    state.counters["load1"] = ondrel::bench::loadAverage();
    state.SetLabel((threads > 0 ? label(weights, threads) : std::string(sizeBundleWeightsName(weights)) +
                                                                ", default threads per prediction") +
                   ", " + std::to_string(workers) + (workers == 1 ? " worker" : " workers"));
}

// Wall and CPU seconds of one transcription.
std::pair<double, double> transcribeSeconds(const solvane::AsrModels& set, int workers,
                                            const std::vector<float>& samples) {
    solvane::ASRConfig config;
    config.parallelChunkConcurrency = workers;
    const auto manager = solvane::AsrManager::make(config, set);
    solvane::TdtDecoderState decoderState(2);
    const double cpu = ondrel::bench::processCpuMilliseconds() / 1e3;
    const auto start = Clock::now();
    benchmark::DoNotOptimize(manager->transcribe(samples, decoderState));
    return {std::chrono::duration<double>(Clock::now() - start).count(), ondrel::bench::processCpuMilliseconds() / 1e3 - cpu};
}

void BM_WorkerScaling(benchmark::State& state) {
    const solvane::AsrModels& set = models(SizeBundleWeights::int8);
    const std::vector<float>& samples = tenMinutes();
    const coreml::ThreadCountScope scope(1);
    double one = 0, four = 0, oneCpu = 0, fourCpu = 0;
    for (auto _ : state) {
        const auto [oneWall, oneCpuRun] = transcribeSeconds(set, 1, samples);
        const auto [fourWall, fourCpuRun] = transcribeSeconds(set, 4, samples);
        one += oneWall;
        four += fourWall;
        oneCpu += oneCpuRun;
        fourCpu += fourCpuRun;
    }
    const double audio = static_cast<double>(samples.size()) / 16000.0 * static_cast<double>(state.iterations());
    state.counters["one_x_realtime"] = audio / one;
    state.counters["four_x_realtime"] = audio / four;
    state.counters["four_over_one"] = one / four;
    // CPU seconds the four workers spend against the one (1.0: no work added by sharing the models), and the
    // cores each run kept busy on average (a busy machine, or the scheduler's session groups, may give the
    // process fewer cores than it has threads).
    state.counters["four_cpu_over_one"] = fourCpu / oneCpu;
    state.counters["one_busy_cores"] = oneCpu / one;
    state.counters["four_busy_cores"] = fourCpu / four;
    state.counters["load1"] = ondrel::bench::loadAverage();
    state.SetLabel("int8, 1 thread per prediction, 1 then 4 workers");
}

// The k-th 15 s of the recording (k = 0: the first window). Rows rely on a different window at each
// prediction: the runtime takes a product's rows that equal the prediction before's from its result, so the
// same window over and over would time products that are never made.
constexpr int kWindows = 4;
std::vector<float> window(int k = 0) {
    const std::vector<float>& samples = tenMinutes();
    const auto start = samples.begin() + k * solvane::AsrManager::singleWindowSamples;
    return {start, start + solvane::AsrManager::singleWindowSamples};
}

// The preprocessor's input for the k-th window.
coreml::MLDictionaryFeatureProvider windowInput(int k = 0) {
    const std::vector<float> window = ::window(k);
    const auto signal = coreml::MLMultiArray::make({1, static_cast<std::int64_t>(window.size())},
                                                   coreml::MLMultiArrayDataType::float32);
    coreml::writeFloats(*signal, window);
    const auto length = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    length->setValue(0, static_cast<double>(window.size()));
    return coreml::MLDictionaryFeatureProvider({{"audio_signal", signal}, {"audio_length", length}});
}

// Decoder and joint predictions of a decoding call and the time from each to the next one (or to the call's end).
struct StepTimes {
    std::size_t decoderRuns = 0, jointRuns = 0;
    double decoderMs = 0, jointMs = 0;
    std::optional<solvane::TdtModelInference::Stage> open;
    Clock::time_point since;

    void close() {
        if (!open) return;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
        (*open == solvane::TdtModelInference::Stage::decoder ? decoderMs : jointMs) += ms;
        open.reset();
    }
};

// The greedy decoding of a whole window's encoder output, as the recognizer decodes a single window; the
// number of tokens. With `times`, each prediction is counted and timed into it.
std::size_t decodeWindow(const solvane::AsrModels& set, const coreml::MLFeatureProvider& encoded,
                         StepTimes* times = nullptr) {
    solvane::ASRConfig config;
    config.tdtConfig.blankId = solvane::blankId(AsrModelVersion::v3);
    config.encoderHiddenSize = solvane::encoderHiddenSize(AsrModelVersion::v3);
    solvane::TdtModelInference inference;
    inference.predictionOptions = solvane::AsrModels::optimizedPredictionOptions();
    if (times)
        inference.beforePrediction = [times](solvane::TdtModelInference::Stage stage) {
            times->close();
            ++(stage == solvane::TdtModelInference::Stage::decoder ? times->decoderRuns : times->jointRuns);
            times->open = stage;
            times->since = Clock::now();
        };
    solvane::TdtDecoderV3 decoder(config, std::move(inference), solvane::AppLogger("TDT"));
    solvane::TdtDecoderState decoderState(2);
    const int frames = static_cast<int>(coreml::multiArrayFeature(encoded, "encoder_length")->floatValue(0));
    const std::size_t tokens = decoder
                                   .decodeWithTimings(coreml::multiArrayFeature(encoded, "encoder"), frames, frames,
                                                      *set.decoder, *set.joint, decoderState, {.isLastChunk = true})
                                   .ySequence.size();
    if (times) times->close();
    return tokens;
}

double millisecondsSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Each stage timed on its own (the decoding on one thread, as the recognizer runs it), and the recognizer's
// whole window.
void BM_Stages(benchmark::State& state) {
    const auto weights = static_cast<SizeBundleWeights>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const solvane::AsrModels& set = models(weights);
    const coreml::ThreadCountScope scope(threads);
    const auto manager = solvane::AsrManager::make({}, set);
    std::vector<std::vector<float>> windows;
    std::vector<coreml::MLDictionaryFeatureProvider> inputs;
    for (int k = 0; k < kWindows; ++k) {
        windows.push_back(window(k));
        inputs.push_back(windowInput(k));
    }
    // Each stage once untimed first: its first predictions at this thread count prepare what later ones reuse
    // (that work fell into the first of the three timed stages alone, not into the whole window after them).
    {
        const auto features = set.preprocessor->prediction(inputs.back(), manager->predictionOptions());
        const auto encoded = set.encoder->prediction(*features, manager->predictionOptions());
        const coreml::ThreadCountScope oneThread(1);
        decodeWindow(set, *encoded);
    }
    double mel = 0, encoder = 0, decoding = 0, whole = 0;
    std::size_t tokens = 0;
    int next = 0; // the stages on one window, the whole window on the next
    for (auto _ : state) {
        auto at = Clock::now();
        const auto features = set.preprocessor->prediction(inputs[static_cast<std::size_t>(next)],
                                                           manager->predictionOptions());
        next = (next + 1) % kWindows;
        mel += millisecondsSince(at);
        at = Clock::now();
        const auto encoded = set.encoder->prediction(*features, manager->predictionOptions());
        encoder += millisecondsSince(at);
        at = Clock::now();
        {
            const coreml::ThreadCountScope oneThread(1);
            tokens = decodeWindow(set, *encoded);
        }
        decoding += millisecondsSince(at);
        at = Clock::now();
        solvane::TdtDecoderState decoderState(2);
        const std::vector<float>& samples = windows[static_cast<std::size_t>(next)];
        next = (next + 1) % kWindows;
        benchmark::DoNotOptimize(manager->executeMLInferenceWithTimings(
            samples, decoderState, {.originalLength = static_cast<int>(samples.size()), .isLastChunk = true}));
        whole += millisecondsSince(at);
    }
    const double n = static_cast<double>(state.iterations()), parts = mel + encoder + decoding;
    state.counters["mel_ms"] = mel / n;
    state.counters["encoder_ms"] = encoder / n;
    state.counters["decoder_ms"] = decoding / n;
    state.counters["mel_share"] = mel / parts;
    state.counters["encoder_share"] = encoder / parts;
    state.counters["decoder_share"] = decoding / parts;
    state.counters["window_ms"] = whole / n;
    state.counters["window_x_realtime"] = 15000.0 * n / whole;
    state.counters["tokens_per_window"] = static_cast<double>(tokens);
    state.counters["load1"] = ondrel::bench::loadAverage();
    state.SetLabel(label(weights, threads) + ", one 15 s window");
}

// The greedy decoding alone of the first window's encoder output on `threads` threads per prediction (the
// recognizer decodes on one).
void BM_Decoding(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const solvane::AsrModels& set = models(SizeBundleWeights::int8);
    const auto encoded = set.encoder->prediction(*set.preprocessor->prediction(windowInput()));
    const coreml::ThreadCountScope scope(threads);
    std::size_t tokens = 0;
    StepTimes times;
    for (auto _ : state)
        tokens = decodeWindow(set, *encoded, &times);
    const double n = static_cast<double>(state.iterations());
    state.counters["tokens_per_window"] = static_cast<double>(tokens);
    state.counters["decoder_runs"] = static_cast<double>(times.decoderRuns) / n;
    state.counters["joint_runs"] = static_cast<double>(times.jointRuns) / n;
    // Each prediction with the loop's work up to the next one.
    state.counters["decoder_us"] = times.decoderMs * 1e3 / std::max<double>(1.0, static_cast<double>(times.decoderRuns));
    state.counters["joint_us"] = times.jointMs * 1e3 / std::max<double>(1.0, static_cast<double>(times.jointRuns));
    state.counters["load1"] = ondrel::bench::loadAverage();
    state.SetLabel("int8 bundle's decoder and joint, one 15 s window, " + std::to_string(threads) +
                   (threads == 1 ? " thread" : " threads"));
}

// The greedy decoding of four windows' encoder outputs on one thread, one window after another (together 0) or
// in step with their joint evaluations as one batch prediction (together 1), as a chunk worker decodes the
// windows it takes at once; per window.
void BM_DecodingTogether(benchmark::State& state) {
    const bool together = state.range(0) != 0;
    const solvane::AsrModels& set = models(SizeBundleWeights::int8);
    const coreml::ThreadCountScope scope(1);
    std::vector<std::shared_ptr<coreml::MLMultiArray>> encoded;
    std::vector<int> frames;
    for (int k = 0; k < kWindows; ++k) {
        const auto output = set.encoder->prediction(*set.preprocessor->prediction(windowInput(k)));
        encoded.push_back(coreml::multiArrayFeature(*output, "encoder"));
        frames.push_back(static_cast<int>(coreml::multiArrayFeature(*output, "encoder_length")->floatValue(0)));
    }
    solvane::ASRConfig config;
    config.tdtConfig.blankId = solvane::blankId(AsrModelVersion::v3);
    config.encoderHiddenSize = solvane::encoderHiddenSize(AsrModelVersion::v3);
    solvane::TdtModelInference inference;
    inference.predictionOptions = solvane::AsrModels::optimizedPredictionOptions();
    solvane::TdtDecoderV3 decoder(config, std::move(inference), solvane::AppLogger("TDT"));
    std::size_t tokens = 0;
    double milliseconds = 0;
    for (auto _ : state) {
        const auto at = Clock::now();
        // A state of its own per window (copies of one state would share its arrays).
        std::vector<solvane::TdtDecoderState> states;
        for (int k = 0; k < kWindows; ++k) states.emplace_back(2);
        tokens = 0;
        if (together) {
            std::vector<solvane::TdtWindow> windows;
            for (int k = 0; k < kWindows; ++k)
                windows.push_back({.encoderOutput = encoded[static_cast<std::size_t>(k)],
                                   .encoderSequenceLength = frames[static_cast<std::size_t>(k)],
                                   .actualAudioFrames = frames[static_cast<std::size_t>(k)],
                                   .state = &states[static_cast<std::size_t>(k)],
                                   .options = {.isLastChunk = true}});
            for (const auto& h : decoder.decodeTogether(windows, *set.decoder, *set.joint)) tokens += h.ySequence.size();
        } else {
            for (std::size_t k = 0; k < kWindows; ++k)
                tokens += decoder
                              .decodeWithTimings(encoded[k], frames[k], frames[k], *set.decoder, *set.joint, states[k],
                                                 {.isLastChunk = true})
                              .ySequence.size();
        }
        milliseconds += millisecondsSince(at);
    }
    state.counters["ms_per_window"] = milliseconds / (kWindows * static_cast<double>(state.iterations()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["load1"] = ondrel::bench::loadAverage();
    state.SetLabel(std::string("int8, four windows ") + (together ? "in step" : "one by one") + ", 1 thread");
}

// A decoder and a joint prediction asked the same inputs over and over, as the decoding loop asks them (the
// joint's outputs into backings, the decoder's state into arrays of its own): their products come from the
// memos after the first, so each prediction's time is what it costs beyond its weight products (binding, the
// ops between the products, softmax and the rest), in microseconds.
void BM_StepOverhead(benchmark::State& state) {
    // A set of its own, not the shared one: real decoding never asks the decoder the same step twice, so once the
    // shared set has transcribed a window its step memo has given up on repeats and every call here would be a
    // whole step.
    const solvane::AsrModels set = solvane::AsrModels::load(bundle(SizeBundleWeights::int8), nullptr, AsrModelVersion::v3);
    const coreml::ThreadCountScope scope(1);
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    const auto f32 = MLMultiArrayDataType::float32;
    const auto i32 = MLMultiArrayDataType::int32;
    const auto encoderStep = MLMultiArray::make({1, solvane::encoderHiddenSize(AsrModelVersion::v3), 1}, f32);
    const auto decoderStep = MLMultiArray::make({1, 640, 1}, f32);
    for (std::int64_t i = 0; i < encoderStep->count(); ++i) encoderStep->setValue(i, 0.01 * static_cast<double>(i % 97));
    for (std::int64_t i = 0; i < decoderStep->count(); ++i) decoderStep->setValue(i, 0.02 * static_cast<double>(i % 89));
    const coreml::MLDictionaryFeatureProvider jointInput({{"encoder_step", encoderStep}, {"decoder_step", decoderStep}});
    coreml::MLPredictionOptions jointOptions;
    jointOptions.outputBackings = {{"token_id", MLMultiArray::make({1, 1, 1}, i32)},
                                   {"token_prob", MLMultiArray::make({1, 1, 1}, f32)},
                                   {"duration", MLMultiArray::make({1, 1, 1}, i32)}};
    const auto targets = MLMultiArray::make({1, 1}, i32);
    targets->setValue(0, 17);
    const auto targetLength = MLMultiArray::make({1}, i32);
    targetLength->setValue(0, 1);
    const auto h = MLMultiArray::make({2, 1, 640}, f32), c = MLMultiArray::make({2, 1, 640}, f32);
    const coreml::MLDictionaryFeatureProvider decoderInput(
        {{"targets", targets}, {"target_length", targetLength}, {"h_in", h}, {"c_in", c}});
    coreml::MLPredictionOptions decoderOptions;
    decoderOptions.outputBackings = {{"h_out", MLMultiArray::make({2, 1, 640}, f32)},
                                     {"c_out", MLMultiArray::make({2, 1, 640}, f32)}};
    constexpr int kCalls = 2000;
    double jointUs = 0, decoderUs = 0;
    for (auto _ : state) {
        auto at = Clock::now();
        for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(set.joint->prediction(jointInput, jointOptions));
        jointUs += std::chrono::duration<double, std::micro>(Clock::now() - at).count() / kCalls;
        at = Clock::now();
        for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(set.decoder->prediction(decoderInput, decoderOptions));
        decoderUs += std::chrono::duration<double, std::micro>(Clock::now() - at).count() / kCalls;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["joint_us"] = jointUs / n;
    state.counters["decoder_us"] = decoderUs / n;
    state.counters["load1"] = ondrel::bench::loadAverage();
    state.SetLabel("int8 bundle's joint and decoder on repeated inputs, 1 thread");
}

// The encoder alone on the first window's mel bands (the ONNX Runtime comparison of bench-peer-tdt). With
// ONDREL_PEER_DIR set, the mel bands, our output and the median milliseconds are left there for it.
void BM_EncoderChunk(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const solvane::AsrModels& set = models(SizeBundleWeights::int8);
    const coreml::ThreadCountScope scope(threads);
    // The first window (whose output is compared) and the second, in turn.
    const auto features = set.preprocessor->prediction(windowInput(0));
    const auto other = set.preprocessor->prediction(windowInput(1));
    const std::shared_ptr<coreml::MLFeatureProvider> encoded = set.encoder->prediction(*features);
    std::vector<double> times;
    for (auto _ : state) {
        const auto at = Clock::now();
        benchmark::DoNotOptimize(set.encoder->prediction(times.size() % 2 == 0 ? *other : *features));
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    state.counters["median_ms"] = median;
    state.counters["load1"] = ondrel::bench::loadAverage();
    state.SetLabel("int8 encoder, one 15 s chunk, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads"));
    if (const char* dir = std::getenv("ONDREL_PEER_DIR")) {
        const auto write = [&](const std::string& name, const std::vector<float>& values) {
            std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(values.data()),
                       static_cast<std::streamsize>(values.size() * sizeof(float)));
        };
        write("mel.bin", coreml::readFloats(*coreml::multiArrayFeature(*features, "mel")));
        write("encoder.bin", coreml::readFloats(*coreml::multiArrayFeature(*encoded, "encoder")));
        std::ofstream(std::filesystem::path(dir) / ("ours-" + std::to_string(threads) + ".ms")) << median;
    }
}

void BM_Load(benchmark::State& state) {
    const auto weights = static_cast<SizeBundleWeights>(state.range(0));
    const auto folder = bundle(weights);
    const double weightBytes = static_cast<double>(ondrel::test::sizeBundleWeightBytes(folder));
    const std::vector<float> window = ::window();
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto set = solvane::AsrModels::load(folder, nullptr, AsrModelVersion::v3);
        const auto loaded = Clock::now();
        state.counters["rss_loaded_mb"] = memory("VmRSS") / 1e6;
        const auto manager = solvane::AsrManager::make({}, set);
        solvane::TdtDecoderState decoderState(2);
        benchmark::DoNotOptimize(manager->transcribe(window, decoderState));
        const auto first = Clock::now();
        state.counters["load_ms"] = std::chrono::duration<double, std::milli>(loaded - started).count();
        state.counters["first_result_ms"] = std::chrono::duration<double, std::milli>(first - loaded).count();
        state.counters["rss_after_first_mb"] = memory("VmRSS") / 1e6;
        state.counters["rss_after_first_of_weights"] = memory("VmRSS") / weightBytes;
    }
    state.counters["weights_mb"] = weightBytes / 1e6;
    state.counters["load1"] = ondrel::bench::loadAverage();
    state.SetLabel(std::string(sizeBundleWeightsName(weights)) + ", default threads");
}

constexpr int kInt8 = static_cast<int>(SizeBundleWeights::int8), kFp16 = static_cast<int>(SizeBundleWeights::fp16),
              kFp32 = static_cast<int>(SizeBundleWeights::fp32);

void tenMinuteArguments(benchmark::internal::Benchmark* b) {
    // int8: one thread; four threads as one worker, four and two of two; eight as one, eight and four of two;
    // and what the defaults give (four workers, threads 0: the default count per prediction).
    for (const auto& [workers, threads] :
         std::vector<std::pair<int, int>>{{1, 1}, {1, 4}, {4, 1}, {2, 2}, {1, 8}, {8, 1}, {4, 2}, {4, 0}})
        b->Args({kInt8, workers, threads});
    for (const int weights : {kFp16, kFp32})
        for (const auto& [workers, threads] : std::vector<std::pair<int, int>>{{1, 1}, {8, 1}})
            b->Args({weights, workers, threads});
}

} // namespace

BENCHMARK(BM_Load)->ArgName("weights")->Arg(kInt8)->Arg(kFp16)->Arg(kFp32)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_Decoding)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Iterations(20)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_DecodingTogether)->ArgName("together")->Arg(0)->Arg(1)->Iterations(10)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_StepOverhead)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderChunk)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stages)
    ->ArgNames({"weights", "threads"})
    ->Args({kInt8, 1})
    ->Args({kInt8, 4})
    ->Args({kInt8, 8})
    ->Args({kFp16, 1})
    ->Args({kFp32, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerScaling)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TenMinutes)
    ->Apply(tenMinuteArguments)
    ->ArgNames({"weights", "workers", "threads"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
