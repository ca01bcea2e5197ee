// The speaker manager's assignment: match, refine, create or drop, with its exact messages.
#include "Solvane/Diarizer/Clustering/SpeakerManager.hpp"
#include "Solvane/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "SpeakerFixtures.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <limits>

using solvane::Speaker;
using solvane::SpeakerManager;
using Level = solvane::AppLogger::Level;
using namespace ondrel::test::speakers;

namespace {

// As the streaming diarizer builds it from the default clustering threshold 0.7.
SpeakerManager pipelineManager() {
    // Built as SpeakerManager(0.84, 0.56, 1.0, 2.0). The tests below show that 0.84 is
    // speakerThreshold, the strict limit for matching a stored speaker. They also show that a
    // match closer than 0.56 refines the speaker's embedding, and a match between 0.56 and 0.84
    // only adds time.
    return SpeakerManager(0.7f * 1.2f, 0.7f * 0.8f, 1.0f, 2.0f);
}

// Keeps only the text of SpeakerManager lines at one level, so a case can compare its whole
// expected output exactly and lines at other levels cannot interfere.
std::vector<std::string> managerLines(const ondrel::test::LogCapture& capture, Level level) {
    std::vector<std::string> out;
    for (const auto& m : capture.messages())
        if (m.category == "SpeakerManager" && m.level == level) out.push_back(m.text);
    return out;
}

} // namespace

// With nothing stored, the closest distance is infinite. So the outcome depends only on the
// embedding size, which must be 256, and the duration: 1.0 s creates a speaker and 0.5 s does not.
TEST(SpeakerManager, CreatesOrDropsUnmatchedEmbeddings) {
    ManualClock clock;
    struct Case {
        const char* name;
        std::vector<float> embedding;
        float duration;
        bool created;
        Level level;
        std::string message;
    };
    const Case cases[] = {
        {"long enough", scaled(axis(4), 3.0f), 1.5f, true, Level::info,
         "Created new speaker 1 (distance to closest: inf)"},
        {"at the minimum", axis(4), 1.0f, true, Level::info,
         "Created new speaker 1 (distance to closest: inf)"},
        {"too short", axis(4), 0.5f, false, Level::debug,
         "Audio segment too short (0.5s) to create new speaker"},
        {"255 values", std::vector<float>(255, 1.0f), 5.0f, false, Level::error,
         "Invalid embedding size: 255"},
        {"257 values", std::vector<float>(257, 1.0f), 5.0f, false, Level::error,
         "Invalid embedding size: 257"},
    };
    for (const auto& c : cases) {
        // A new manager and capture for each case, so ids start at 1 and no line from an earlier
        // case is counted.
        SpeakerManager manager = pipelineManager();
        ondrel::test::LogCapture capture;
        const auto result = manager.assignSpeaker(c.embedding, c.duration);
        EXPECT_EQ(managerLines(capture, c.level), std::vector<std::string>{c.message}) << c.name;
        EXPECT_EQ(result.has_value(), c.created) << c.name;
        EXPECT_EQ(manager.speakerCount(), c.created ? 1 : 0) << c.name;
        // A dropped embedding uses up no id: nextSpeakerId stays 1 and highestSpeakerId stays 0.
        EXPECT_EQ(manager.nextSpeakerId(), c.created ? 2 : 1) << c.name;
        EXPECT_EQ(manager.highestSpeakerId(), c.created ? 1 : 0) << c.name;
        if (!c.created) continue;
        const Speaker stored = *manager.getSpeaker("1");
        EXPECT_EQ(result->name, "Speaker 1");
        EXPECT_EQ(result->duration, c.duration);
        EXPECT_EQ(result->updateCount, 1);
        ASSERT_EQ(result->rawEmbeddings.size(), 1u);
        // The input scaled by 3 is stored normalised, both in the history and as the main
        // embedding.
        EXPECT_EQ(result->rawEmbeddings[0].embedding, axis(4));
        EXPECT_EQ(result->currentEmbedding, axis(4));
        EXPECT_EQ(result->createdAt, clock.now);
        EXPECT_EQ(stored.toJson(), result->toJson()); // the copy returned is the record stored
    }
}

TEST(SpeakerManager, MatchesAndRefinesStoredSpeakers) {
    ManualClock clock;
    SpeakerManager base = pipelineManager();
    ASSERT_TRUE(base.assignSpeaker(axis(0), 3.0f));
    const Speaker first = *base.getSpeaker("1");
    // Moving the clock 5 s separates updatedAt after a match from createdAt.
    clock.advance(5);

    // The same embedding again: a match at distance 0 that refines speaker 1 and creates nothing.
    {
        // Each block works on its own manager copied from base, so changes in one block never
        // reach the next.
        SpeakerManager m = base;
        const auto again = m.assignSpeaker(axis(0), 2.0f);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->id, "1");
        EXPECT_EQ(again->rawEmbeddings.size(), 2u);
        EXPECT_EQ(again->updateCount, 2);
        // Durations add: 3.0 + 2.0 = 5.0.
        EXPECT_EQ(again->duration, 5.0f);
        EXPECT_EQ(again->updatedAt, clock.now);
        EXPECT_EQ(m.speakerCount(), 1);
    }
    // Between the two thresholds (0.56 and 0.84): only time is added.
    {
        SpeakerManager m = base;
        // A distance of 0.7 is at least 0.56 and below 0.84. The speaker gains 0.3 s, giving 3.3,
        // but keeps its embedding, history and updateCount.
        const auto matched = m.assignSpeaker(atDistance(0.7), 0.3f);
        ASSERT_TRUE(matched.has_value());
        EXPECT_FLOAT_EQ(matched->duration, 3.3f);
        EXPECT_EQ(matched->updatedAt, clock.now);
        EXPECT_EQ(matched->currentEmbedding, first.currentEmbedding);
        EXPECT_EQ(matched->rawEmbeddings.size(), 1u);
        EXPECT_EQ(matched->updateCount, 1);
    }
    // A very short matched segment still counts.
    {
        SpeakerManager m = base;
        // A distance of 0.05 is under 0.56, so a 0.1 s segment still refines the speaker:
        // updateCount goes to 2 and the duration to 3.1.
        const auto matched = m.assignSpeaker(atDistance(0.05), 0.1f);
        ASSERT_TRUE(matched.has_value());
        EXPECT_FLOAT_EQ(matched->duration, 3.1f);
        EXPECT_EQ(matched->updateCount, 2);
    }
    // Exactly at the threshold in force: no match, so a new speaker.
    {
        SpeakerManager m = base;
        const auto e = atDistance(0.5);
        // The distance is computed from the stored floats, not written as 0.5, so that the
        // threshold passed to the call equals it bit for bit.
        const float d = solvane::SpeakerUtilities::cosineDistance(e, first.currentEmbedding);
        const auto created = m.assignSpeaker(e, 2.0f, 1.0f, d);
        ASSERT_TRUE(created.has_value());
        EXPECT_EQ(created->id, "2");
        // The look-up is inclusive where the assignment is strict.
        EXPECT_EQ(base.findSpeaker(e, d).id, "1");
    }
    // A threshold given to one call applies to that call only.
    {
        SpeakerManager m = base;
        ondrel::test::LogCapture capture;
        // The fourth argument, 0.95, lets a distance of 0.9 match. The same embedding without that
        // argument exceeds 0.84 and creates speaker 2. The logged closest distance is 0.9, because
        // speaker 1's embedding was not refined at that distance.
        const auto matched = m.assignSpeaker(atDistance(0.9), 0.5f, 1.0f, 0.95f);
        ASSERT_TRUE(matched.has_value());
        EXPECT_EQ(matched->id, "1");
        EXPECT_EQ(m.speakerThreshold, 0.7f * 1.2f);
        const auto created = m.assignSpeaker(atDistance(0.9), 1.5f);
        ASSERT_TRUE(created.has_value());
        EXPECT_EQ(created->id, "2");
        EXPECT_TRUE(capture.contains(Level::info, "Created new speaker 2 (distance to closest: 0.9"));
    }
    // confidence, newName and minEmbeddingUpdateDuration change nothing.
    {
        SpeakerManager plain = base, tuned = base;
        tuned.minEmbeddingUpdateDuration = 100.0f;
        // In order: distance 0 and 0.3 refine speaker 1, 0.7 only adds time, and axis 9 is at
        // distance 1 from the 0–1 plane, so it creates speaker 2 with 1.5 s.
        for (const auto& e : {axis(0), atDistance(0.3), atDistance(0.7), axis(9)}) {
            const auto a = plain.assignSpeaker(e, 1.5f);
            const auto b = tuned.assignSpeaker(e, 1.5f, 0.01f, std::nullopt, std::string("Zed"));
            ASSERT_TRUE(a.has_value() && b.has_value());
            EXPECT_EQ(a->id, b->id);
            EXPECT_EQ(a->name, b->name);
            EXPECT_EQ(a->duration, b->duration);
            EXPECT_EQ(a->updateCount, b->updateCount);
            EXPECT_EQ(a->currentEmbedding, b->currentEmbedding);
            EXPECT_EQ(a->rawEmbeddings.size(), b->rawEmbeddings.size());
        }
        // The new speaker is named from its id even though tuned passed "Zed".
        EXPECT_EQ(plain.getSpeaker("2")->name, "Speaker 2");
    }
}
