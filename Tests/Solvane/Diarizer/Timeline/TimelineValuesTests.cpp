// Timeline configuration, activity evaluation, chunk results, timeline errors, segments and speakers.
#include "Solvane/Diarizer/DiarizerChunkResult.hpp"
#include "Solvane/Diarizer/DiarizerSpeaker.hpp"
#include "Solvane/Diarizer/DiarizerTimelineConfig.hpp"
#include "Solvane/Diarizer/DiarizerTimelineError.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

using solvane::DiarizerActivityType;
using solvane::DiarizerChunkResult;
using solvane::DiarizerSegment;
using solvane::DiarizerSpeaker;
using solvane::DiarizerTimelineConfig;
using solvane::DiarizerTimelineError;

namespace {

// Helper for segments in 0.08 s frames: the flag and activity default to finalized and 0, and
// equality ignores both of them anyway.
DiarizerSegment seg(std::int64_t slot, std::int64_t start, std::int64_t end, bool finalized = true,
                    float activity = 0.0f) {
    return DiarizerSegment(slot, start, end, finalized, 0.08f, activity);
}

// With both values absent, the two-argument constructor falls back to one speaker and 0.08 s
// frames.
TEST(DiarizerTimelineConfig, InitialisersFillAbsentValuesAndConvertSecondsHalvesAwayFromZero) {
    const DiarizerTimelineConfig absent(std::nullopt, std::nullopt);
    EXPECT_EQ(absent.numSpeakers, 1);
    EXPECT_FLOAT_EQ(absent.frameDurationSeconds, 0.08f);

    // 0.25 / 0.1 and 0.05 / 0.1 land on halves in float: 2.5 → 3, 0.5 → 1; 0.14 / 0.1 → 1.
    const auto seconds = DiarizerTimelineConfig::fromSeconds(2, 0.1f, 0.6f, 0.4f, 0.25f, 0.05f, 0.14f, 0.0f);
    EXPECT_EQ(seconds.onsetPadFrames, 3);
    EXPECT_EQ(seconds.offsetPadFrames, 1);
    EXPECT_EQ(seconds.minFramesOn, 1);
    EXPECT_EQ(seconds.minFramesOff, 0);
    // The seconds are read back from the stored frame count, so the pad reports 3 × 0.1 = 0.3 s
    // and not the 0.25 s that was passed in.
    EXPECT_FLOAT_EQ(seconds.onsetPadSeconds(), 3 * 0.1f);
    // Absent frame duration converts with 0.08 s: 0.2 / 0.08 = 2.5 → 3.
    EXPECT_EQ(DiarizerTimelineConfig::fromSeconds(std::nullopt, std::nullopt, 0.5f, 0.5f, 0.2f, 0, 0, 0)
                  .onsetPadFrames,
              3);

    // The setters convert seconds to frames on an existing config with the same rounding as
    // fromSeconds, and a negative duration is kept negative.
    DiarizerTimelineConfig config;
    config.setMinDurationOff(-0.12f); // -1.5 frames → -2
    EXPECT_EQ(config.minFramesOff, -2);
    config.setMinDurationOn(0.16f);
    EXPECT_EQ(config.minFramesOn, 2);
    // The getter reports 0.16 s for the 2 stored frames.
    EXPECT_FLOAT_EQ(config.minDurationOn(), 0.16f);
}

// defaultConfig(3, 0.1) must equal a config built with 0.5 and 0.5, four zero counts, sigmoid
// activity, an absent optional value and true.
TEST(DiarizerTimelineConfig, Presets) {
    const auto d = DiarizerTimelineConfig::defaultConfig(3, 0.1f);
    const DiarizerTimelineConfig expected(3, 0.1f, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids,
                                          std::nullopt, true);
    EXPECT_EQ(d, expected);
    // sortformerDefault differs from that preset only in its speaker count and frame duration.
    auto sortformer = expected;
    sortformer.numSpeakers = 4;
    sortformer.frameDurationSeconds = 0.08f;
    EXPECT_EQ(DiarizerTimelineConfig::sortformerDefault(), sortformer);
}

// Sigmoid activity returns the probability unchanged, while logit activity gives the log odds
// log(p / (1 − p)): 0.9 gives log 9 and 0.5 gives 0.
TEST(DiarizerActivityType, SigmoidsPassThroughLogitsClampBeforeTheLogOdds) {
    EXPECT_EQ(evaluateActivity(DiarizerActivityType::sigmoids, 0.3f), 0.3f);
    EXPECT_NEAR(evaluateActivity(DiarizerActivityType::logits, 0.9f), std::log(9.0f), 1e-5);
    EXPECT_NEAR(evaluateActivity(DiarizerActivityType::logits, 0.5f), 0.0f, 1e-6);
    // Probabilities of exactly 1 and 0 are clamped first, so the results stay finite at about
    // ±13.8 instead of going infinite.
    const float top = evaluateActivity(DiarizerActivityType::logits, 1.0f);
    const float bottom = evaluateActivity(DiarizerActivityType::logits, 0.0f);
    EXPECT_TRUE(std::isfinite(top));
    EXPECT_NEAR(top, 13.80f, 0.01); // 1 - 0.999999f is a little above 1e-6 in float
    EXPECT_NEAR(bottom, -13.8155f, 1e-2);
}

// Each factory writes the prediction count and the speaker count into its message, and the error
// keeps its kind and its count.
TEST(DiarizerTimelineError, MessagesNameTheCountAndSpeakerCount) {
    EXPECT_STREQ(DiarizerTimelineError::misalignedFinalizedPredictions(7, 4).what(),
                 "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
    const auto tentative = DiarizerTimelineError::misalignedTentativePredictions(10, 3);
    EXPECT_STREQ(tentative.what(),
                 "The number of tentative predictions (10) isn't a multiple of the speaker count (3).");
    EXPECT_EQ(tentative.kind(), DiarizerTimelineError::Kind::misalignedTentativePredictions);
    EXPECT_EQ(tentative.count(), 10);
}

// Values are stored frame by frame: probability(speaker 1, frame 1, 2 speakers) reads index 1 × 2
// + 1 = 3, which is 0.4, and the tentative part starts at frame 5 + 2 = 7.
TEST(DiarizerChunkResult, LookupsAreRelativeToTheChunkAndZeroOutside) {
    const DiarizerChunkResult chunk(5, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.7f, 0.8f}, 1);
    EXPECT_EQ(chunk.tentativeStartFrame(), 7);
    EXPECT_EQ(chunk.probability(1, 1, 2), 0.4f);
    EXPECT_EQ(chunk.tentativeProbability(1, 0, 2), 0.8f);
    // A speaker or frame that is out of range, including a negative one, reads as 0 and does not
    // fail.
    for (const auto& [speaker, frame] :
         std::initializer_list<std::pair<int, int>>{{2, 0}, {0, 2}, {-1, 0}, {0, -1}})
        EXPECT_EQ(chunk.probability(speaker, frame, 2), 0.0f) << speaker << "," << frame;
    // The chunk has only one tentative frame, so frame 1 lies outside it.
    EXPECT_EQ(chunk.tentativeProbability(0, 1, 2), 0.0f);
}

TEST(DiarizerSegment, DerivedValuesOverlapAbsorbAndExtend) {
    // With 0.5 s frames, frames 10 to 15 give a length of 5, a duration of 2.5 s and times of 5.0
    // to 7.5 s, and the label uses the slot number.
    const auto a = DiarizerSegment(0, 10, 15, true, 0.5f, 0.8f);
    EXPECT_EQ(a.length(), 5);
    EXPECT_FLOAT_EQ(a.duration(), 2.5f);
    EXPECT_FLOAT_EQ(a.startTime(), 5.0f);
    EXPECT_FLOAT_EQ(a.endTime(), 7.5f);
    EXPECT_EQ(a.speakerLabel(), "Speaker 0");

    // Segments that touch at one frame overlap in either order, but a one-frame gap does not.
    EXPECT_TRUE(seg(0, 0, 5).overlaps(seg(0, 5, 8)));
    EXPECT_TRUE(seg(0, 5, 8).overlaps(seg(0, 0, 5)));
    EXPECT_FALSE(seg(0, 0, 5).overlaps(seg(0, 6, 8)));

    // Weighted by the lengths taken before the change; identity, slot and flag stay.
    auto merged = a;
    // Trace: 5 frames at 0.8 and 15 frames at 0.4 give (4 + 6) / 20 = 0.5. The start stays at 10,
    // the end grows to 35, and the other segment's slot 3 and false flag are not taken over.
    merged.absorb(DiarizerSegment(3, 20, 35, false, 0.5f, 0.4f));
    EXPECT_EQ(merged.id(), a.id());
    EXPECT_EQ(merged.speakerIndex, 0);
    EXPECT_TRUE(merged.isFinalized);
    EXPECT_EQ(merged.startFrame, 10);
    EXPECT_EQ(merged.endFrame, 35);
    EXPECT_FLOAT_EQ(merged.activity, (5 * 0.8f + 15 * 0.4f) / 20);

    // When neither side has any frames, the merged activity is 0 rather than the 0.7 or 0.9 of the
    // inputs, while the end still moves to 12.
    auto empty = seg(0, 10, 10, true, 0.7f);
    EXPECT_EQ(empty.length(), 0);
    EXPECT_EQ(empty.duration(), 0.0f);
    empty.absorb(seg(0, 12, 12, true, 0.9f));
    EXPECT_EQ(empty.activity, 0.0f);
    EXPECT_EQ(empty.endFrame, 12);

    // extendEnd and extendStart only widen a segment: a target inside the range changes nothing,
    // and a negative start is accepted.
    auto s = seg(0, 10, 20);
    s.extendEnd(15);
    s.extendStart(12);
    EXPECT_EQ(s, seg(0, 10, 20));
    s.extendEnd(25);
    s.extendStart(-3);
    EXPECT_EQ(s, seg(0, -3, 25));

    // 0.2 / 0.08 = 2.5 → 3 and -0.2 → -3: halves away from zero.
    const auto timed = DiarizerSegment::fromSeconds(1, -0.2f, 0.2f, false, 0.08f);
    EXPECT_EQ(timed.startFrame, -3);
    EXPECT_EQ(timed.endFrame, 3);
    // Each construction gets a new identity, even when the arguments are equal.
    EXPECT_NE(timed.id(), DiarizerSegment::fromSeconds(1, -0.2f, 0.2f, false, 0.08f).id());
}

// Equality compares only slot and frame range. Sorting goes by start, then end, then slot, so the
// two 3–9 segments come out with slot 0 before slot 2.
TEST(DiarizerSegment, EqualityIgnoresIdentityFlagAndActivityOrderingIsStartEndSlot) {
    EXPECT_EQ(seg(1, 0, 5, true, 0.2f), seg(1, 0, 5, false, 0.9f));
    EXPECT_NE(seg(1, 0, 5), seg(2, 0, 5));
    std::vector<DiarizerSegment> list{seg(2, 3, 9), seg(0, 3, 9), seg(0, 3, 4), seg(5, 1, 20)};
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector{seg(5, 1, 20), seg(0, 3, 4), seg(0, 3, 9), seg(2, 3, 9)}));
}

// A speaker without a name describes itself by its current index, so after rename(nullopt) the
// reassigned index shows up.
TEST(DiarizerSpeaker, DescriptionCountsAndDurations) {
    DiarizerSpeaker speaker(foundation::UUID(), 0);
    EXPECT_EQ(speaker.description(), "Speaker 0");
    speaker.rename("Ada");
    EXPECT_EQ(speaker.description(), "Ada");
    speaker.rename(std::nullopt);
    speaker.reassign(3);
    EXPECT_EQ(speaker.description(), "Speaker 3");

    // append files a segment by its own flag, while appendTentative and appendFinalized choose the
    // list whatever the flag says. That leaves 5 + 1 = 6 finalized frames and 1 + 2 = 3 tentative
    // frames, so the speech duration is 9 × 0.08 s.
    speaker.append(seg(3, 0, 5, true));
    speaker.append(seg(3, 7, 8, false));
    speaker.appendTentative(seg(3, 9, 11, true));
    speaker.appendFinalized(seg(3, 5, 6, false));
    EXPECT_EQ(speaker.finalizedSegments(), (std::vector{seg(3, 0, 5), seg(3, 5, 6)}));
    EXPECT_EQ(speaker.tentativeSegments(), (std::vector{seg(3, 7, 8), seg(3, 9, 11)}));
    EXPECT_EQ(speaker.segmentCount(), 4u);
    EXPECT_EQ(speaker.numFinalizedSpeechFrames(), 6);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 3);
    EXPECT_FLOAT_EQ(speaker.speechDuration(), 9 * 0.08f);
    // The last segment comes from the end of the tentative list, not from the finalized (5, 6).
    EXPECT_EQ(speaker.lastSegment(), seg(3, 9, 11));

    // Finalizing moves the tentative list in order and leaves the flags alone.
    speaker.finalize();
    const auto finalized = speaker.finalizedSegments();
    ASSERT_EQ(finalized.size(), 4u);
    // The tentative segments follow the finalized ones, keeping their own flags: (7, 8) still
    // reads false at index 2.
    EXPECT_FALSE(finalized[2].isFinalized);
    EXPECT_TRUE(finalized[3].isFinalized);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0u);
    // reset clears both lists, so afterwards there is no last segment either.
    speaker.reset();
    EXPECT_FALSE(speaker.hasSegments());
    EXPECT_EQ(speaker.lastSegment(), std::nullopt);
}

// popLast on an empty speaker returns nullopt. Otherwise it takes the last tentative segment, or
// the last finalized one when no tentative segment is left.
TEST(DiarizerSpeaker, PopLastFallsBackToFinalizedAndAGuardedPopRemovesOnlyWhatItAccepts) {
    DiarizerSpeaker speaker;
    EXPECT_EQ(speaker.popLast(), std::nullopt);
    speaker.append(seg(0, 0, 5));
    EXPECT_EQ(speaker.popLast(), seg(0, 0, 5));
    EXPECT_FALSE(speaker.hasSegments());

    speaker.append(seg(0, 0, 5));
    speaker.append(seg(0, 6, 9, false));
    // With true, popLast takes the last finalized (0, 5) even though the tentative (6, 9) exists,
    // which leaves the finalized list empty.
    EXPECT_EQ(speaker.popLast(true), seg(0, 0, 5));
    EXPECT_EQ(speaker.popLastFinalized(), std::nullopt);
    speaker.append(seg(0, 0, 5));

    // An exception thrown by the guard reaches the caller, and the count of 2 checked afterwards
    // shows that neither the throwing guard nor the rejecting one removed anything.
    const auto throwing = [](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); };
    EXPECT_THROW(speaker.popLastIf(throwing), std::runtime_error);
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame > 6; }), std::nullopt);
    EXPECT_EQ(speaker.segmentCount(), 2u);
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 6; }), seg(0, 6, 9));
    // The tentative list is empty now, so the guard sees the finalized segment.
    EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 0; }), seg(0, 0, 5));
}

// A snapshot carries the name, the index and both segment lists; restoring it builds a speaker
// with a new id but equal content.
TEST(DiarizerSpeaker, SnapshotsRestoreContentButNotIdentity) {
    DiarizerSpeaker speaker(foundation::UUID(), 2, "Bo");
    speaker.append(seg(2, 0, 4));
    speaker.append(seg(2, 5, 6, false));
    const auto snapshot = speaker.takeSnapshot();

    const DiarizerSpeaker restored(snapshot);
    EXPECT_NE(restored.id(), speaker.id());
    EXPECT_EQ(restored.takeSnapshot(), snapshot);

    speaker.rename("Cy");
    speaker.reassign(1);
    speaker.reset();
    // With true, the rollback restores the index and the segments but keeps the current name "Cy";
    // without the flag, the next rollback restores the name as well.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.name(), "Cy");
    EXPECT_EQ(speaker.index(), 2);
    EXPECT_EQ(speaker.segmentCount(), 2u);
    speaker.rollback(snapshot);
    EXPECT_EQ(speaker.takeSnapshot(), snapshot);
}

} // namespace
