// Timeline snapshots, rollback, restoring, and which speaker occupies which slot.
#include "Solvane/Diarizer/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using solvane::DiarizerSegment;
using solvane::DiarizerSpeaker;
using solvane::DiarizerTimeline;
using solvane::DiarizerTimelineConfig;

namespace {

// Default configuration for n slots with 0.08 as the frame value, plus a switch for storing
// segments.
DiarizerTimelineConfig config(std::int64_t n, bool storeSegments = true) {
    auto c = DiarizerTimelineConfig::defaultConfig(n, 0.08f);
    c.storeSegments = storeSegments;
    return c;
}

// Builds an expected segment, finalized unless told otherwise.
DiarizerSegment seg(std::int64_t slot, std::int64_t start, std::int64_t end, bool finalized = true) {
    return DiarizerSegment(slot, start, end, finalized, 0.08f);
}

// Four slots: after naming slots 0 and 2, an unplaced name fills slot 1 and the next fills slot 3.
// Once the slots are full, or a slot is out of range (4 or -1), naming and placing return null.
TEST(DiarizerTimelineSlots, NamingTakesTheLowestFreeSlotAndRefusesFullOrOutOfRangeSlots) {
    DiarizerTimeline timeline(config(4));
    timeline.upsertSpeaker("A", 0);
    timeline.upsertSpeaker("C", 2);
    const auto b = timeline.upsertSpeaker("B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->index(), 1);
    EXPECT_EQ(timeline.speakers().at(1), b);
    ASSERT_NE(timeline.upsertSpeaker("D"), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("E"), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("E", 4), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker("E", -1), nullptr);
    EXPECT_EQ(timeline.upsertSpeaker(std::make_shared<DiarizerSpeaker>(), std::nullopt, false), nullptr);
    EXPECT_EQ(timeline.speakers().size(), 4u);
    EXPECT_EQ(timeline.removeSpeaker(4, true), nullptr);
}

// Naming slot 0 again with no name returns the same object and clears its name. Its id and its
// segment [0, 1) stay.
TEST(DiarizerTimelineSlots, NamingAnExistingSpeakerWithoutANameKeepsItsSegmentsAndIdentity) {
    DiarizerTimeline timeline(config(2));
    timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {});
    const auto speaker = timeline.upsertSpeaker("Ada", 0);
    const auto id = speaker->id();
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 0), speaker);
    EXPECT_EQ(speaker->name(), std::nullopt);
    EXPECT_EQ(speaker->id(), id);
    EXPECT_EQ(speaker->finalizedSegments(), (std::vector{seg(0, 0, 1)}));
}

// Rollback is tested both with and without keeping speakers added after the snapshot.
TEST(DiarizerTimelineSlots, RollbackRestoresTheTimelineAndHandlesSpeakersAddedSince) {
    for (const bool keeping : {false, true}) {
        SCOPED_TRACE(keeping);
        DiarizerTimeline timeline(config(4));
        // Four slots. Frame 0 has slots 0 and 1 speaking, frame 1 has slot 1, and tentative frame
        // 2 has slot 0.
        timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f}, {0.9f, 0.1f, 0.1f, 0.1f});
        timeline.upsertSpeaker("Ada", 0);
        const auto snapshot = timeline.takeSnapshot();
        const auto first = timeline.speakers().at(0);
        const auto second = timeline.speakers().at(1);

        // Frame 2 adds slot 2, so slot 2's speaker appears only after the snapshot.
        timeline.addPredictions({0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {0.1f, 0.9f, 0.1f, 0.1f});
        timeline.upsertSpeaker("Bo", 1);
        timeline.upsertSpeaker("Cy", 3);
        EXPECT_NE(timeline.takeSnapshot(), snapshot);

        timeline.rollback(snapshot, keeping);
        const auto speakers = timeline.speakers();
        EXPECT_EQ(speakers.at(0), first);
        EXPECT_EQ(speakers.at(1), second);
        // Slots 2 (from a segment) and 3 (named) were filled after the snapshot.
        EXPECT_EQ(speakers.contains(2), keeping);
        EXPECT_EQ(speakers.contains(3), keeping);
        EXPECT_EQ(second->name(), keeping ? std::optional<std::string>("Bo") : std::nullopt);
        EXPECT_EQ(first->finalizedSegments(), snapshot.speakers.at(0).finalizedSegments);
        // Rollback restores the 2 finalized frames held at the snapshot.
        EXPECT_EQ(timeline.numFinalizedFrames(), 2);
        if (!keeping) {
            EXPECT_EQ(timeline.takeSnapshot(), snapshot);
            // The same snapshot again, after more work: the saved state machine continues alike.
            const auto once = timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {});
            // The same snapshot is rolled back a second time after the speaker in slot 0 has been
            // removed.
            timeline.removeSpeaker(0, true);
            timeline.rollback(snapshot);
            EXPECT_FALSE(timeline.speakers().contains(0)); // the removed speaker is not brought back
            const auto twice = timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {});
            // The restored state machine gives the same segments as the first run from that
            // snapshot.
            EXPECT_EQ(once.finalizedSegments, twice.finalizedSegments);
            EXPECT_EQ(once.tentativeSegments, twice.tentativeSegments);
        }
    }
}

TEST(DiarizerTimelineSlots, RestoredTimelinesContinueFromTheSavedState) {
    DiarizerTimeline original(config(2));
    original.addPredictions({0.9f, 0.1f, 0.9f, 0.9f}, {});
    original.upsertSpeaker("Ada", 0);
    const auto snapshot = original.takeSnapshot();
    const auto expected = original.addPredictions({0.1f, 0.1f, 0.1f, 0.1f}, {});

    const DiarizerTimeline::ConfiguredSnapshot configured{config(2), snapshot};
    // Restoring from a snapshot gives speakers new ids but keeps their names, and continues to the
    // same segments.
    DiarizerTimeline restored(configured);
    EXPECT_EQ(restored.takeSnapshot(), snapshot);
    EXPECT_NE(restored.speakers().at(0)->id(), original.speakers().at(0)->id());
    EXPECT_EQ(restored.speakers().at(0)->name(), "Ada");
    EXPECT_EQ(restored.addPredictions({0.1f, 0.1f, 0.1f, 0.1f}, {}).finalizedSegments,
              expected.finalizedSegments);

    // With storeSegments off, no speakers are created, but the frame count and state machine still
    // continue from the snapshot.
    DiarizerTimeline bare(snapshot, config(2, false));
    EXPECT_TRUE(bare.speakers().empty());
    EXPECT_EQ(bare.numFinalizedFrames(), 2);
    EXPECT_EQ(bare.addPredictions({0.1f, 0.1f, 0.1f, 0.1f}, {}).finalizedSegments,
              expected.finalizedSegments);
    EXPECT_TRUE(bare.speakers().empty());

    // The snapshot's slot count must equal the configuration's; 3 and 1 are both rejected for a
    // 2-slot snapshot.
    EXPECT_THROW(DiarizerTimeline(snapshot, config(3)), std::invalid_argument);
    try {
        DiarizerTimeline(snapshot, config(1));
        ADD_FAILURE() << "a snapshot of 2 slots restored into 1";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "The snapshot holds 2 speaker slots, the configuration 1.");
    }
}

TEST(DiarizerTimelineSlots, ResetKeepsTheSpeakersThePredicateChoosesBeforeClearingThem) {
    DiarizerTimeline timeline(config(3));
    // Each of the three slots speaks in frame 0 only, so each speaker has one segment.
    timeline.addPredictions({0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f}, {});
    timeline.upsertSpeaker("Ada", 1);
    const auto kept = timeline.speakers().at(1);
    std::vector<std::size_t> seen;
    // The predicate sees every speaker while it still holds its segment, which is why each count
    // it records is 1. Only speakers for which it returns true stay, with their segments cleared.
    timeline.reset([&](const DiarizerSpeaker& s) {
        seen.push_back(s.finalizedSegmentCount());
        return s.name().has_value();
    });
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 1, 1}));
    const auto speakers = timeline.speakers();
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_EQ(speakers.at(1), kept);
    EXPECT_FALSE(kept->hasSegments());
    EXPECT_EQ(timeline.numFrames(), 0);
    EXPECT_TRUE(timeline.finalizedPredictions().empty());
}

TEST(DiarizerTimelineSlots, PlacingASpeakerMovesOnlyTheSegmentStillBeingSpoken) {
    // Slot 0 spoke [0, 1), then again from frame 3 on: the open segment is its tentative [3, 5).
    DiarizerTimeline timeline(config(1));
    // One slot: frame 0 is speech, frames 1 and 2 are silence, frame 3 is speech, and tentative
    // frame 4 is speech.
    timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.9f}, {0.9f});
    const auto previous = timeline.speakers().at(0);
    // The speaker arrives with slot 7; placing it sets its index to 0.
    auto enrolled = std::make_shared<DiarizerSpeaker>(foundation::UUID(), 7, "Ada");
    EXPECT_EQ(timeline.upsertSpeaker(enrolled, 0, true), enrolled);
    EXPECT_EQ(enrolled->index(), 0);
    EXPECT_EQ(enrolled->tentativeSegments(), (std::vector{seg(0, 3, 5, false)}));
    EXPECT_EQ(previous->finalizedSegments(), (std::vector{seg(0, 0, 1)}));
    EXPECT_EQ(previous->tentativeSegmentCount(), 0u);
    EXPECT_EQ(timeline.speakers().at(0), enrolled);
    // The run goes on under the new speaker.
    timeline.addPredictions({0.9f, 0.1f}, {});
    EXPECT_EQ(enrolled->finalizedSegments(), (std::vector{seg(0, 3, 5)}));

    // Silent slot: nothing moves and the state machine is left alone.
    DiarizerTimeline silent(config(1));
    silent.addPredictions({0.9f, 0.1f}, {});
    const auto before = silent.takeSnapshot();
    auto other = std::make_shared<DiarizerSpeaker>();
    // Placing a speaker on a slot with no open run moves nothing; only the speaker map may differ
    // from before.
    silent.upsertSpeaker(other, 0, true);
    EXPECT_FALSE(other->hasSegments());
    auto after = silent.takeSnapshot();
    after.speakers = before.speakers;
    EXPECT_EQ(after, before);

    // Without the transfer the open speech is forgotten.
    DiarizerTimeline forgetting(config(1));
    forgetting.addPredictions({0.9f, 0.9f}, {});
    auto fresh = std::make_shared<DiarizerSpeaker>();
    // Without the transfer, the run still open in frames 0 and 1 is dropped, so the following
    // silence closes nothing.
    forgetting.upsertSpeaker(fresh, 0, false);
    EXPECT_TRUE(forgetting.addPredictions({0.1f, 0.1f}, {}).finalizedSegments.empty());
    EXPECT_FALSE(fresh->hasSegments());
}

TEST(DiarizerTimelineSlots, RemovingASpeakerKeepsItsSegmentsAndTheSlotRefillsOnNextSpeech) {
    DiarizerTimeline timeline(config(1));
    timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.9f}, {});
    // Removing without discarding leaves the open run from frame 3 in the state machine.
    const auto removed = timeline.removeSpeaker(0, false);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->finalizedSegments(), (std::vector{seg(0, 0, 1)}));
    // The slot is now empty, so a second removal returns null.
    EXPECT_EQ(timeline.removeSpeaker(0, false), nullptr);
    // The open run was kept: it lands under a new unnamed speaker.
    timeline.addPredictions({0.1f, 0.1f}, {});
    const auto refilled = timeline.speakers().at(0);
    EXPECT_NE(refilled, removed);
    EXPECT_EQ(refilled->finalizedSegments(), (std::vector{seg(0, 3, 4)}));

    // Frame 6 opens a run; removing with discard drops it, so the silence in frames 7 and 8 yields
    // no segment.
    timeline.addPredictions({0.9f}, {});
    timeline.removeSpeaker(0, true);
    EXPECT_TRUE(timeline.addPredictions({0.1f, 0.1f}, {}).finalizedSegments.empty());
}

} // namespace
