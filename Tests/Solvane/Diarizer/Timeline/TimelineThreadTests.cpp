// One thread feeds the timeline and renames its speakers while others read it.
#include "Solvane/Diarizer/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using solvane::DiarizerTimeline;
using solvane::DiarizerTimelineConfig;

// Three reader threads loop over speakers, snapshots and segment state while the main thread runs
// 300 writing steps, and each read checks a rule that a half-applied update would break.
TEST(DiarizerTimelineThreads, ReadersSeeConsistentStateWhileOneThreadWrites) {
    const auto timeline = std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    std::atomic<bool> done = false;
    std::atomic<int> reads = 0;

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                for (const auto& [slot, speaker] : timeline->speakers()) {
                    const auto description = speaker->description();
                    EXPECT_FALSE(description.empty());
                    // The slot a speaker is listed under must match the index it reports, even
                    // while upsertSpeaker moves speakers between slots.
                    EXPECT_EQ(speaker->index(), slot);
                }
                const auto snapshot = timeline->takeSnapshot();
                // With two speakers, each finalized frame holds two values, so a snapshot's flat
                // prediction list must be exactly twice its frame count.
                EXPECT_EQ(snapshot.finalizedPredictions.size(),
                          static_cast<std::size_t>(snapshot.numFinalizedFrames) * 2);
                (void)timeline->hasSegments();
                ++reads;
            }
        });

    for (int step = 0; step < 300; ++step) {
        const float a = step % 3 == 0 ? 0.9f : 0.1f;
        const float b = step % 5 < 2 ? 0.9f : 0.1f;
        // Four finalized values for two speakers make two finalized frames per step, which gives
        // the 600 frames expected after 300 steps.
        timeline->addPredictions({a, b, b, a}, {a, a});
        if (step % 7 == 0) timeline->upsertSpeaker("Speaker of step " + std::to_string(step), step % 2);
        if (step % 11 == 0)
            for (const auto& [slot, speaker] : timeline->speakers())
                speaker->rename(std::nullopt);
    }
    // The checks must run at least 30 times before the readers are told to stop, though the writes
    // may already be over by then.
    while (reads < 30)
        std::this_thread::yield();
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(timeline->numFinalizedFrames(), 600);
    EXPECT_TRUE(timeline->hasSegments());
}
