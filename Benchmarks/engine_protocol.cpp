// BM_AudioCommand20ms: the engine's own cost per 20 ms audio command (JSON parse, strict base64 decode, opening cache, PCM
// buffer, dispatch, transcript poll, event writing) with a recognizer that does no work, so model time
// is excluded. Reported per command and as a multiple of real time (20 ms of audio per command).
// BM_ToneBundleSession: one whole dictation (start, 20 ms audio commands, finish) through the English
// recognizer on the tone-model bundle; x_realtime is seconds of audio per second of work (1/RTF).
#include "OndrelNemotronCore/CommandLoop.hpp"
#include "OndrelNemotronCore/EnglishRecognizer.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"
#include "Support/ToneBundle.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ondrel_nemotron;

// Consumes buffers and reports a transcript that changes every 28 commands (one word per 0.56 s).
class IdleRecognizer : public DictationRecognizer {
public:
    void loadModels(const std::filesystem::path&) override {}
    std::string process(const PcmBuffer& buffer) override {
        frames_ += pcmSamples(buffer).size();
        return {};
    }
    void reset() override { frames_ = 0; }
    void setPartialCallback(PartialCallback) override {}
    std::string getPartialTranscript() override { return "word " + std::to_string(frames_ / 8960); }
    std::string finish() override { return getPartialTranscript(); }
    void cleanup() override {}

private:
    std::size_t frames_ = 0;
};

std::string audioLine(const float* samples, std::size_t frames) {
    std::vector<std::uint8_t> bytes(frames * 4);
    std::memcpy(bytes.data(), samples, bytes.size());
    return "{\"type\":\"audio\",\"session\":\"bench\",\"audio\":\"" + foundation::base64::encode(bytes) + "\"}";
}

std::string audioLine(std::size_t frames) {
    std::vector<std::uint8_t> bytes(frames * 4);
    for (std::size_t i = 0; i < frames; ++i) {
        const float sample = 0.25f * static_cast<float>(i % 100) / 100.0f;
        std::memcpy(bytes.data() + i * 4, &sample, 4);
    }
    return "{\"type\":\"audio\",\"session\":\"bench\",\"audio\":\"" + foundation::base64::encode(bytes) + "\"}";
}

void BM_AudioCommand20ms(benchmark::State& state) {
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    EventWriter events(sink);
    Engine engine(Engine::Kind::english, std::make_unique<IdleRecognizer>());
    CommandLoop loop(engine, LanguageRequest::english(), {"en"}, events);
    const std::string start = R"({"type":"start","session":"bench"})";
    const std::string line = audioLine(320);
    loop.handleLine(start);
    std::size_t commands = 0;
    for (auto _ : state) {
        // A dictation is a few seconds: begin a new session every 10 s so the opening cache keeps filling.
        if (++commands % 500 == 0) {
            state.PauseTiming();
            loop.handleLine(start);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(loop.handleLine(line));
    }
    ::close(sink);
    state.SetItemsProcessed(state.iterations());
    // Seconds of audio handled per second of work: how many times faster than real time the protocol is.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.020, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AudioCommand20ms)->Unit(benchmark::kMicrosecond);

void BM_ToneBundleSession(benchmark::State& state) {
    foundation::ScopedTemporaryDirectory folder("ondrel-bench-tone");
    ondrel::test::writeToneBundle(folder.path());
    const auto speech = ondrel::test::synthesizeToneSpeech("do re mi fa sol la ti do re mi");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < speech.samples.size(); at += 320)
        lines.push_back(audioLine(speech.samples.data() + at, std::min<std::size_t>(320, speech.samples.size() - at)));
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    EventWriter events(sink);
    auto recognizer = std::make_unique<EnglishRecognizer>(
        solvane::MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndGPU));
    recognizer->loadModels(folder.path());
    Engine engine(Engine::Kind::english, std::move(recognizer));
    CommandLoop loop(engine, LanguageRequest::english(), {"en"}, events);
    for (auto _ : state) {
        loop.handleLine(R"({"type":"start","session":"bench"})");
        for (const auto& line : lines) loop.handleLine(line);
        loop.handleLine(R"({"type":"finish","session":"bench"})");
    }
    ::close(sink);
    const double audioSeconds = static_cast<double>(speech.samples.size()) / 16000.0;
    state.counters["audio_s"] = audioSeconds;
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToneBundleSession)->Unit(benchmark::kMillisecond);

} // namespace
