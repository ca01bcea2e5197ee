// The dictation engine with English Nemotron bundles of the published size (make-tone-bundle --family
// nemotron-size: 24 conformer layers of 1,024, random weights), in each weight form:
// - Chunk (weights 0 fp32, 1 fp16, 2 int8; chunk ms; threads): one chunk through the recognizer (mel, encoder
// with its caches,
//   greedy decoding), streaming on from the chunk before: milliseconds per chunk, stage times and x real
//   time; per chunk, the process's page faults (faults) and its threads' switches, waits (vcsw) and against
//   their will (ivcsw). ChunkAfterPause: the same with 500 ms of idle time before each chunk (untimed), as the
//   engine's chunks come at real time and its last one after "finish". A recognizer's first chunks run slower
//   than the later ones (1 thread: ~200, ~130, then ~75-80 ms): over ChunkAfterPause's 24 chunks they weigh
//   ~4 times as much as over Chunk's 106.
// - Engine (weights as above): OndrelNemotron on the bundle, fed a 30 s recording in 20 ms audio commands at
// real time
//   through a pipe: load (process start to "ready") and the resident memory then, the first "partial" after
//   the first audio, "finish" to "final" (what a user waits after releasing the key), peak resident memory,
//   each memory figure also against the bundle's weight files.
// - EncoderIntegers (threads): the int8 bundle's encoder with integer products (the default) against fp32
//   arithmetic on the same weights (allowInt8Arithmetic off), both on the same inputs chunk after chunk (the
//   caches carried on by the fp32 side): each side's milliseconds and the relative RMS of "encoded" and of the
//   caches (the accuracy bound: 1%).
// - DecoderStep (weights; threads): one decoder prediction (2 x 640 LSTM, the token and state of the step
//   before) and one joint prediction, as each emitted token costs them.
// - PeerEncoder (threads; only when make bench-peer starts this program, with ONDREL_PEER_SERVER set): the int8
//   bundle's encoder on one chunk here and in ONNX Runtime (Benchmarks/peer/mil_to_onnx.py: the same graph and
//   int8 weights, DynamicQuantizeLinear + MatMulInteger), in alternating rounds as bench_coreml_weights' PeerPair,
//   the same inputs on both sides (PeerServer.hpp), "encoded" compared (out_rel_rms); our timed runs stream
//   (each takes the caches of the one before, as a recognizer's chunks do).
// The bundles are written on first use into <build>/size-bundles (about 8.5 GB for all six; the fp32 ones
// take a minute each) and kept for later runs. Every row prints the load average.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Support/NemotronSizeBundle.hpp"
#include "BusyMachine.hpp"
#include "PeerServer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ondrel::test::SizeBundleWeights;

const char* weightsName(SizeBundleWeights w) {
    return w == SizeBundleWeights::fp32 ? "fp32" : w == SizeBundleWeights::fp16 ? "fp16" : "int8";
}

std::filesystem::path buildFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// The bundle of a weight form and chunk length, written when it is not there yet.
std::filesystem::path bundle(SizeBundleWeights weights, int chunkMs) {
    const auto folder =
        buildFolder() / "size-bundles" / (std::string(weightsName(weights)) + "-" + std::to_string(chunkMs));
    if (!std::filesystem::exists(folder / "joint.mlmodelc" / "model.mil")) {
        std::fprintf(stderr, "writing %s ...\n", folder.c_str());
        std::filesystem::remove_all(folder);
        const auto partial = folder.string() + ".partial";
        std::filesystem::remove_all(partial);
        ondrel::test::writeNemotronSizeBundle(partial, {.weights = weights, .chunkMs = chunkMs});
        std::filesystem::rename(partial, folder);
    }
    return folder;
}

// Speech-like input: 0.4 s bursts of a gliding tone with pauses, 16 kHz mono.
std::vector<float> recording(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    double phase = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0, inBurst = std::fmod(t, 0.64);
        const double hz = 200.0 + 150.0 * std::fmod(t * 1.7, 5.0);
        phase += 2 * std::numbers::pi * hz / 16000.0;
        samples[i] = inBurst < 0.4 ? static_cast<float>(0.3 * std::sin(phase)) : 0.0f;
    }
    return samples;
}

// Chunks one after the other, or each after `pause` of idle time (as the engine's chunks come, 560 ms of audio apart,
// and its last one after "finish"): the pause is not timed.
void runChunks(benchmark::State& state, std::chrono::milliseconds pause) {
    const auto weights = static_cast<SizeBundleWeights>(state.range(0));
    const int chunkMs = static_cast<int>(state.range(1)), threads = static_cast<int>(state.range(2));
    const auto folder = bundle(weights, chunkMs);
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = threads;
    solvane::StreamingNemotronAsrManager recognizer(configuration);
    recognizer.loadModels(folder);
    const std::size_t chunkSamples = static_cast<std::size_t>(recognizer.config().chunkSamples());
    const std::vector<float> audio = recording(30.0);
    std::size_t at = 0;
    double preprocessor = 0, encoder = 0, decoder = 0;
    rusage before{}, after{};
    double faults = 0, switches = 0, forced = 0;
    for (auto _ : state) {
        if (pause.count() > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(pause);
            state.ResumeTiming();
        }
        if (at + chunkSamples > audio.size()) at = 0;
        getrusage(RUSAGE_SELF, &before);
        recognizer.processChunk(
            std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                               audio.begin() + static_cast<std::ptrdiff_t>(at + chunkSamples)));
        at += chunkSamples;
        getrusage(RUSAGE_SELF, &after);
        faults += static_cast<double>(after.ru_minflt - before.ru_minflt + after.ru_majflt - before.ru_majflt);
        switches += static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
        forced += static_cast<double>(after.ru_nivcsw - before.ru_nivcsw);
        const solvane::ASRPerformanceMetrics metrics = recognizer.lastChunkMetrics();
        preprocessor += metrics.preprocessorTime;
        encoder += metrics.encoderTime;
        decoder += metrics.decoderTime;
    }
    const double n = static_cast<double>(state.iterations());
    // Random weights emit what they emit; decoding costs one decoder and joint step per frame and per token.
    state.counters["tokens_per_chunk"] = static_cast<double>(recognizer.getTokenTimings().size()) / n;
    state.counters["mel_ms"] = preprocessor / n * 1e3;
    state.counters["encoder_ms"] = encoder / n * 1e3;
    state.counters["decoder_ms"] = decoder / n * 1e3;
    // The chunks differ in their tokens: decoding's cost per token compares the chunk lengths.
    state.counters["decoder_us_per_token"] = decoder * 1e6 / std::max(1.0, static_cast<double>(recognizer.getTokenTimings().size()));
    state.counters["x_realtime"] = benchmark::Counter(chunkMs / 1000.0 * n, benchmark::Counter::kIsRate);
    state.counters["faults"] = faults / n;
    state.counters["vcsw"] = switches / n;
    state.counters["ivcsw"] = forced / n;
    state.counters["load1"] = loadAverage();
    state.SetLabel(std::string(weightsName(weights)) + " " + std::to_string(chunkMs) + " ms, " +
                   std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
                   (pause.count() > 0 ? ", " + std::to_string(pause.count()) + " ms pauses" : std::string()));
}

void BM_Chunk(benchmark::State& state) { runChunks(state, std::chrono::milliseconds(0)); }
void BM_ChunkAfterPause(benchmark::State& state) { runChunks(state, std::chrono::milliseconds(state.range(3))); }

// Mel-like input of chunk `index`: smooth in time and frequency, different from chunk to chunk.
std::vector<float> melChunk(std::int64_t bands, std::int64_t frames, int index) {
    std::vector<float> mel(static_cast<std::size_t>(bands * frames));
    for (std::int64_t b = 0; b < bands; ++b)
        for (std::int64_t f = 0; f < frames; ++f)
            mel[static_cast<std::size_t>(b * frames + f)] =
                static_cast<float>(std::sin(0.11 * static_cast<double>(b) + 0.37 * static_cast<double>(f + index * frames)) +
                                   0.5 * std::cos(0.023 * static_cast<double>(b * f) + index));
    return mel;
}

// Σ (a - b)² and Σ b² over two outputs' values.
void addDifference(const coreml::MLMultiArray& a, const coreml::MLMultiArray& b, double& difference, double& reference) {
    const std::vector<float> x = coreml::readFloats(a), y = coreml::readFloats(b);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        difference += (static_cast<double>(x[i]) - y[i]) * (static_cast<double>(x[i]) - y[i]);
        reference += static_cast<double>(y[i]) * y[i];
    }
}

void BM_EncoderIntegers(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const auto folder = bundle(SizeBundleWeights::int8, 560);
    const auto encoderFolder = folder / "encoder" / "encoder_int8.mlmodelc";
    coreml::MLModelConfiguration floats, integers;
    floats.threadCount = integers.threadCount = threads;
    floats.allowInt8Arithmetic = false;
    integers.allowInt8Arithmetic = true;
    const auto fp32Model = coreml::MLModel::load(encoderFolder, floats);
    const auto integerModel = coreml::MLModel::load(encoderFolder, integers);
    const auto& inputs = fp32Model->modelDescription().inputDescriptionsByName;
    const auto shapeOf = [&](const std::string& name) { return inputs.at(name).multiArrayConstraint->shape; };
    const auto melShape = shapeOf("mel");
    auto cacheChannel = coreml::MLMultiArray::make(shapeOf("cache_channel"), coreml::MLMultiArrayDataType::float32);
    auto cacheTime = coreml::MLMultiArray::make(shapeOf("cache_time"), coreml::MLMultiArrayDataType::float32);
    auto cacheLen = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    cacheLen->setValue(0, 1);
    auto melLength = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    melLength->setValue(0, static_cast<std::int32_t>(melShape[2]));
    double encodedDifference = 0, encodedReference = 0, cacheDifference = 0, cacheReference = 0, worst = 0;
    double fp32Seconds = 0, integerSeconds = 0;
    int index = 0;
    for (auto _ : state) {
        const auto mel = coreml::makeArray(melShape, coreml::MLMultiArrayDataType::float32,
                                           melChunk(melShape[1], melShape[2], index++));
        const coreml::MLDictionaryFeatureProvider in({{"mel", mel},
                                                      {"mel_length", melLength},
                                                      {"cache_channel", cacheChannel},
                                                      {"cache_time", cacheTime},
                                                      {"cache_len", cacheLen}});
        // The two sides in turn, the order alternating, so that the machine's drift falls on both.
        std::shared_ptr<coreml::MLFeatureProvider> reference, result;
        for (int side = 0; side < 2; ++side) {
            const bool integerSide = (side == 0) == (index % 2 == 0);
            const auto start = Clock::now();
            (integerSide ? result : reference) = (integerSide ? integerModel : fp32Model)->prediction(in);
            (integerSide ? integerSeconds : fp32Seconds) += std::chrono::duration<double>(Clock::now() - start).count();
        }
        double d = 0, r = 0;
        addDifference(*coreml::multiArrayFeature(*result, "encoded"), *coreml::multiArrayFeature(*reference, "encoded"), d, r);
        worst = std::max(worst, std::sqrt(d / std::max(r, 1e-30)));
        encodedDifference += d;
        encodedReference += r;
        for (const char* cache : {"cache_channel_out", "cache_time_out"})
            addDifference(*coreml::multiArrayFeature(*result, cache), *coreml::multiArrayFeature(*reference, cache),
                          cacheDifference, cacheReference);
        cacheChannel = coreml::multiArrayFeature(*reference, "cache_channel_out");
        cacheTime = coreml::multiArrayFeature(*reference, "cache_time_out");
        cacheLen = coreml::multiArrayFeature(*reference, "cache_len_out");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["encoded_rel_rms"] = std::sqrt(encodedDifference / std::max(encodedReference, 1e-30));
    state.counters["encoded_worst_chunk"] = worst;
    state.counters["caches_rel_rms"] = std::sqrt(cacheDifference / std::max(cacheReference, 1e-30));
    state.counters["integer_ms"] = integerSeconds / n * 1e3;
    state.counters["fp32_ms"] = fp32Seconds / n * 1e3;
    state.counters["integer_of_fp32"] = integerSeconds / fp32Seconds;
    state.counters["load1"] = loadAverage();
    state.SetLabel("int8 560 ms, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads"));
}

void BM_DecoderStep(benchmark::State& state) {
    const auto weights = static_cast<SizeBundleWeights>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const auto folder = bundle(weights, 560);
    coreml::MLModelConfiguration configuration;
    configuration.threadCount = threads;
    const auto decoder = coreml::MLModel::load(folder / "decoder.mlmodelc", configuration);
    const auto joint = coreml::MLModel::load(folder / "joint.mlmodelc", configuration);
    const auto stateShape = decoder->modelDescription().inputDescriptionsByName.at("h_in").multiArrayConstraint->shape;
    std::shared_ptr<coreml::MLMultiArray> h = coreml::MLMultiArray::make(stateShape, coreml::MLMultiArrayDataType::float32),
                                          c = coreml::MLMultiArray::make(stateShape, coreml::MLMultiArrayDataType::float32);
    coreml::writeFloats(*h, std::vector<float>(static_cast<std::size_t>(h->count()), 0.0f));
    coreml::writeFloats(*c, std::vector<float>(static_cast<std::size_t>(c->count()), 0.0f));
    auto length = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    length->setValue(0, 1);
    const auto encoderStep = coreml::makeArray({1, 1024, 1}, coreml::MLMultiArrayDataType::float32, melChunk(1024, 1, 3));
    double decoderSeconds = 0, jointSeconds = 0;
    std::int32_t token = 7;
    for (auto _ : state) {
        auto tokenArray = coreml::MLMultiArray::make({1, 1}, coreml::MLMultiArrayDataType::int32);
        tokenArray->setValue(0, token);
        const auto start = Clock::now();
        const auto decoded = decoder->prediction(coreml::MLDictionaryFeatureProvider(
            {{"token", tokenArray}, {"token_length", length}, {"h_in", h}, {"c_in", c}}));
        const auto decodedAt = Clock::now();
        const auto out = coreml::multiArrayFeature(*decoded, "decoder_out");
        const auto joined = joint->prediction(coreml::MLDictionaryFeatureProvider({{"encoder", encoderStep}, {"decoder", out}}));
        jointSeconds += std::chrono::duration<double>(Clock::now() - decodedAt).count();
        decoderSeconds += std::chrono::duration<double>(decodedAt - start).count();
        h = coreml::multiArrayFeature(*decoded, "h_out");
        c = coreml::multiArrayFeature(*decoded, "c_out");
        token = (token * 37 + 11) % 1024;
        benchmark::DoNotOptimize(joined);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["decoder_ms"] = decoderSeconds / n * 1e3;
    state.counters["joint_ms"] = jointSeconds / n * 1e3;
    state.counters["load1"] = loadAverage();
    state.SetLabel(std::string(weightsName(weights)) + ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads"));
}

void PeerEncoder(benchmark::State& state) {
    constexpr int kRounds = 3, kMinRuns = 3;
    constexpr double kWindowSeconds = 1.0;
    const int threads = static_cast<int>(state.range(0));
    state.SetLabel("encoder int8 560 ms, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads"));
    const std::string what = "encoder-int8 " + std::to_string(threads) + " 0";
    coreml::MLModelConfiguration configuration;
    configuration.threadCount = threads;
    configuration.allowInt8Arithmetic = true; // ONNX Runtime's graph runs integer products too
    const auto model =
        coreml::MLModel::load(bundle(SizeBundleWeights::int8, 560) / "encoder" / "encoder_int8.mlmodelc", configuration);
    std::map<std::string, coreml::MLFeatureValue> feed;
    for (const auto& [name, input] : model->modelDescription().inputDescriptionsByName) {
        const auto& shape = input.multiArrayConstraint->shape;
        const bool integers = input.multiArrayConstraint->dataType == coreml::MLMultiArrayDataType::int32;
        auto array = coreml::MLMultiArray::make(shape, input.multiArrayConstraint->dataType);
        std::vector<float> values(static_cast<std::size_t>(array->count()));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = integers ? 1.0f : ondrel::bench::peerInputValue(i);
        coreml::writeFloats(*array, values);
        feed[name] = array;
    }
    const coreml::MLDictionaryFeatureProvider in(feed);
    // Our side streams: each run takes the caches the run before left, as a recognizer's chunks do. On the same
    // input every run, our products would take every row of the keys and values from the run before (RowMemo);
    // streaming leaves them the 7 new rows of 77 to multiply. The cost is the same for any input; ONNX Runtime's
    // side keeps the one input (its cost does not depend on the values either), and the outputs are compared on it.
    std::map<std::string, coreml::MLFeatureValue> streamed = feed;
    const auto streamChunk = [&] {
        const auto out = model->prediction(coreml::MLDictionaryFeatureProvider(streamed));
        for (const char* cache : {"cache_channel", "cache_time", "cache_len"})
            if (const auto next = coreml::multiArrayFeature(*out, std::string(cache) + "_out")) streamed[cache] = next;
        benchmark::DoNotOptimize(out);
    };
    std::vector<double> ours, theirs, roundRatios;
    double outDifference = 0;
    for (auto _ : state) {
        try {
            ondrel::bench::Peer::instance().ask("prepare " + what);
            streamChunk(); // first touch of the weights
            for (int round = 0; round < kRounds; ++round) {
                const std::vector<double> o = ondrel::bench::timeWindow(streamChunk, kWindowSeconds, kMinRuns);
                const std::vector<double> t = ondrel::bench::Peer::instance().times(
                    "time " + what + " " + std::to_string(kWindowSeconds) + " " + std::to_string(kMinRuns));
                roundRatios.push_back(ondrel::bench::median(o) / ondrel::bench::median(t));
                ours.insert(ours.end(), o.begin(), o.end());
                theirs.insert(theirs.end(), t.begin(), t.end());
            }
            const auto out = model->prediction(in);
            outDifference = ondrel::bench::peerOutputDifference(*coreml::multiArrayFeature(*out, "encoded"), what);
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
    state.counters["out_rel_rms"] = outDifference;
    state.counters["load1"] = loadAverage();
}

// The engine as a child process on pipes; events are read and timed on their own thread.
class EngineProcess {
  public:
    explicit EngineProcess(const std::filesystem::path& modelDir) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string binary = (buildFolder() / "bin" / "OndrelNemotron").string(),
                          dir = modelDir.string();
        const char* argv[] = {binary.c_str(), "--model-dir", dir.c_str(), nullptr};
        started_ = Clock::now();
        const int failed =
            ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (failed != 0) throw std::runtime_error("cannot start " + binary);
        input_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { readEvents(fd); });
    }
    ~EngineProcess() {
        if (input_ >= 0) ::close(input_);
        if (reader_.joinable()) reader_.join();
        ::waitpid(pid_, nullptr, 0);
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("the engine closed its input");
            done += static_cast<std::size_t>(n);
        }
    }
    // The time the first event of `type` arrived (waiting for it).
    Clock::time_point await(const std::string& type) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return firstOf(type).has_value() || ended_; });
        if (const auto at = firstOf(type)) return *at;
        throw std::runtime_error("the engine ended without a \"" + type + "\" event");
    }
    std::optional<Clock::time_point> seen(const std::string& type) {
        std::lock_guard lock(mutex_);
        return firstOf(type);
    }
    Clock::time_point started() const { return started_; }
    // A field of /proc/<pid>/status in bytes (VmRSS, VmHWM).
    double memory(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
        return 0;
    }

  private:
    std::optional<Clock::time_point> firstOf(const std::string& type) {
        for (const auto& [t, at] : events_)
            if (t == type) return at;
        return std::nullopt;
    }
    void readEvents(int fd) {
        std::string pending;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            const auto now = Clock::now();
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
                 pending.erase(0, end + 1)) {
                const std::string line = pending.substr(0, end);
                const auto key = line.find("\"type\":\"");
                if (key == std::string::npos) continue;
                const auto from = key + 8;
                std::lock_guard lock(mutex_);
                events_.emplace_back(line.substr(from, line.find('"', from) - from), now);
            }
            arrived_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        arrived_.notify_all();
    }

    pid_t pid_ = -1;
    int input_ = -1;
    Clock::time_point started_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<std::string, Clock::time_point>> events_;
    bool ended_ = false;
};

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_Engine(benchmark::State& state) {
    const auto weights = static_cast<SizeBundleWeights>(state.range(0));
    const auto folder = bundle(weights, 560);
    const double weightBytes = static_cast<double>(ondrel::test::nemotronSizeBundleWeightBytes(folder));
    const std::vector<float> audio = recording(30.0);
    for (auto _ : state) {
        EngineProcess engine(folder);
        const auto ready = engine.await("ready");
        state.counters["load_ms"] = millisecondsBetween(engine.started(), ready);
        const double loaded = engine.memory("VmRSS");
        state.counters["rss_loaded_mb"] = loaded / 1e6;
        state.counters["rss_loaded_of_weights"] = loaded / weightBytes;

        engine.send(R"({"type":"start","session":"b"})");
        const auto first = Clock::now();
        auto next = first;
        for (std::size_t at = 0; at < audio.size(); at += 320) {
            std::vector<std::uint8_t> bytes(std::min<std::size_t>(320, audio.size() - at) * 4);
            std::memcpy(bytes.data(), audio.data() + at, bytes.size());
            std::this_thread::sleep_until(next);
            engine.send(R"({"type":"audio","session":"b","audio":")" + foundation::base64::encode(bytes) +
                        "\"}");
            next += std::chrono::milliseconds(20);
        }
        std::this_thread::sleep_until(next);
        engine.send(R"({"type":"finish","session":"b"})");
        const auto finished = Clock::now();
        const auto final = engine.await("final");
        const double peak = engine.memory("VmHWM");
        engine.send(R"({"type":"shutdown"})");
        const auto partial = engine.seen("partial");
        state.counters["first_partial_ms"] = partial ? millisecondsBetween(first, *partial) : -1.0;
        state.counters["finish_to_final_ms"] = millisecondsBetween(finished, final);
        state.counters["rss_peak_mb"] = peak / 1e6;
        state.counters["rss_peak_of_weights"] = peak / weightBytes;
    }
    state.counters["weights_mb"] = weightBytes / 1e6;
    state.counters["load1"] = loadAverage();
    state.SetLabel(std::string(weightsName(weights)) + ", 30 s at real time");
}

void chunkArguments(benchmark::internal::Benchmark* b) {
    for (const auto weights : {SizeBundleWeights::int8, SizeBundleWeights::fp16, SizeBundleWeights::fp32})
        for (const int ms : {560, 1120})
            for (const int threads : {1, 4, 8})
                b->Args({static_cast<int>(weights), ms, threads});
}

} // namespace

// The same chunks in every run (two passes over the recording at 560 ms), so that runs compare in their totals and
// tokens too, not only in their stages' times.
BENCHMARK(BM_Chunk)
    ->Apply(chunkArguments)
    ->ArgNames({"weights", "ms", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(106)
    ->UseRealTime();
// The engine's pace: each chunk after 500 ms of idle time (the pauses are not timed).
BENCHMARK(BM_ChunkAfterPause)
    ->Args({static_cast<int>(SizeBundleWeights::int8), 560, 1, 500})
    ->Args({static_cast<int>(SizeBundleWeights::int8), 560, 4, 500})
    ->ArgNames({"weights", "ms", "threads", "pause_ms"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(24)
    ->UseRealTime();
BENCHMARK(BM_EncoderIntegers)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderStep)
    ->ArgsProduct({{static_cast<int>(SizeBundleWeights::int8), static_cast<int>(SizeBundleWeights::fp16),
                    static_cast<int>(SizeBundleWeights::fp32)},
                   {1, 4, 8}})
    ->ArgNames({"weights", "threads"})
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Engine)
    ->ArgName("weights")
    ->Arg(static_cast<int>(SizeBundleWeights::int8))
    ->Arg(static_cast<int>(SizeBundleWeights::fp16))
    ->Arg(static_cast<int>(SizeBundleWeights::fp32))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Only for make bench-peer, which starts ONNX Runtime's side.
[[maybe_unused]] const bool peerRegistered =
    std::getenv("ONDREL_PEER_SERVER") &&
    benchmark::RegisterBenchmark("PeerEncoder", PeerEncoder)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
