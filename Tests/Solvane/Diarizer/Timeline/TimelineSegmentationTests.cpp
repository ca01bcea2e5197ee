// The timeline's segmentation: the onset/offset state machine over finalized and tentative frames, its
// padding, minimum durations and merging, stored probabilities, count errors, finalizing and rebuilding.
#include "Solvane/Diarizer/DiarizerTimeline.hpp"
#include "Solvane/Diarizer/DiarizerTimelineError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>

using solvane::DiarizerActivityType;
using solvane::DiarizerChunkResult;
using solvane::DiarizerSegment;
using solvane::DiarizerTimeline;
using solvane::DiarizerTimelineConfig;
using solvane::DiarizerTimelineError;

namespace {

// Fed in as a prediction to check that NaN neither opens speech nor keeps it going.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// An expected segment over [start, end) frames; activity is compared only when a value is given.
struct Seg {
    std::int64_t slot, start, end;
    std::optional<float> activity = std::nullopt;
};

// One addPredictions call: frame-major finalized and tentative arrays, with numSpeakers values per
// frame, and the segments the returned update must list.
struct Step {
    std::vector<float> finalized, tentative;
    std::vector<Seg> expectFinalized, expectTentative;
};

struct Row {
    const char* name;
    DiarizerTimelineConfig config;
    std::vector<Step> steps;
    // Slot → the speaker's finalized and tentative lists after the last step.
    std::map<std::int64_t, std::pair<std::vector<Seg>, std::vector<Seg>>> speakers;
};

// Default configuration for n slots with 0.08, the same value expectSegments passes to each
// DiarizerSegment. The optional callback edits fields before the configuration is returned.
DiarizerTimelineConfig config(std::int64_t n,
                              const std::function<void(DiarizerTimelineConfig&)>& change = {}) {
    auto c = DiarizerTimelineConfig::defaultConfig(n, 0.08f);
    if (change) change(c);
    return c;
}

// Compares the expected segments in order, building each one with the given finalized flag. The
// flag is also checked on its own, and activity is compared with float tolerance only when a Seg
// sets it.
void expectSegments(const std::vector<DiarizerSegment>& actual, const std::vector<Seg>& expected,
                    bool finalized, const std::string& where) {
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& a = actual[i];
        const auto& e = expected[i];
        EXPECT_EQ(a, DiarizerSegment(e.slot, e.start, e.end, finalized, 0.08f))
            << where << " #" << i << ": got [" << a.startFrame << ", " << a.endFrame << ") of "
            << a.speakerIndex;
        EXPECT_EQ(a.isFinalized, finalized) << where << " #" << i;
        if (e.activity) {
            EXPECT_FLOAT_EQ(a.activity, *e.activity) << where << " #" << i;
        }
    }
}

TEST(DiarizerTimeline, SegmentsEachStepAsTheStateMachineSays) {
    // The expected logits activity comes from the library's own evaluateActivity, so the row does
    // not hard-code the log-odds of 0.9.
    const float logit9 = evaluateActivity(DiarizerActivityType::logits, 0.9f);
    // In the first row, step 0 makes frame 1 speech, and tentative frame 2 keeps it open as the
    // tentative [1, 2). Step 1 finalizes frame 2 as silence, which closes [1, 2) with activity
    // 0.9. In the "onset is strict" row, 0.6 does not open speech but 0.7 does, and 0.4 still
    // counts as speech, so the segment is [1, 3).
    const std::vector<Row> rows = {
        {"a single frame is [f, f + 1), final once frame f + 1 is",
         config(1),
         {{{0.1f, 0.9f}, {0.1f}, {}, {{0, 1, 2}}}, {{0.1f}, {}, {{0, 1, 2, 0.9f}}, {}}},
         {{0, {{{0, 1, 2}}, {}}}}},
        {"a step without frames re-emits pending segments and open runs",
         config(2, [](auto& c) { c.minFramesOff = 2; }),
         {{{0.9f, 0.9f, 0.9f, 0.1f}, {}, {}, {{0, 0, 2}, {1, 0, 1}}}, {{}, {}, {}, {{0, 0, 2}, {1, 0, 1}}}},
         {{0, {{}, {{0, 0, 2}}}}, {1, {{}, {{1, 0, 1}}}}}},
        {"onset is strict, offset inclusive",
         config(1, [](auto& c) { c.onsetThreshold = 0.6f, c.offsetThreshold = 0.4f; }),
         {{{0.6f, 0.7f, 0.4f, 0.39f, 0.1f}, {}, {{0, 1, 3, (0.7f + 0.4f) / 2}}, {}}},
         {{0, {{{0, 1, 3}}, {}}}}},
        {"not-a-number never starts speech and ends it",
         config(1),
         {{{nan, 0.9f, nan, 0.1f}, {}, {{0, 1, 2}}, {}}},
         {{0, {{{0, 1, 2}}, {}}}}},
        {"runs shorter than minFramesOn are dropped, also as open speech",
         config(1, [](auto& c) { c.minFramesOn = 2; }),
         {{{0.9f, 0.1f, 0.9f, 0.9f, 0.1f}, {0.9f}, {{0, 2, 4}}, {}}, {{0.9f}, {0.9f}, {}, {{0, 5, 7}}}},
         {{0, {{{0, 2, 4}}, {{0, 5, 7}}}}}},
        {"a short run after a reopened segment leaves it as it was",
         config(1, [](auto& c) { c.minFramesOn = 2, c.minFramesOff = 3; }),
         {{{0.9f, 0.8f, 0.1f, 0.9f}, {}, {}, {{0, 0, 2, (0.9f + 0.8f) / 2}}},
          {{0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 2, (0.9f + 0.8f) / 2}}, {}}},
         {{0, {{{0, 0, 2}}, {}}}}},
        {"a gap of exactly minFramesOff merges",
         config(1, [](auto& c) { c.minFramesOff = 2; }),
         {{{0.9f, 0.1f, 0.1f, 0.7f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 0, 4, (0.9f + 0.7f) / 2}}, {}}},
         {{0, {{{0, 0, 4}}, {}}}}},
        {"a gap of one frame more splits",
         config(1, [](auto& c) { c.minFramesOff = 2; }),
         {{{0.9f, 0.1f, 0.1f, 0.1f, 0.7f, 0.1f, 0.1f, 0.1f, 0.1f},
           {},
           {{0, 0, 1, 0.9f}, {0, 4, 5, 0.7f}},
           {}}},
         {{0, {{{0, 0, 1}, {0, 4, 5}}, {}}}}},
        {"a pending end at chunkEnd - minFramesOff - pads stays tentative",
         config(1, [](auto& c) { c.onsetPadFrames = 1, c.offsetPadFrames = 1, c.minFramesOff = 1; }),
         {{{0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {}, {{0, 0, 3}}}, {{0.1f}, {}, {{0, 0, 3}}, {}}},
         {{0, {{{0, 0, 3}}, {}}}}},
        {"onset padding is not clamped",
         config(1, [](auto& c) { c.onsetPadFrames = 2; }),
         {{{0.9f, 0.1f}, {}, {}, {{0, -2, 1}}}},
         {{0, {{}, {{0, -2, 1}}}}}},
        {"without storeSegments no speaker is created",
         config(1, [](auto& c) { c.storeSegments = false; }),
         {{{0.9f, 0.1f}, {0.9f}, {{0, 0, 1}}, {{0, 2, 3}}}},
         {}},
        {"the logits activity averages log-odds",
         config(1, [](auto& c) { c.activityType = DiarizerActivityType::logits; }),
         {{{0.9f, 0.1f}, {}, {{0, 0, 1, logit9}}, {}}},
         {{0, {{{0, 0, 1, logit9}}, {}}}}},
    };
    // Each row starts from a fresh timeline, so state never carries over between rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DiarizerTimeline timeline(row.config);
        std::int64_t cursor = 0;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const auto& step = row.steps[i];
            const auto update = timeline.addPredictions(step.finalized, step.tentative);
            const std::string where = "step " + std::to_string(i);
            expectSegments(update.finalizedSegments, step.expectFinalized, true, where + " finalized");
            expectSegments(update.tentativeSegments, step.expectTentative, false, where + " tentative");
            // Each chunk must start where the previous finalized frames ended.
            EXPECT_EQ(update.chunkResult.startFrame, cursor);
            // Frame count is array length over slot count; for example, 4 values with 2 slots
            // advance the cursor by 2 frames.
            cursor += static_cast<std::int64_t>(step.finalized.size()) / row.config.numSpeakers;
            EXPECT_EQ(timeline.numFinalizedFrames(), cursor);
        }
        // After the last step, the speaker map must hold exactly the row's slots. Speakers created
        // from segments carry their slot as index and have no name.
        const auto speakers = timeline.speakers();
        ASSERT_EQ(speakers.size(), row.speakers.size());
        for (const auto& [slot, lists] : row.speakers) {
            ASSERT_TRUE(speakers.contains(slot)) << slot;
            EXPECT_EQ(speakers.at(slot)->index(), slot);
            EXPECT_EQ(speakers.at(slot)->name(), std::nullopt);
            expectSegments(speakers.at(slot)->finalizedSegments(), lists.first, true, "speaker finalized");
            expectSegments(speakers.at(slot)->tentativeSegments(), lists.second, false, "speaker tentative");
        }
    }
}

// Each case goes through four entry points. The finalized array is checked first, so the {3, 5}
// case reports the finalized count even though both counts are bad.
TEST(DiarizerTimeline, MisalignedCountsThrowTheFirstBadArrayAndChangeNothing) {
    struct Case {
        std::size_t finalized, tentative;
        DiarizerTimelineError::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {3, 2, DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
         "The number of finalized predictions (3) isn't a multiple of the speaker count (2)."},
        {2, 5, DiarizerTimelineError::Kind::misalignedTentativePredictions,
         "The number of tentative predictions (5) isn't a multiple of the speaker count (2)."},
        {3, 5, DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
         "The number of finalized predictions (3) isn't a multiple of the speaker count (2)."},
    };
    DiarizerTimeline timeline(config(2));
    // Two finalized frames and one tentative frame give the timeline state that a failed call
    // could disturb.
    timeline.addPredictions({0.9f, 0.9f, 0.9f, 0.1f}, {0.9f, 0.9f});
    const auto before = timeline.takeSnapshot();
    for (const auto& c : cases) {
        const std::vector<float> finalized(c.finalized, 0.9f), tentative(c.tentative, 0.9f);
        // In order: addPredictions, addChunk, rebuild, and the two-array constructor. The
        // constructor builds a separate temporary and checks only the error it throws.
        const std::vector<std::function<void()>> calls = {
            [&] { timeline.addPredictions(finalized, tentative); },
            [&] { timeline.addChunk(DiarizerChunkResult(0, finalized, 1, tentative, 2)); },
            [&] { timeline.rebuild(finalized, tentative, true, true); },
            [&] { DiarizerTimeline(finalized, tentative, config(2), true); },
        };
        for (std::size_t i = 0; i < calls.size(); ++i) {
            try {
                calls[i]();
                ADD_FAILURE() << c.message << ": call " << i << " did not throw";
            } catch (const DiarizerTimelineError& e) {
                EXPECT_EQ(e.kind(), c.kind);
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        // After each case, every rejected call must have left the snapshot exactly as it was
        // before.
        EXPECT_EQ(timeline.takeSnapshot(), before);
    }
    // The constructor that takes only finalized predictions also rejects 3 values for 2 slots.
    EXPECT_THROW(DiarizerTimeline(std::vector<float>(3, 0.f), config(2), false), DiarizerTimelineError);
}

TEST(DiarizerTimeline, WithoutSlotsOnlyEmptyArraysAreAccepted) {
    // With zero slots, empty arrays yield no segments and no frames.
    DiarizerTimeline timeline(config(0));
    const auto update = timeline.addPredictions({}, {});
    EXPECT_TRUE(update.finalizedSegments.empty() && update.tentativeSegments.empty());
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.numFrames(), 0);
    // A single value cannot be split across zero slots, so it is rejected.
    EXPECT_THROW(timeline.addPredictions({0.5f}, {}), DiarizerTimelineError);
    // Naming fails because there is no slot to place the speaker in.
    EXPECT_EQ(timeline.upsertSpeaker("Ada"), nullptr);
}

TEST(DiarizerTimeline, ProbabilitiesAreHeldForStoredFramesOnlyWhileChunkResultsAnswerZero) {
    // Runs with unlimited storage, with none, and with the last 10 frames kept.
    for (const std::optional<std::int64_t> maxStored : {std::optional<std::int64_t>{}, {0}, {10}}) {
        SCOPED_TRACE(maxStored ? std::to_string(*maxStored) : "all");
        DiarizerTimeline timeline(config(2, [&](auto& c) { c.maxStoredFrames = maxStored; }));
        std::vector<float> finalized;
        // Frame f holds f*0.01 for slot 0 and f*0.01+0.5 for slot 1, so every stored value is
        // distinct.
        for (int f = 0; f < 12; ++f)
            finalized.insert(finalized.end(), {f * 0.01f, f * 0.01f + 0.5f});
        // Feeds frames 0 to 3, then frames 4 to 11 together with one tentative frame, frame 12.
        timeline.addPredictions(std::vector<float>(finalized.begin(), finalized.begin() + 8), {});
        const auto update =
            timeline.addPredictions(std::vector<float>(finalized.begin() + 8, finalized.end()), {0.3f, 0.4f});
        EXPECT_EQ(timeline.numFinalizedFrames(), 12);
        // With 10 frames kept out of 12, frames 0 and 1 are dropped, so firstHeld is 2. With 0
        // kept it is 12, so nothing is held; without a limit it is 0.
        const std::int64_t firstHeld = !maxStored ? 0 : 12 - *maxStored;
        // The loop also probes frame -1, frame 12 (tentative, not finalized) and slot 2 (out of
        // range), all of which must give NaN.
        for (int f = -1; f < 13; ++f)
            for (int s = 0; s < 3; ++s) {
                const float p = timeline.probability(s, f);
                if (f >= firstHeld && f < 12 && s < 2)
                    EXPECT_EQ(p, finalized[static_cast<std::size_t>(f * 2 + s)]) << f << "," << s;
                else
                    EXPECT_TRUE(std::isnan(p)) << f << "," << s;
            }
        // The tentative frame follows the 12 finalized frames, so it is addressed as frame 12.
        EXPECT_EQ(timeline.tentativeProbability(1, 12), 0.4f);
        for (const auto& [s, f] : std::initializer_list<std::pair<int, int>>{{0, 11}, {0, 13}, {2, 12}})
            EXPECT_TRUE(std::isnan(timeline.tentativeProbability(s, f))) << f << "," << s;
        // The chunk answers 0 outside its own frames.
        EXPECT_EQ(update.chunkResult.probability(1, 7, 2), finalized[23]);
        EXPECT_EQ(update.chunkResult.probability(0, 8, 2), 0.0f);
        EXPECT_EQ(update.chunkResult.tentativeProbability(1, 0, 2), 0.4f);
        EXPECT_EQ(update.chunkResult.tentativeProbability(0, 1, 2), 0.0f);
    }
}

// Finalizing turns tentative speech into finalized-list entries; speech that goes on in a later chunk
// starts a new segment instead of emitting the finalized speech a second time.
TEST(DiarizerTimeline, FinalizeMovesTentativeSegmentsAndLaterChunksDoNotRepeatThem) {
    // Frames 0 to 2 are speech and frame 3 is silence; two of those frames are still tentative
    // when finalize is called.
    DiarizerTimeline timeline(config(1, [](auto& c) { c.minFramesOff = 1; }));
    timeline.addPredictions({0.9f, 0.9f}, {0.9f, 0.1f});
    timeline.finalize();
    EXPECT_EQ(timeline.numFinalizedFrames(), 4);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    // Finalizing appends the tentative values to the finalized array.
    EXPECT_EQ(timeline.finalizedPredictions(), (std::vector{0.9f, 0.9f, 0.9f, 0.1f}));
    const auto speaker = timeline.speakers().at(0);
    const auto afterFinalize = speaker->finalizedSegments();
    ASSERT_EQ(afterFinalize.size(), 1u);
    // The segment [0, 3) moves into the finalized list but keeps isFinalized false, since it was
    // never confirmed by finalized frames.
    EXPECT_EQ(afterFinalize[0], DiarizerSegment(0, 0, 3, false, 0.08f));
    EXPECT_FALSE(afterFinalize[0].isFinalized);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0u);

    // Still speaking at the finalize: the next chunk ends that speech.
    DiarizerTimeline open(config(1));
    open.addPredictions({0.9f, 0.9f}, {});
    open.finalize();
    // Frame 2 continues the speech and frame 3 ends it. The result is a new segment [2, 3), while
    // [0, 2) from the finalize is not reported again.
    const auto update = open.addPredictions({0.9f, 0.1f, 0.1f}, {});
    const auto segments = open.speakers().at(0)->finalizedSegments();
    EXPECT_EQ(segments,
              (std::vector{DiarizerSegment(0, 0, 2, false, 0.08f), DiarizerSegment(0, 2, 3, true, 0.08f)}));
    EXPECT_EQ(update.finalizedSegments, (std::vector{DiarizerSegment(0, 2, 3, true, 0.08f)}));
}

TEST(DiarizerTimeline, RebuildResetsAndReportsTheWholeArraysAsOneChunk) {
    DiarizerTimeline timeline(config(1));
    timeline.addPredictions({0.9f, 0.1f}, {});
    timeline.upsertSpeaker("Ada", 0);
    const auto id = timeline.speakers().at(0)->id();

    // The first flag keeps the named speaker's identity and name. Frame 1 of the new arrays gives
    // [1, 2), and tentative frame 3 gives [3, 4).
    const auto update = timeline.rebuild({0.1f, 0.9f, 0.1f}, {0.9f}, true, false);
    // A rebuild reports all of its frames as one chunk starting at frame 0.
    EXPECT_EQ(update.chunkResult, DiarizerChunkResult(0, {0.1f, 0.9f, 0.1f}, 3, {0.9f}, 1));
    EXPECT_EQ(update.finalizedSegments, (std::vector{DiarizerSegment(0, 1, 2, true, 0.08f)}));
    EXPECT_EQ(update.tentativeSegments, (std::vector{DiarizerSegment(0, 3, 4, false, 0.08f)}));
    auto speaker = timeline.speakers().at(0);
    EXPECT_EQ(speaker->id(), id);
    EXPECT_EQ(speaker->name(), "Ada");
    EXPECT_EQ(speaker->finalizedSegments(), update.finalizedSegments);

    // Not keeping creates a new speaker. Finalizing moves the tentative [2, 3) into the finalized
    // list, flagged false, and turns 2 finalized frames plus 1 tentative frame into 3 finalized
    // frames.
    timeline.rebuild({0.9f, 0.1f}, {0.9f}, false, true);
    speaker = timeline.speakers().at(0);
    EXPECT_NE(speaker->id(), id);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0u);
    EXPECT_EQ(speaker->finalizedSegments(),
              (std::vector{DiarizerSegment(0, 0, 1, true, 0.08f), DiarizerSegment(0, 2, 3, false, 0.08f)}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);

    // reset(true) clears frames and segments but keeps the speaker object; reset(false) drops it.
    timeline.reset(true);
    EXPECT_EQ(timeline.numFrames(), 0);
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.speakers().size(), 1u);
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
}

// Random speech with runs, so that segments open, close, merge and drop across step boundaries.
std::vector<float> randomPredictions(std::mt19937& rng, std::int64_t frames, std::int64_t n) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> out;
    std::vector<bool> on(static_cast<std::size_t>(n));
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t s = 0; s < n; ++s) {
            if (u(rng) < 0.3f) on[static_cast<std::size_t>(s)] = !on[static_cast<std::size_t>(s)];
            const float noise = u(rng) * 0.45f;
            out.push_back(on[static_cast<std::size_t>(s)] ? 0.55f + noise : noise);
        }
    return out;
}

// Concatenates every speaker's finalized or tentative list, in the order speakers() yields them.
std::vector<DiarizerSegment> listsOf(const DiarizerTimeline& timeline, bool finalized) {
    std::vector<DiarizerSegment> all;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        const auto list = finalized ? speaker->finalizedSegments() : speaker->tentativeSegments();
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

// Besides list equality, activity is compared value by value.
void expectSameSegments(const std::vector<DiarizerSegment>& a, const std::vector<DiarizerSegment>& b) {
    ASSERT_EQ(a, b);
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].activity, b[i].activity) << i;
}

TEST(DiarizerTimeline, SegmentsDoNotDependOnHowTheFramesAreSplitIntoSteps) {
    // A fixed seed makes every round repeatable.
    std::mt19937 rng(46);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::int64_t n = 1 + round % 3;
        std::uniform_int_distribution<std::int64_t> small(0, 3);
        // small % 3 gives pads of 0 to 2, minimum durations range over 0 to 3, the offset
        // threshold alternates, and every fourth round stores only 5 frames.
        const auto cfg = config(n, [&](auto& c) {
            c.onsetPadFrames = small(rng) % 3;
            c.offsetPadFrames = small(rng) % 3;
            c.minFramesOn = small(rng);
            c.minFramesOff = small(rng);
            c.offsetThreshold = round % 2 ? 0.5f : 0.3f;
            c.maxStoredFrames = round % 4 == 0 ? std::optional<std::int64_t>(5) : std::nullopt;
        });
        const std::int64_t frames = 80;
        const auto all = randomPredictions(rng, frames, n);

        // Four ways of feeding all 80 frames at once, which split is checked against.
        DiarizerTimeline whole(cfg);
        const auto wholeUpdate = whole.addPredictions(all, {});
        DiarizerTimeline rebuilt(cfg);
        const auto rebuiltUpdate = rebuilt.rebuild(all, {}, false, false);
        DiarizerTimeline fromArrays(all, cfg, false);
        DiarizerTimeline fromBoth(all, {}, cfg, false);

        // The same frames in random steps, each followed by random tentative frames that later steps revise.
        DiarizerTimeline split(cfg);
        std::vector<DiarizerSegment> splitFinalized;
        std::uniform_int_distribution<std::int64_t> stepFrames(0, 7);
        for (std::int64_t at = 0; at < frames;) {
            // take can be 0, giving steps that carry only tentative frames.
            const std::int64_t take = std::min(stepFrames(rng), frames - at);
            const std::vector<float> finalized(all.begin() + at * n, all.begin() + (at + take) * n);
            const auto tentative = randomPredictions(rng, stepFrames(rng), n);
            const auto update = split.addPredictions(finalized, tentative);
            at += take;
            splitFinalized.insert(splitFinalized.end(), update.finalizedSegments.begin(),
                                  update.finalizedSegments.end());

            // A timeline built only from the frames finalized so far plus this step's tentative
            // frames must match split. This shows that earlier tentative frames leave no trace.
            const DiarizerTimeline fresh(std::vector<float>(all.begin(), all.begin() + at * n), tentative,
                                         cfg, false);
            expectSameSegments(update.tentativeSegments, listsOf(fresh, false));
            expectSameSegments(listsOf(split, false), listsOf(fresh, false));
            expectSameSegments(listsOf(split, true), listsOf(fresh, true));
            EXPECT_EQ(split.finalizedPredictions(), fresh.finalizedPredictions());
        }
        // Orders the collected segments by slot, then by segment order, the order in which the
        // single whole update lists them.
        std::sort(splitFinalized.begin(), splitFinalized.end(), [](const auto& a, const auto& b) {
            return a.speakerIndex < b.speakerIndex || (a.speakerIndex == b.speakerIndex && a < b);
        });
        expectSameSegments(wholeUpdate.finalizedSegments, splitFinalized);
        expectSameSegments(wholeUpdate.finalizedSegments, rebuiltUpdate.finalizedSegments);
        expectSameSegments(listsOf(whole, true), listsOf(split, true));
        expectSameSegments(listsOf(whole, true), listsOf(fromArrays, true));
        expectSameSegments(listsOf(whole, true), listsOf(fromBoth, true));
        EXPECT_EQ(whole.finalizedPredictions(), fromArrays.finalizedPredictions());
    }
}

} // namespace
