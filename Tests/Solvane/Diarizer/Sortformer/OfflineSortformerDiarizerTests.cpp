/*
 * Tests the offline Sortformer diarizer, which cuts a whole recording's mel features into fixed
 * windows, runs the model on each and stitches the windows' speaker slots back into one timeline.
 * A subclass overrides the per-window model call to record where each window starts and how many
 * mel frames are valid. It can also answer with scripted predictions, so window placement, overlap
 * averaging, slot remapping and output-size checks can be tested apart from the tone model's
 * output. The stitcher's permutation search is tested directly, and one test matches the offline
 * segments against the streaming diarizer's on the same audio.
 */
#include "Solvane/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Solvane/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"
#include "Solvane/Diarizer/Sortformer/SortformerError.hpp"

#include "Solvane/Diarizer/Sortformer/SortformerDiarizerFixture.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/SortformerToneModel.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace solvane;
using namespace ondrel::test;

namespace {

// Every prediction buffer here is laid out frame by frame with this many values per frame, so
// frame f, slot s sits at f * 4 + s.
constexpr std::int64_t kSpeakers = 4;

// Both the temporary directory and the models are function-local statics, built in that order on
// the first call, so every diarizer made here shares one loaded tone model whose files stay on
// disk until the program exits.
const OfflineSortformerModels& offlineToneModels() {
    static const foundation::ScopedTemporaryDirectory dir{"sortformer-offline"};
    static const OfflineSortformerModels models = OfflineSortformerModels::load(
        OfflineSortformerConfig::offlineV2_1,
        writeSortformerOfflineToneModel(dir.path() / "offline.mlmodelc"), coreml::MLComputeUnits::cpuOnly);
    return models;
}

// Samples whose centred features have exactly `melFrames` frames.
std::vector<float> samplesForFrames(std::int64_t melFrames) {
    // For 3001 frames this is 3000 * 160 - 100 = 479900 samples, 100 samples short of 30 s at 16
    // kHz.
    return std::vector<float>(static_cast<std::size_t>((melFrames - 1) * 160 - 100), 0.01f);
}

// Records each window's first mel frame and valid length; a script, when set, answers in place of the model
// with the window's number and its valid output frame count.
class ScriptedOfflineDiarizer : public OfflineSortformerDiarizer {
  public:
    using OfflineSortformerDiarizer::OfflineSortformerDiarizer;

    // Receives the 0-based window number and that window's output frame count; its return value
    // stands in for the model's predictions for that window.
    std::function<std::vector<float>(int window, std::int64_t frames)> script;
    // Starting mel frame of each window in call order, measured from the first window's start.
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> validMelFrames;

  protected:
    std::vector<float> runWindow(const OfflineSortformerModels& models, std::span<const float> mel,
                                 std::int64_t valid) override {
        // The first call fixes the base pointer; later offsets only mean mel frames if every
        // window's span points into the same contiguous feature buffer.
        if (starts.empty()) first_ = mel.data();
        // The offset in floats divided by 128 values per mel frame gives the starting mel frame,
        // e.g. 2272 for the second window of a 3072-frame recording at the default overlap.
        starts.push_back((mel.data() - first_) / 128);
        validMelFrames.push_back(valid);
        // Output frames are ceil(valid / 8): 3001 valid mel frames give (3001 + 7) / 8 = 376.
        if (script) return script(static_cast<int>(starts.size()) - 1, (valid + 7) / 8);
        // Without a script the real tone model runs, so the timeline reflects actual inference.
        return OfflineSortformerDiarizer::runWindow(models, mel, valid);
    }

  private:
    const float* first_ = nullptr;
};

// Overlap is counted in output frames; the default 100 means consecutive windows share 800 mel
// frames.
std::unique_ptr<ScriptedOfflineDiarizer> offlineDiarizer(std::int64_t overlap = 100) {
    auto diarizer = std::make_unique<ScriptedOfflineDiarizer>(
        OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision::fp16, overlap));
    diarizer->initialize(offlineToneModels());
    return diarizer;
}

// 384 frames of the same four values.
std::vector<float> constant(std::array<float, 4> row) {
    // Fills 384 output frames, the count (3072 + 7) / 8 gives for a full 3072-frame window.
    std::vector<float> out;
    for (int i = 0; i < 384; ++i)
        out.insert(out.end(), row.begin(), row.end());
    return out;
}

float at(const DiarizerTimeline& timeline, std::int64_t frame, std::int64_t slot) {
    return timeline.finalizedPredictions()[static_cast<std::size_t>(frame * kSpeakers + slot)];
}

std::vector<DiarizerSegment> segmentsOf(const DiarizerTimeline& timeline) {
    std::vector<DiarizerSegment> out;
    for (const auto& [index, speaker] : timeline.speakers())
        for (const auto& segment : speaker->finalizedSegments())
            out.push_back(segment);
    // Sorted so two timelines compare equal whatever order their speaker maps yield.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(OfflineSortformerDiarizer, EmptyInputNeedsNoModelRunAndModelsAreRequired) {
    const auto diarizer = offlineDiarizer();
    const auto timeline = diarizer->processComplete(std::vector<float>{});
    EXPECT_TRUE(diarizer->starts.empty());
    EXPECT_TRUE(timeline->speakers().empty());
    EXPECT_EQ(timeline->numFrames(), 0);

    // Never initialized, so no models are loaded: availability is false and a non-empty run
    // throws.
    OfflineSortformerDiarizer unloaded;
    EXPECT_FALSE(unloaded.isAvailable());
    EXPECT_THROW(unloaded.processComplete(std::vector<float>(16000, 0.1f)), SortformerError);
}

TEST(OfflineSortformerDiarizer, WindowsFollowTheOverlap) {
    struct Case {
        const char* name;
        std::int64_t overlap;
        std::int64_t melFrames;
        std::vector<std::int64_t> starts;
        std::vector<std::int64_t> valid;
    };
    // The second start is 3072 - overlap * 8 mel frames, e.g. 3072 - 800 = 2272, and the last
    // window's valid length is what remains. An overlap of 384 or more is held to 383 output
    // frames, so windows step by 3072 - 383 * 8 = 8 mel frames until one reaches the end: 32 +
    // 3068 = 3100.
    const Case cases[] = {
        {"30 s fit one window", 100, 3001, {0}, {3001}},
        {"a full window is followed by its overlap", 100, 3072, {0, 2272}, {3072, 800}},
        {"no overlap", 0, 6001, {0, 3072}, {3072, 2929}},
        {"a whole window of overlap acts as 383",
         384,
         3100,
         {0, 8, 16, 24, 32},
         {3072, 3072, 3072, 3072, 3068}},
        {"more than a window likewise", 1000, 3100, {0, 8, 16, 24, 32}, {3072, 3072, 3072, 3072, 3068}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto diarizer = offlineDiarizer(c.overlap);
        const auto audio = samplesForFrames(c.melFrames);
        const auto timeline = diarizer->processComplete(audio);
        EXPECT_EQ(diarizer->starts, c.starts);
        EXPECT_EQ(diarizer->validMelFrames, c.valid);
        // The model gives (melFrames + 7) / 8 frames, the last reaching past the end: the timeline keeps the
        // whole 80 ms frames of audio.
        EXPECT_EQ(timeline->numFinalizedFrames(), static_cast<std::int64_t>(audio.size()) / 1280);
        EXPECT_EQ(timeline->numTentativeFrames(), 0);
    }
}

TEST(OfflineSortformerDiarizer, OverlapsAreAveragedWindowByWindow) {
    // Overlap 300 output frames: windows at mel frames 0, 672 and 1344; output frame 200 is in all three.
    const auto diarizer = offlineDiarizer(300);
    const std::array<float, 3> slot0 = {0.9f, 0.5f, 0.1f};
    // Slot 0 holds a different constant in each window and the other slots hold 0.05, so each
    // overlapped frame's slot 0 shows which windows were averaged and in what order.
    diarizer->script = [&](int window, std::int64_t) {
        return constant({slot0[static_cast<std::size_t>(window)], 0.05f, 0.05f, 0.05f});
    };
    const auto timeline = diarizer->processComplete(samplesForFrames(3745));
    ASSERT_EQ(diarizer->starts, (std::vector<std::int64_t>{0, 672, 1344}));
    EXPECT_FLOAT_EQ(at(*timeline, 0, 0), 0.9f);
    EXPECT_FLOAT_EQ(at(*timeline, 100, 0), (0.9f + 0.5f) * 0.5f);
    // The average is folded in window by window: the first two windows are averaged, then that
    // result is averaged with the third. This gives weights 1/4, 1/4 and 1/2 rather than a plain
    // mean of three.
    EXPECT_FLOAT_EQ(at(*timeline, 200, 0), ((0.9f + 0.5f) * 0.5f + 0.1f) * 0.5f);
    // Frame 400 lies past window 0's last output frame 383, so only windows 1 and 2 meet there.
    EXPECT_FLOAT_EQ(at(*timeline, 400, 0), (0.5f + 0.1f) * 0.5f);
}

TEST(OfflineSortformerDiarizer, ALaterWindowsSlotsAreMappedBackToTheRecordingsSlots) {
    const auto diarizer = offlineDiarizer();
    // The voice of slot 1 in the first window comes back in slot 2 of the second.
    diarizer->script = [](int window, std::int64_t frames) {
        std::vector<float> out(static_cast<std::size_t>(frames * kSpeakers), 0.02f);
        for (std::int64_t i = 0; i < frames; ++i)
            out[static_cast<std::size_t>(i * kSpeakers + (window == 0 ? 1 : 2))] = 0.9f;
        return out;
    };
    // 3072 mel frames at the default overlap give windows at 0 and 2272; output frame 300 lies in
    // both, since window 1 starts at output frame 284.
    const auto timeline = diarizer->processComplete(samplesForFrames(3072));
    ASSERT_EQ(diarizer->starts.size(), 2u);
    // Slot 1 averages to 0.9 only because window 1's slot 2 was mapped back to slot 1 before
    // averaging; slot 2 keeps the background 0.02.
    EXPECT_FLOAT_EQ(at(*timeline, 300, 1), 0.9f);
    EXPECT_FLOAT_EQ(at(*timeline, 300, 2), 0.02f);
}

TEST(OfflineSortformerDiarizer, AShortModelOutputFailsWithBothCounts) {
    const auto diarizer = offlineDiarizer();
    diarizer->script = [](int, std::int64_t frames) {
        // One value fewer than frames * 4.
        return std::vector<float>(static_cast<std::size_t>(frames * kSpeakers - 1), 0.5f);
    };
    try {
        // 3001 mel frames fit one window of 376 output frames, which needs 376 * 4 = 1504 values.
        diarizer->processComplete(samplesForFrames(3001));
        FAIL();
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.kind(), SortformerError::Kind::inferenceFailed);
        EXPECT_STREQ(e.what(), "Inference failed: speaker_preds holds 1503 values where the window needs "
                               "1504 (376 frames of 4 speakers)");
    }
}

TEST(OfflineSortformerDiarizer, TwoVoicesGiveTheStreamingDiarizersSegments) {
    const auto audio = sortformerTwoVoices();
    const auto offline = offlineDiarizer()->processComplete(audio);
    const auto streaming = loadedSortformerDiarizer();
    streaming->processComplete(audio, std::nullopt, std::nullopt, true, {});
    const auto a = segmentsOf(*offline), b = segmentsOf(*streaming->timeline());
    // Both paths must agree on segment count and slot, with each edge allowed one output frame of
    // difference.
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].speakerIndex, b[i].speakerIndex) << i;
        EXPECT_LE(std::abs(a[i].startFrame - b[i].startFrame), 1) << i;
        EXPECT_LE(std::abs(a[i].endFrame - b[i].endFrame), 1) << i;
    }
    // The same through a WAV file read by both diarizers.
    const foundation::ScopedTemporaryDirectory dir{"sortformer-wav"};
    const auto wav = dir.path() / "two-voices.wav";
    writeFixtureWav(wav, audio);
    // Reading the audio from a WAV file must give exactly the segments the sample path gave, for
    // both diarizers.
    EXPECT_EQ(segmentsOf(*offlineDiarizer()->processComplete(wav)), a);
    EXPECT_EQ(segmentsOf(*streaming->processComplete(wav, std::nullopt, true, {})), b);
}

TEST(SortformerSpeakerStitcher, PicksTheBestPermutationFirstInSearchOrder) {
    // With the identity as the global rows the score matrix is the window rows themselves.
    const auto identityRows = [](std::int64_t k) {
        std::vector<float> rows(static_cast<std::size_t>(k * k), 0.0f);
        for (std::int64_t i = 0; i < k; ++i)
            rows[static_cast<std::size_t>(i * k + i)] = 1.0f;
        return rows;
    };
    // Score 1 for window slot p[g] of each given permutation p.
    const auto favouring = [](std::vector<std::vector<std::int64_t>> permutations) {
        const auto k = static_cast<std::int64_t>(permutations[0].size());
        std::vector<float> rows(static_cast<std::size_t>(k * k), 0.0f);
        for (const auto& p : permutations)
            for (std::int64_t g = 0; g < k; ++g)
                rows[static_cast<std::size_t>(g * k + p[static_cast<std::size_t>(g)])] += 1.0f;
        return rows;
    };
    struct Case {
        const char* name;
        std::vector<float> window;
        std::int64_t speakers;
        std::vector<std::int64_t> mapping;
    };
    // Results are indexed by window slot and give the global slot, the inverse of the favoured
    // permutation. Favouring 1230, where global g takes window slot p[g], yields 3012, since
    // window slot 1 goes to global slot 0.
    const Case cases[] = {
        {"all scores equal keep the identity", std::vector<float>(16, 0.5f), 4, {0, 1, 2, 3}},
        {"a swapped pair", favouring({{1, 0, 2, 3}}), 4, {1, 0, 2, 3}},
        {"a rotation maps back", favouring({{1, 2, 3, 0}}), 4, {3, 0, 1, 2}},
        // Tied best permutations: the one searched first wins (012 021 102 120 210 201).
        {"120 before 201", favouring({{1, 2, 0}, {2, 0, 1}}), 3, {2, 0, 1}},
        {"210 before 201", favouring({{2, 0, 1}, {2, 1, 0}}), 3, {2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            SortformerSpeakerStitcher::alignment(identityRows(c.speakers), c.window, c.speakers, c.speakers),
            c.mapping);
    }
    // Eight values of 1 for three slots is one fewer than a 3 x 3 matrix; the result is still the
    // identity.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(identityRows(3), std::vector<float>(8, 1.0f), 3, 3),
              (std::vector<std::int64_t>{0, 1, 2}));
}
