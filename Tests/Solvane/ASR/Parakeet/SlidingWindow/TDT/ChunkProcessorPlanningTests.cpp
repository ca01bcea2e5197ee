#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace solvane {

struct ChunkProcessorTestAccess {
    static bool warmup(const ChunkProcessor& processor, std::int64_t position) {
        return processor.shouldUseWarmupPrefix(position);
    }
};

namespace {

using Decision = ChunkProcessor::ChunkStartDecision;
constexpr std::int64_t frame = ChunkProcessor::frameSamples;
constexpr std::int64_t chunk = 239'360;
constexpr std::int64_t stride = 207'360;
constexpr std::int64_t gridFrame = stride / frame; // 162

ChunkProcessor processorOver(std::shared_ptr<const AudioSampleSource> source, std::int64_t warmupFrames = 0) {
    const std::int64_t total = source->sampleCount();
    return ChunkProcessor{std::move(source), total, AppLogger("ChunkProcessor"), 2.0, 1280, warmupFrames};
}

ChunkProcessor processorOver(std::vector<float> samples, std::int64_t warmupFrames = 0) {
    return processorOver(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), warmupFrames);
}

// Loud audio of `total` samples with the samples [from, to) set to `value`.
std::vector<float> loudWith(std::int64_t total, std::vector<std::tuple<std::int64_t, std::int64_t, float>> spans) {
    std::vector<float> samples(static_cast<std::size_t>(total), 1.0f);
    for (const auto& [from, to, value] : spans)
        std::fill(samples.begin() + std::min(from, total), samples.begin() + std::min(to, total), value);
    return samples;
}

// Silence over the scoring window of the frame.
std::tuple<std::int64_t, std::int64_t, float> quietAt(std::int64_t frameIndex, std::int64_t after = frame,
                                                      float value = 0.0f) {
    return {frameIndex * frame - frame, frameIndex * frame + after, value};
}

TEST(ChunkProcessorPlanning, LayoutAndStride) {
    const auto processor = processorOver(std::vector<float>{}, 4);
    EXPECT_EQ(processor.chunkLayout(false, AsrModelVersion::v3), (ChunkProcessor::ChunkLayout{chunk, stride, 0, 5120}));
    EXPECT_EQ(processor.chunkLayout(true, AsrModelVersion::v3),
              (ChunkProcessor::ChunkLayout{238'080, 206'080, 1280, 0}));
    EXPECT_EQ(processor.chunkLayout(false, AsrModelVersion::v2).warmupPrefixSamples, 0);
    EXPECT_EQ(processor.chunkLayout(false, std::nullopt).warmupPrefixSamples, 0);
    EXPECT_EQ(processorOver(std::vector<float>{}).chunkLayout(false, AsrModelVersion::v3),
              (ChunkProcessor::ChunkLayout{chunk, stride, 0, 0}));
    // Half the chunk caps the overlap of a short chunk; the stride never drops below a frame.
    EXPECT_EQ(processor.strideSamples(12'800), 6400);
    EXPECT_EQ(processor.strideSamples(1280), 1280);
}

TEST(ChunkProcessorPlanning, InputsNoLongerThanAStrideHaveOneStart) {
    for (const std::int64_t total : {std::int64_t{0}, std::int64_t{1}, stride}) {
        const auto processor = processorOver(std::vector<float>(static_cast<std::size_t>(total), 0.5f));
        EXPECT_EQ(processor.regularChunkStarts(stride), (std::vector<Decision>{{0, false}})) << total;
        EXPECT_EQ(processor.silenceAlignedChunkStarts(chunk, stride, true), (std::vector<Decision>{{0, false}}))
            << total;
    }
    const auto processor = processorOver(std::vector<float>(stride * 2 + 1));
    EXPECT_EQ(processor.regularChunkStarts(stride),
              (std::vector<Decision>{{0, false}, {stride, false}, {2 * stride, false}}));
}

TEST(ChunkProcessorPlanning, SilentInputMovesStartsToTheFirstAllowedFrame) {
    // Every score is 0: each start takes the lowest frame of its search window after the previous start.
    const auto processor = processorOver(std::vector<float>(3 * stride));
    EXPECT_EQ(processor.silenceAlignedChunkStarts(chunk, stride, false),
              (std::vector<Decision>{{0, false}, {(gridFrame - 50) * frame, false}, {(2 * gridFrame - 50) * frame, false}}));

    // With a short chunk the window reaches back before the previous start, which is never chosen again.
    const auto shortChunks = processorOver(std::vector<float>(4 * 7680));
    EXPECT_EQ(shortChunks.silenceAlignedChunkStarts(12'800, 7680, false),
              (std::vector<Decision>{{0, false}, {1280, false}, {2560, false}, {3840, false}}));
}

struct StartCase {
    const char* name;
    std::vector<std::tuple<std::int64_t, std::int64_t, float>> spans;
    std::int64_t expectedFrame;
};

TEST(ChunkProcessorPlanning, QuietPointsNearTheGrid) {
    const std::int64_t total = stride + 40'000;
    const StartCase cases[] = {
        {"quiet gap near the grid", {quietAt(gridFrame + 10)}, gridFrame + 10},
        {"equal quiet gaps: the earlier wins", {quietAt(gridFrame + 20), quietAt(gridFrame - 20)}, gridFrame - 20},
        // The latest start keeping 7,680 samples of overlap is frame 181: a gap beyond it is ignored and
        // uniform loudness elsewhere leaves the grid point.
        {"gap too late for the overlap", {quietAt(gridFrame + 40)}, gridFrame},
        // A half-loud frame is not quiet enough for the wide search but is for the narrow one.
        {"narrow search only", {quietAt(gridFrame + 3, frame, 0.5f)}, gridFrame + 3},
        {"moderate dip outside the narrow window", {quietAt(gridFrame + 30, frame, 0.5f)}, gridFrame},
    };
    for (const auto& c : cases) {
        const auto processor = processorOver(loudWith(total, c.spans));
        const auto starts = processor.silenceAlignedChunkStarts(chunk, stride, false);
        ASSERT_EQ(starts.size(), 2u) << c.name;
        EXPECT_EQ(starts[1], (Decision{c.expectedFrame * frame, false})) << c.name;
    }
}

TEST(ChunkProcessorPlanning, AStartThatWouldNotAdvanceTakesTheStride) {
    // A chunk shorter than the minimum overlap leaves no candidate and a fallback before the previous start.
    const auto processor = processorOver(std::vector<float>(12'000, 0.5f));
    EXPECT_EQ(processor.silenceAlignedChunkStarts(6400, 5000, false),
              (std::vector<Decision>{{0, false}, {5000, false}, {10'000, false}}));
}

TEST(ChunkProcessorPlanning, WarmupPrefixDecisions) {
    const std::int64_t best = (gridFrame - 10) * frame;
    struct Case {
        const char* name;
        std::int64_t total;
        std::int64_t quietAfter; // silence after the quiet frame
        bool canUseWarmup;
        Decision expected;
    };
    const Case cases[] = {
        // Loud after the quiet point, loud at the grid and at the next chunk's latest start: the grid wins.
        {"refinement falls back to the grid", 3 * stride, frame, true, {gridFrame * frame, false}},
        // The next chunk's latest start lies past the end: the quiet point keeps its warm-up prefix.
        {"refinement keeps the quiet point", stride + 30'000, frame, true, {best, true}},
        {"silence after the quiet point", 3 * stride, 4000, true, {best, false}},
        {"warm-up not allowed", 3 * stride, frame, false, {best, false}},
    };
    for (const auto& c : cases) {
        const auto processor = processorOver(loudWith(c.total, {quietAt(gridFrame - 10, c.quietAfter)}));
        const auto starts = processor.silenceAlignedChunkStarts(chunk, stride, c.canUseWarmup);
        ASSERT_GE(starts.size(), 2u) << c.name;
        EXPECT_EQ(starts[1], c.expected) << c.name;
        if (!c.canUseWarmup) {
            for (const auto& decision : starts) {
                EXPECT_FALSE(decision.useWarmupPrefix) << c.name;
            }
        }
    }
}

TEST(ChunkProcessorPlanning, WarmupTestLooksAtTwentyMillisecondBlocks) {
    std::vector<float> samples(10'000, 0.0029f);
    const auto quiet = processorOver(samples);
    EXPECT_FALSE(ChunkProcessorTestAccess::warmup(quiet, 0));
    EXPECT_FALSE(ChunkProcessorTestAccess::warmup(quiet, 10'000 - 3200));
    EXPECT_TRUE(ChunkProcessorTestAccess::warmup(quiet, 10'000 - 3199)) << "runs past the end";
    EXPECT_TRUE(ChunkProcessorTestAccess::warmup(quiet, 20'000));

    std::fill(samples.begin() + 7 * 320, samples.begin() + 8 * 320, 0.003f);
    EXPECT_TRUE(ChunkProcessorTestAccess::warmup(processorOver(samples), 0)) << "one block at the threshold";
}

TEST(ChunkProcessorPlanning, ScoresAreComparedInSinglePrecision) {
    // The earlier quiet frame holds a constant a; the later one c then d. Exactly (and in double precision)
    // the later window is louder by 1e-11, but summed in single precision it scores lower, so it wins.
    const float a = 0x1.3f3dp-4f, c = 0x1.bb21e4p-4f, d = 0x1.597b5p-6f;
    double exactA = 0, exactB = 0;
    float singleA = 0, singleB = 0;
    for (int i = 0; i < 2560; ++i) {
        const float b = i < 1280 ? c : d;
        exactA += double(a) * a;
        exactB += double(b) * b;
        singleA += a * a;
        singleB += b * b;
    }
    ASSERT_LT(exactA, exactB);
    ASSERT_LT(singleB, singleA);

    const std::int64_t later = (gridFrame + 5) * frame;
    const auto processor = processorOver(loudWith(
        stride + 40'000, {quietAt(gridFrame - 5, frame, a), {later - frame, later, c}, {later, later + frame, d}}));
    EXPECT_EQ(processor.silenceAlignedChunkStarts(chunk, stride, false)[1].start, later);
}

// Procedural noise that counts every read.
class CountingSource final : public AudioSampleSource {
public:
    explicit CountingSource(std::int64_t total) : total_(total) {}
    std::int64_t sampleCount() const override { return total_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        ++reads;
        if (count != 2560 && count != 320) ++otherSizes;
        const std::int64_t n = std::max<std::int64_t>(0, std::min(count, total_ - offset));
        for (std::int64_t i = 0; i < n; ++i)
            destination[i] = 0.3f * std::sin(static_cast<float>((offset + i) % 997));
        samplesRead += n;
        largestRead = std::max(largestRead, count);
        if (failAfter >= 0 && reads > failAfter) throw std::runtime_error("read failed");
    }
    mutable std::int64_t reads = 0;
    mutable std::int64_t otherSizes = 0;
    mutable std::int64_t samplesRead = 0;
    mutable std::int64_t largestRead = 0;
    std::int64_t failAfter = -1;

private:
    std::int64_t total_;
};

TEST(ChunkProcessorPlanning, PlanningReadsOnlyTheScoredWindows) {
    const std::int64_t total = 20 * stride;
    auto source = std::make_shared<CountingSource>(total);
    const auto processor = processorOver(source);
    const auto starts = processor.silenceAlignedChunkStarts(chunk, stride, true);
    const auto boundaries = static_cast<std::int64_t>(starts.size()) - 1;
    EXPECT_EQ(boundaries, 19);
    EXPECT_EQ(source->otherSizes, 0);
    EXPECT_LE(source->reads, boundaries * (101 + 13 + 10 + 2));
    EXPECT_LE(source->samplesRead, boundaries * ((101 + 13 + 2) * 2560 + 3200));
    EXPECT_LE(source->largestRead, 2560) << "no read beyond one scoring window";

    source->failAfter = 3;
    source->reads = 0;
    EXPECT_THROW(processor.silenceAlignedChunkStarts(chunk, stride, true), std::runtime_error);
}

} // namespace
} // namespace solvane
