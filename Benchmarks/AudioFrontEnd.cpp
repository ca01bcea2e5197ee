// Audio front end speed: the Nemotron log-mel spectrogram and 48 kHz stereo to 16 kHz mono conversion.
// The "x_realtime" counter is seconds of audio processed per second of wall time, on one thread.
#include "Platform/AVFAudio/AVAudioConverter.hpp"
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Support/AudioFixtures.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

// Returns n samples of ondrel::test::sine(220.0, rate, n, 0.3) with Gaussian noise (mean 0,
// standard deviation 0.05) added. A fixed seed makes each benchmark's input the same on every run.
std::vector<float> speechLikeAudio(std::size_t n, double rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    auto tone = ondrel::test::sine(220.0, rate, n, 0.3);
    for (auto& x : tone) x += dist(rng);
    return tone;
}

// kIsIterationInvariantRate multiplies audioSeconds by the iteration count and divides by the
// measured time. For example, 60 s handled in 20 ms per iteration reports 3000.
void realtimeCounter(benchmark::State& state, double audioSeconds) {
    state.counters["x_realtime"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// The whole 60 s in one call (the batch form), and the streaming form: one 560 ms chunk per call.
void BM_NemotronMel60s(benchmark::State& state) {
    auto extractor = solvane::NemotronMelExtractor::make(128);
    // 60 * 16000 = 960,000 samples, which is 60 s at 16 kHz.
    const auto audio = speechLikeAudio(60 * 16000, 16000, 1);
    // DoNotOptimize keeps the returned spectrogram from being dropped as unused.
    for (auto _ : state) benchmark::DoNotOptimize(extractor.melSpectrogram(audio));
    realtimeCounter(state, 60.0);
}
BENCHMARK(BM_NemotronMel60s)->Unit(benchmark::kMillisecond);

void BM_NemotronMelChunk560ms(benchmark::State& state) {
    auto extractor = solvane::NemotronMelExtractor::make(128);
    // 8960 samples at 16 kHz is 560 ms, matching the 0.56 given to the counter.
    const auto audio = speechLikeAudio(8960, 16000, 2);
    for (auto _ : state) benchmark::DoNotOptimize(extractor.melSpectrogram(audio));
    realtimeCounter(state, 0.56);
}
BENCHMARK(BM_NemotronMelChunk560ms)->Unit(benchmark::kMicrosecond);

// Fills a 2-channel 48 kHz buffer of n frames, with different noise seeds per channel. Setting
// frameLength afterwards marks the frames as valid; 60 s gives 2,880,000 frames per channel.
avf::AVAudioPCMBuffer stereo48k(std::size_t seconds) {
    const std::size_t n = seconds * 48000;
    avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(48000, 2), static_cast<avf::AVAudioFrameCount>(n));
    const auto left = speechLikeAudio(n, 48000, 3), right = speechLikeAudio(n, 48000, 4);
    std::copy(left.begin(), left.end(), buffer.floatChannelData()[0]);
    std::copy(right.begin(), right.end(), buffer.floatChannelData()[1]);
    buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(n));
    return buffer;
}

void BM_Convert48kStereoTo16kMono(benchmark::State& state) {
    const solvane::AudioConverter converter;
    // state.range(0) is the seconds passed by Arg(1) and Arg(60) below.
    const auto seconds = static_cast<std::size_t>(state.range(0));
    const auto buffer = stereo48k(seconds);
    for (auto _ : state) benchmark::DoNotOptimize(converter.resampleBuffer(buffer));
    realtimeCounter(state, static_cast<double>(seconds));
}
BENCHMARK(BM_Convert48kStereoTo16kMono)->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond);

// The capture path: one converter kept across 512-frame slices, each slice handed over once.
void BM_Capture48kStereoSlices(benchmark::State& state) {
    // Only the first 512 frames of the one-second source are copied into the slice, and the same
    // slice is fed on every iteration.
    const auto source = stereo48k(1);
    avf::AVAudioPCMBuffer slice(source.format(), 512);
    std::copy_n(source.floatChannelData()[0], 512, slice.floatChannelData()[0]);
    std::copy_n(source.floatChannelData()[1], 512, slice.floatChannelData()[1]);
    slice.setFrameLength(512);
    auto converter = avf::AVAudioConverter::make(source.format(), avf::AVAudioFormat(16000, 1));
    // 512 frames at 48 kHz become about 170 (512 / 3) at 16 kHz, and 64 extra frames leave room
    // beyond that.
    avf::AVAudioPCMBuffer out(converter->outputFormat(), 512 / 3 + 64);
    std::optional<avf::AVAudioError> error;
    for (auto _ : state) {
        // given resets each iteration, so the input block hands over the slice on its first call.
        // After that it returns null with noDataNow, so each convert consumes exactly one slice.
        bool given = false;
        converter->convert(out, error, [&](avf::AVAudioPacketCount, avf::AVAudioConverterInputStatus& status) {
            status = given ? avf::AVAudioConverterInputStatus::noDataNow : avf::AVAudioConverterInputStatus::haveData;
            const avf::AVAudioPCMBuffer* b = given ? nullptr : &slice;
            given = true;
            return b;
        });
        benchmark::DoNotOptimize(out.frameLength());
    }
    // 512 / 48000 is about 10.7 ms of audio per iteration.
    realtimeCounter(state, 512.0 / 48000.0);
}
BENCHMARK(BM_Capture48kStereoSlices)->Unit(benchmark::kMicrosecond);

} // namespace
