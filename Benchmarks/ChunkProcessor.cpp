// Speed of long-audio chunking. Folding the seam merge over the chunk token streams of one and two hours of
// speech (about 280 and 560 chunks) and collapsing the seam duplicates: linear, doubling should cost at
// most 2.2x. Planning silence-aligned chunk starts over a disk-backed source of one and two hours: linear
// too, and the counter "fractionRead" shows how little of the input planning reads.
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Solvane/Shared/DiskBackedAudioSampleSource.hpp"

#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>

namespace {

using solvane::ChunkProcessor;
using solvane::TimedToken;

constexpr std::int64_t framesPerMinute = 750;
constexpr std::int64_t chunkFrames = 187;
constexpr std::int64_t strideFrames = 162;

ChunkProcessor processorOver(std::shared_ptr<const solvane::AudioSampleSource> source) {
    const std::int64_t total = source->sampleCount();
    return ChunkProcessor{std::move(source), total, solvane::AppLogger("ChunkProcessor"), 2.0, 1280, 0};
}

// Words of one or two pieces over a 200-word vocabulary; the chunk copies of the overlaps are a frame off
// now and then.
void BM_MergeChunkStreams(benchmark::State& state) {
    solvane::AsrVocabulary vocabulary;
    for (int w = 0; w < 200; ++w) {
        vocabulary[w] = std::string("\u2581w").append(std::to_string(w));
        vocabulary[200 + w] = std::string("\u2581W").append(std::to_string(w));
        vocabulary[400 + w] = std::string("s").append(std::to_string(w));
    }
    std::mt19937 random(5);
    std::vector<TimedToken> stream;
    const std::int64_t totalFrames = state.range(0) * framesPerMinute;
    for (std::int64_t frame = 0; frame < totalFrames; frame += 3 + static_cast<std::int64_t>(random() % 3)) {
        const auto word = static_cast<std::int64_t>(random() % 200);
        stream.push_back({random() % 3 ? word : 400 + word, frame, 0.9f, 1});
    }
    std::vector<std::vector<TimedToken>> chunks;
    for (std::int64_t start = 0; start < totalFrames; start += strideFrames) {
        std::vector<TimedToken> chunk;
        for (const auto& token : stream)
            if (token.timestamp >= start && token.timestamp < start + chunkFrames) {
                TimedToken copy = token;
                if (start > 0 && token.timestamp < start + chunkFrames - strideFrames)
                    copy.timestamp += static_cast<std::int64_t>(random() % 3) - 1;
                chunk.push_back(copy);
            }
        chunks.push_back(std::move(chunk));
    }
    const auto processor = processorOver(std::make_shared<solvane::ArrayAudioSampleSource>(std::vector<float>{}));
    for (auto _ : state) {
        const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
        const auto variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
        std::vector<TimedToken> merged = processor.mergeChunkStreams(chunks, safe, variants);
        std::stable_sort(merged.begin(), merged.end(),
                         [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });
        benchmark::DoNotOptimize(processor.collapseSeamWordDuplicates(merged, vocabulary));
    }
    state.counters["chunks"] = static_cast<double>(chunks.size());
}
BENCHMARK(BM_MergeChunkStreams)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);

// Forwards to the disk-backed source and counts the samples read.
struct CountingSource final : solvane::AudioSampleSource {
    explicit CountingSource(std::shared_ptr<const solvane::AudioSampleSource> inner) : inner(std::move(inner)) {}
    std::int64_t sampleCount() const override { return inner->sampleCount(); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        read += std::max<std::int64_t>(0, std::min(count, sampleCount() - offset));
        inner->copySamples(destination, offset, count);
    }
    std::shared_ptr<const solvane::AudioSampleSource> inner;
    mutable std::atomic<std::int64_t> read{0};
};

// Speech-like noise with a short pause every 3.7 s, written to a raw float file.
void BM_PlanSilenceAlignedStarts(benchmark::State& state) {
    static const foundation::ScopedTemporaryDirectory folder("bench-chunk-planning");
    const std::int64_t total = state.range(0) * 60 * 16'000;
    const auto path = folder.path() / ("audio-" + std::to_string(state.range(0)) + ".f32");
    {
        std::ofstream out(path, std::ios::binary);
        std::mt19937 random(9);
        std::normal_distribution<float> noise(0.0f, 0.2f);
        std::vector<float> block(16'000);
        for (std::int64_t at = 0; at < total; at += 16'000) {
            for (std::size_t i = 0; i < block.size(); ++i) {
                const std::int64_t sample = at + static_cast<std::int64_t>(i);
                block[i] = sample % 59'200 < 4000 ? 0.001f * noise(random) : noise(random);
            }
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
        }
    }
    auto disk = std::make_shared<solvane::DiskBackedAudioSampleSource>(
        std::make_shared<const foundation::MappedFile>(path), path);
    auto counting = std::make_shared<CountingSource>(disk);
    const auto processor = processorOver(counting);
    const auto layout = processor.chunkLayout(false, solvane::AsrModelVersion::v3);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            processor.silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, true));
    state.counters["fractionRead"] =
        static_cast<double>(counting->read) / static_cast<double>(state.iterations()) / static_cast<double>(total);
    disk->cleanup();
}
BENCHMARK(BM_PlanSilenceAlignedStarts)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);

} // namespace
