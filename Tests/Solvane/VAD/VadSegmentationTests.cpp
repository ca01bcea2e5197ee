// Offline segmentation over chunk probabilities: hysteresis, minimum speech and silence, splitting of long
// regions, shared padding, and the copies of the segments' samples.
#include "Solvane/VAD/VadManager.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/VadToneModel.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace solvane {
namespace {

using Ranges = std::vector<VadManager::SampleRange>;

// Keeps minimum speech at 0.15 s and minimum silence at 0.75 s, the defaults, and changes only the
// longest region; every later parameter keeps the constructor's default.
VadSegmentationConfig withMaxSpeech(double seconds) {
    return VadSegmentationConfig(0.15, 0.75, seconds);
}

// Runs offline segmentation with a base threshold of 0.85. Under the default config, a chunk
// enters speech at 0.85 or above and counts as silent below 0.70 (0.85 − 0.15).
Ranges detect(const std::vector<float>& p, std::int64_t length,
              const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) {
    return VadManager::detectSpeechSampleRanges(p, length, 0.85f, config);
}

TEST(VadSegmentation, RangesOfChunkProbabilities) {
    // Zero padding shows the raw regions, which are aligned to chunks. In each padded case paired
    // with one of these, every region widens by 1,600 samples (0.1 s at 16 kHz) on each side, for
    // example 4,096 − 1,600 = 2,496.
    const VadSegmentationConfig noPadding(0.15, 0.75, 14.0, 0.0);
    // One second holds 16,000 samples. The limit of 11,904 used by the cut case is that figure
    // less one 4,096-sample chunk.
    const VadSegmentationConfig oneSecondNoPadding(0.15, 0.75, 1.0, 0.0);
    // 4,000 chunks of 4,096 samples make 16,384,000 samples, which is 1,024 s at 16 kHz.
    const std::vector<float> loud(4000, 0.9f); // about 17 minutes of speech
    struct Case {
        const char* what;
        std::vector<float> probabilities;
        std::int64_t length;
        VadSegmentationConfig config;
        Ranges expected;
    };
    // Lengths are whole 4,096-sample chunks unless the last chunk is short, and a region still
    // open at the end runs to the length, not to its chunk's end. When minSilence is 12,288
    // samples (three chunks), a region ending at 4,096 closes only on the chunk after three silent
    // ones. So four silent chunks close it, and three leave it open to 16,384. Values of 0.8 lie
    // between the exit 0.70 and the entry 0.85, so they neither restart a region nor interrupt the
    // counted silence. A loud last chunk of 2,000 samples falls under minSpeech's 2,400.
    const Case cases[] = {
        {"a region closed by silence and one open at the end",
         {0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f},
         36864,
         VadSegmentationConfig::defaultConfig(),
         {{2496, 17984}, {31168, 36864}}},
        {"same, before padding",
         {0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f},
         36864,
         noPadding,
         {{4096, 16384}, {32768, 36864}}},
        {"split at a candidate that ends at the current chunk: the region closes",
         {0.9f, 0.9f, 0.5f, 0.9f, 0.9f, 0.9f},
         24576,
         withMaxSpeech(1.0),
         {{0, 9792}, {14784, 24576}}},
        {"same, before padding",
         {0.9f, 0.9f, 0.5f, 0.9f, 0.9f, 0.9f},
         24576,
         oneSecondNoPadding,
         {{0, 8192}, {16384, 24576}}},
        {"split and restart, then a cut without a candidate",
         {0.9f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f},
         28672,
         withMaxSpeech(1.0),
         {{0, 5696}, {6592, 22080}, {22976, 28672}}},
        // Without padding the maximum is 11,904 samples: chunk 3 passes it and, with no candidate, cuts
        // there.
        {"a cut without a candidate closes the region at the current chunk",
         {0.9f, 0.9f, 0.9f, 0.9f},
         16384,
         oneSecondNoPadding,
         {{0, 12288}}},
        {"a silence of exactly minSilence ends the region",
         {0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         20480,
         VadSegmentationConfig(0.15, 12288.0 / 16000, 14, 0),
         {{0, 4096}}},
        {"one chunk less does not",
         {0.9f, 0.1f, 0.1f, 0.1f},
         16384,
         VadSegmentationConfig(0.15, 12288.0 / 16000, 14, 0),
         {{0, 16384}}},
        {"a region of exactly minSpeech is reported",
         {0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         24576,
         VadSegmentationConfig(4096.0 / 16000, 0.75, 14, 0),
         {{4096, 8192}}},
        {"a region shorter than minSpeech is dropped",
         {0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         24576,
         VadSegmentationConfig(4097.0 / 16000, 0.75, 14, 0),
         {}},
        {"between the thresholds keeps the region and its silence running",
         {0.9f, 0.1f, 0.8f, 0.8f, 0.1f, 0.9f},
         24576,
         VadSegmentationConfig(0.15, 12288.0 / 16000, 14, 0),
         {{0, 4096}, {20480, 24576}}},
        {"all below the entry", {0.84f, 0.5f, 0.1f}, 12288, VadSegmentationConfig::defaultConfig(), {}},
        {"one loud chunk at the very end",
         {0.1f, 0.1f, 0.9f},
         12288,
         VadSegmentationConfig::defaultConfig(),
         {{6592, 12288}}},
        {"a loud last chunk shorter than minSpeech",
         {0.1f, 0.1f, 0.9f},
         8192 + 2000,
         VadSegmentationConfig::defaultConfig(),
         {}},
        {"infinite maximum never splits",
         loud,
         4000 * 4096,
         VadSegmentationConfig(0.15, 0.75, std::numeric_limits<double>::infinity()),
         {{0, 4000 * 4096}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(detect(c.probabilities, c.length, c.config), c.expected);
    }
}

TEST(VadSegmentation, PaddingIsSharedAcrossShortGapsAndStaysInsideTheAudio) {
    // Regions always lie whole chunks apart, so the narrow gap is one chunk: 4,096 < 2 x 2,400, 2,048 each
    // side.
    const VadSegmentationConfig shared(0.15, 0.0, 14, 0.15);
    // With minSilence 0, one silent chunk splits the audio into {0, 4,096} and {8,192, 12,288}
    // before padding. The 4,096-sample gap is halved rather than padded 2,400 on each side, so the
    // two ranges meet at 6,144 without overlapping.
    EXPECT_EQ(detect({0.9f, 0.1f, 0.9f}, 12288, shared), (Ranges{{0, 6144}, {6144, 12288}}));
    // At 0.1 s (1,600 samples), the 8,192-sample gap and the audio's ends leave room for full
    // padding: {4,096, 8,192} and {16,384, 20,480} widen to 2,496–9,792 and 14,784–22,080.
    const VadSegmentationConfig plain(0.15, 0.0, 14, 0.1);
    EXPECT_EQ(detect({0.1f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f}, 24576, plain),
              (Ranges{{2496, 9792}, {14784, 22080}}));
}

TEST(VadSegmentation, SegmentsFromResults) {
    // segmentSpeech needs no model: a manager built on a null model still turns given results into
    // timed segments.
    VadManager vad({}, nullptr);
    std::vector<VadResult> results;
    for (const float p : {0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f})
        results.push_back({p, p >= 0.85f, 0, {}});
    const auto segments = vad.segmentSpeech(results, 36864);
    ASSERT_EQ(segments.size(), 2u);
    // The times are the padded samples of the first table case divided by 16,000: 2,496 gives
    // 0.156 s, 17,984 gives 1.124 s, 31,168 gives 1.948 s, and the end clamped to 36,864 gives
    // 2.304 s.
    EXPECT_DOUBLE_EQ(segments[0].startTime, 0.156);
    EXPECT_DOUBLE_EQ(segments[0].endTime, 1.124);
    EXPECT_DOUBLE_EQ(segments[1].startTime, 1.948);
    EXPECT_DOUBLE_EQ(segments[1].endTime, 2.304);
    // An audio length of zero, or an empty result list, yields no segments.
    EXPECT_TRUE(vad.segmentSpeech(results, 0).empty());
    EXPECT_TRUE(vad.segmentSpeech({}, 36864).empty());

    // A negative threshold sets the entry: 0.5 + 0.15 admits 0.7.
    std::vector<VadResult> quiet(3, VadResult{0.7f, false, 0, {}});
    // Every result is flagged inactive, yet the second call admits them. So segmentation reads the
    // probabilities, not isVoiceActive, and at the default entry of 0.85 a probability of 0.7
    // stays out.
    EXPECT_TRUE(vad.segmentSpeech(quiet, 12288).empty());
    const auto admitted =
        vad.segmentSpeech(quiet, 12288, VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, 0.5f));
    ASSERT_EQ(admitted.size(), 1u);
    // The single segment ends at the audio's length of 12,288 samples, because padding never
    // extends past the end.
    EXPECT_DOUBLE_EQ(admitted[0].endTime, 12288.0 / 16000);
}

// Checks invariants rather than exact ranges. For random inputs and configs, the ranges must be
// sorted, non-empty and non-overlapping (touching allowed), and must end within the audio. The
// fixed seed repeats the same 300 trials on a given standard library.
TEST(VadSegmentation, RandomProbabilitiesGiveSortedDisjointRangesInsideTheAudio) {
    std::mt19937 random(38);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int trial = 0; trial < 300; ++trial) {
        // Each trial has 1 to 200 chunks. Each chunk has a one-in-five chance of jumping to a new
        // level, so probabilities come in flat runs long enough to form regions.
        std::vector<float> p(1 + random() % 200);
        float level = unit(random);
        for (float& v : p) {
            if (unit(random) < 0.2f) level = unit(random);
            v = level;
        }
        // The last chunk holds 1 to 4,096 samples, so the length can end mid-chunk: with 3 chunks
        // it lies between 8,193 and 12,288.
        const std::int64_t length = static_cast<std::int64_t>(p.size() - 1) * 4096 + 1 + random() % 4096;
        // Draws minSpeech up to 0.5 s, minSilence up to 1.5 s, a maximum of 0.3 to 5.3 s so that
        // splits happen, and padding up to 0.4 s. It sets no negative threshold and draws both
        // split settings at random.
        const VadSegmentationConfig config(unit(random) * 0.5, unit(random) * 1.5, 0.3 + unit(random) * 5,
                                           unit(random) * 0.4, unit(random), std::nullopt,
                                           unit(random) * 0.3f, unit(random) * 0.3, random() % 2 == 0);
        const Ranges ranges =
            VadManager::detectSpeechSampleRanges(p, length, 0.3f + 0.6f * unit(random), config);
        SCOPED_TRACE(trial);
        std::int64_t previousEnd = 0;
        for (const auto& [start, end] : ranges) {
            // LE lets a range start exactly where the previous one ended, as shared padding
            // produces.
            EXPECT_LE(previousEnd, start);
            EXPECT_LT(start, end);
            EXPECT_LE(end, length);
            previousEnd = end;
        }
    }
}

// Runs real inference on the tone model. Each range found must equal its synthesized burst widened
// by 1,600 samples (the default 0.1 s padding), and segmentSpeechAudio must return exactly those
// samples.
TEST(VadSegmentation, SegmentAudioCopiesTheSegmentsSamples) {
    foundation::ScopedTemporaryDirectory tmp;
    VadManager vad({}, coreml::MLModel::load(ondrel::test::writeVadToneModelAt(tmp.path() / "vad.mlmodelc")));
    const auto speech = ondrel::test::synthesizeVadToneSpeech({1.024, 1.024, 1.536, 0.512, 1.024});
    const auto segments = vad.segmentSpeech(speech.samples);
    const auto pieces = vad.segmentSpeechAudio(speech.samples);
    ASSERT_EQ(segments.size(), 2u);
    ASSERT_EQ(pieces.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto start = speech.bursts[i].first - 1600;
        const auto end = speech.bursts[i].second + 1600;
        EXPECT_EQ(segments[i].startSample(), start);
        EXPECT_EQ(segments[i].endSample(), end);
        EXPECT_EQ(pieces[i],
                  std::vector<float>(speech.samples.begin() + start, speech.samples.begin() + end));
    }
}

} // namespace
} // namespace solvane
