// Speaker utilities: distances, checks, decisions and history edits, with their exact log lines.
#include "Solvane/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "SpeakerFixtures.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using foundation::UUID;
using solvane::RawEmbedding;
using solvane::Speaker;
using Level = solvane::AppLogger::Level;
namespace SU = solvane::SpeakerUtilities;
using namespace ondrel::test::speakers;

namespace {

// The distance returned for every failed comparison and for a search with no candidates.
constexpr float inf = std::numeric_limits<float>::infinity();

// The SpeakerUtilities lines as "level: text".
std::vector<std::string> utilityLines(const ondrel::test::LogCapture& capture) {
    // Levels other than error and warning collapse to "other", so an unexpected info or debug line
    // still makes the comparison fail.
    std::vector<std::string> out;
    for (const auto& m : capture.messages()) {
        if (m.category != "SpeakerUtilities") continue;
        const char* level = m.level == Level::error     ? "error"
                            : m.level == Level::warning ? "warning"
                                                        : "other";
        out.push_back(std::string(level) + ": " + m.text);
    }
    return out;
}

// Unlike history() in the speaker tests, the axis does not wrap, so firstAxis + n must stay at
// most 256.
std::vector<RawEmbedding> entries(std::size_t n, TimePoint start, std::size_t firstAxis = 0) {
    std::vector<RawEmbedding> out;
    for (std::size_t i = 0; i < n; ++i)
        out.emplace_back(UUID(), axis(firstAxis + i), start + std::chrono::seconds(i));
    return out;
}

} // namespace

TEST(SpeakerUtilities, CosineDistanceAndValidation) {
    const std::vector<float> v = {0.3f, -1.2f, 2.5f};
    const std::vector<float> negated = {-0.3f, 1.2f, -2.5f};
    struct Case {
        std::vector<float> a, b;
        float distance;
        std::vector<std::string> lines;
    };
    // Distance is 1 minus the cosine: identical vectors give 0 and opposite ones 2. Scaling by 5
    // and 0.2 leaves 0.3, because the magnitudes divide out. A zero vector, unequal lengths or
    // empty input give infinity with one logged line.
    const Case cases[] = {
        {v, v, 0.0f, {}},
        {v, negated, 2.0f, {}},
        {axis(0), atDistance(0.3), 0.3f, {}}, // unit vectors: the dot product alone
        {scaled(axis(0), 5.0f), scaled(atDistance(0.3), 0.2f), 0.3f, {}},
        {v, {0.0f, 0.0f, 0.0f}, inf, {"warning: Zero magnitude embedding detected"}},
        {v, {1.0f, 2.0f, 3.0f, 4.0f}, inf, {"error: Invalid embeddings: a.count=3, b.count=4"}},
        {{}, {}, inf, {"error: Invalid embeddings: a.count=0, b.count=0"}},
    };
    for (const auto& c : cases) {
        ondrel::test::LogCapture capture;
        const float d = SU::cosineDistance(c.a, c.b);
        if (std::isinf(c.distance)) {
            // Infinity is compared exactly; finite results allow 1e-5 for float rounding.
            EXPECT_EQ(d, inf);
        } else {
            EXPECT_NEAR(d, c.distance, 1e-5f);
        }
        EXPECT_EQ(utilityLines(capture), c.lines);
    }

    const std::pair<std::vector<float>, std::vector<std::string>> checks[] = {
        {{0.5f, 0.5f}, {}},
        {{}, {"error: Empty embedding"}},
        {{0.0625f, 0.0f}, {"warning: Low magnitude embedding: 0.0625"}},
        {{0.0f, 0.0f}, {"warning: Low magnitude embedding: 0.0"}},
        {{1.0f, std::nanf("")}, {"warning: Low magnitude embedding: nan"}}, // a NaN magnitude is no magnitude
        {{1.0f, -inf}, {"error: Embedding contains NaN or Inf"}}, // an infinite one passes, then fails
        {{1.0f, 2.0f}, {}},
    };
    for (const auto& [e, lines] : checks) {
        ondrel::test::LogCapture capture;
        EXPECT_EQ(SU::validateEmbedding(e), lines.empty());
        EXPECT_EQ(utilityLines(capture), lines);
    }
    // The magnitude of {0.125} is 0.125, so the check is strictly greater than the minimum.
    EXPECT_FALSE(SU::validateEmbedding({0.125f}, 0.125f)); // the minimum itself is too little
    EXPECT_TRUE(SU::validateEmbedding({0.125f}, 0.124f));
}

TEST(SpeakerUtilities, AssignmentDecisionsAndSearch) {
    const auto macOS = SU::AssignmentConfig::macOS();
    // current() returns a config equal to macOS(); iOS differs, with 0.55 as its maximum
    // assignment distance.
    EXPECT_EQ(SU::AssignmentConfig::current(), macOS);
    EXPECT_EQ(SU::AssignmentConfig::iOS().maxDistanceForAssignment, 0.55f);
    struct Case {
        float distance, duration;
        bool assign, update;
        const char* reason;
    };
    // Under the macOS config: 0.1 always assigns but refines only with 4.0 s, not 0.5 s. At 0.5, 5
    // s assigns without refining, while 0.4 with 5 s refines. At 0.5, 0.5 s is too short, and 0.7
    // is too far even with 9 s.
    const Case cases[] = {
        {0.1f, 0.5f, true, false, "Very high confidence match"},
        {0.1f, 4.0f, true, true, "Very high confidence match"},
        {0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
        {0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
        {0.5f, 0.5f, false, false, "Duration too short"},
        {0.7f, 9.0f, false, false, "Distance too far"},
    };
    for (const auto& c : cases) {
        const auto d = SU::shouldAssignSpeaker(c.distance, c.duration, macOS);
        EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(d.reason, c.reason);
        // Confidence is 1 minus the distance in every case, whatever the decision.
        EXPECT_FLOAT_EQ(d.confidence, 1.0f - c.distance);
    }

    const auto none = SU::findClosestSpeaker(axis(0), {});
    EXPECT_FALSE(none.speaker.has_value());
    EXPECT_EQ(none.distance, inf);
    // "first" and "second" are both 0.2 from axis 0, in different planes; the tie goes to the
    // earlier candidate, and "far" loses at 0.9.
    const std::vector<Speaker> candidates = {Speaker("far", std::nullopt, atDistance(0.9)),
                                             Speaker("first", std::nullopt, atDistance(0.2, 0, 1)),
                                             Speaker("second", std::nullopt, atDistance(0.2, 0, 2))};
    const auto closest = SU::findClosestSpeaker(axis(0), candidates);
    ASSERT_TRUE(closest.speaker.has_value());
    EXPECT_EQ(closest.speaker->id, "first");
    EXPECT_NEAR(closest.distance, 0.2f, 1e-6f);
}

TEST(SpeakerUtilities, CreationAndUpdates) {
    ManualClock clock;
    const auto macOS = SU::AssignmentConfig::macOS();
    {
        ondrel::test::LogCapture capture;
        // The minimum creation duration of the macOS config is 4.0, and the failure text shows
        // both numbers with one decimal.
        const auto failure = SU::validateSpeakerCreation("5", std::nullopt, 3.0f, axis(0), macOS);
        ASSERT_TRUE(std::holds_alternative<SU::SpeakerCreationFailure>(failure));
        EXPECT_EQ(std::get<SU::SpeakerCreationFailure>(failure).reason, "Duration 3.0 < minimum 4.0");
        // A four-value zero vector fails the magnitude check. This logs a warning and then the
        // creation error, and no speaker is returned.
        EXPECT_FALSE(SU::createSpeaker("5", std::nullopt, 4.0f, std::vector<float>(4, 0.0f), macOS));
        EXPECT_EQ(utilityLines(capture),
                  (std::vector<std::string>{
                      "warning: Low magnitude embedding: 0.0",
                      "error: Failed to create speaker: Invalid embedding: failed quality checks"}));
    }
    // The name is "Speaker " plus the id, and the embedding, scaled by 2, is stored normalised.
    const auto created = SU::createSpeaker("5", std::nullopt, 4.0f, scaled(axis(3), 2.0f), macOS);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->name, "Speaker 5");
    EXPECT_EQ(created->currentEmbedding, axis(3));
    EXPECT_EQ(created->createdAt, clock.now);
    EXPECT_EQ(created->updateCount, 1);
    EXPECT_FALSE(created->isPermanent);

    // Both inputs are normalised before the 0.5 blend, so magnitudes 2 and 4 do not weight the
    // result. (0.5, 0.5) then normalises to √0.5 on each axis.
    const auto blended = SU::updateEmbedding(scaled(axis(0), 2.0f), scaled(axis(1), 4.0f), 0.5f);
    ASSERT_TRUE(blended.has_value());
    EXPECT_NEAR((*blended)[0], std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR((*blended)[1], std::sqrt(0.5f), 1e-6f);
    {
        ondrel::test::LogCapture capture;
        // Lengths 256 and 128 fail with one error. A new embedding of magnitude 0.0625 first logs
        // the magnitude warning and then the same error.
        EXPECT_FALSE(SU::updateEmbedding(axis(0), axis(0, 128), 0.5f));
        EXPECT_FALSE(SU::updateEmbedding(axis(0), scaled(axis(1), 0.0625f), 0.5f));
        EXPECT_EQ(utilityLines(capture), (std::vector<std::string>{"error: Invalid embeddings for update",
                                                                   "warning: Low magnitude embedding: 0.0625",
                                                                   "error: Invalid embeddings for update"}));
    }

    // updateSpeakerWithSegment: a short segment or a refused embedding gives nothing.
    const UUID segment;
    // A 0.5 s segment gives no result, here with no quality check involved.
    EXPECT_FALSE(SU::updateSpeakerWithSegment(axis(0), {}, 2.0f, 0.5f, axis(1), segment, 0.9f, 1.0f));
    {
        ondrel::test::LogCapture capture;
        // A 2.0 s segment passes the duration check, but its all-zero embedding is refused with
        // only the magnitude warning.
        EXPECT_FALSE(SU::updateSpeakerWithSegment(axis(0), {}, 2.0f, 2.0f, std::vector<float>(256, 0.0f),
                                                  segment, 0.9f, 1.0f));
        EXPECT_EQ(utilityLines(capture), std::vector<std::string>{"warning: Low magnitude embedding: 0.0"});
    }
    // The duration becomes 2.0 + 1.5 = 3.5, the history grows from 2 to 3 entries stamped with the
    // clock's time, and the main embedding becomes the new, normalised axis 1.
    const auto update = SU::updateSpeakerWithSegment(axis(0), entries(2, clock.now), 2.0f, 1.5f,
                                                     scaled(axis(1), 3.0f), segment, 0.0f, 1.0f);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->updatedDuration, 3.5f);
    EXPECT_EQ(update->updatedRawEmbeddings.size(), 3u);
    EXPECT_EQ(update->updatedRawEmbeddings.back().segmentId, segment);
    EXPECT_EQ(update->updatedRawEmbeddings.back().timestamp, clock.now);
    EXPECT_TRUE(update->shouldRecalculate);
    EXPECT_EQ(*update->updatedMainEmbedding, axis(1));
}

TEST(SpeakerUtilities, HistoryEditsAndAverages) {
    ManualClock clock;
    const UUID segment;
    struct Case {
        std::size_t before;
        std::size_t after;
        bool recalculate;
    };
    // The capacity is 50, so a full list stays at 50 and loses axis 0. In these cases
    // recalculation is asked for only when the updated list holds three or more entries.
    for (const Case& c : {Case{50, 50, true}, Case{0, 1, false}, Case{1, 2, false}, Case{2, 3, true}}) {
        const auto list = entries(c.before, clock.now);
        const auto added = SU::addRawEmbedding(list, segment, scaled(axis(9), 2.0f), clock.now, 50);
        ASSERT_TRUE(added.has_value());
        EXPECT_EQ(added->updated.size(), c.after) << c.before;
        EXPECT_EQ(added->updated.back().segmentId, segment);
        // The embedding, scaled by 2, is stored normalised.
        EXPECT_EQ(added->updated.back().embedding, axis(9));
        EXPECT_EQ(added->shouldRecalculate, c.recalculate) << c.before;
        if (c.before == 50) {
            EXPECT_EQ(added->updated.front().embedding, axis(1));
        }
    }
    {
        ondrel::test::LogCapture capture;
        // Too low a magnitude logs two warnings, the second naming the segment, and adds nothing.
        EXPECT_FALSE(SU::addRawEmbedding({}, segment, {0.0f, 0.0625f}, clock.now, 50));
        EXPECT_EQ(utilityLines(capture), (std::vector<std::string>{"warning: Low magnitude embedding: 0.0625",
                                                                   "warning: Invalid embedding for segment " +
                                                                       segment.uuidString()}));
    }

    const auto one = entries(1, clock.now);
    // Removing the only entry returns it, leaves an empty list and asks for no recalculation, as
    // nothing remains to average.
    const auto removed = SU::removeRawEmbedding(one, one[0].segmentId);
    EXPECT_TRUE(removed.updated.empty());
    ASSERT_TRUE(removed.removed.has_value());
    EXPECT_EQ(removed.removed->segmentId, one[0].segmentId);
    EXPECT_FALSE(removed.shouldRecalculate);
    const auto three = entries(3, clock.now);
    const auto middle = SU::removeRawEmbedding(three, three[1].segmentId);
    EXPECT_EQ(middle.updated.size(), 2u);
    EXPECT_TRUE(middle.shouldRecalculate);
    // An unknown id leaves all three entries and returns no removed entry.
    const auto missing = SU::removeRawEmbedding(three, UUID());
    EXPECT_EQ(missing.updated.size(), 3u);
    EXPECT_FALSE(missing.removed || missing.shouldRecalculate);

    // 30 + 30 with capacity 50: the 50 newest, newest first; 10 + 10: all 20, the first list's first.
    const auto older = entries(30, clock.now, 0),
               newer = entries(30, clock.now + std::chrono::seconds(100), 100);
    // 60 entries over a capacity of 50 keep the 50 newest, newest first. These are axis 129 at
    // +129 s down to axis 10 at +10 s, so Ann's axes 0 to 9 are dropped. The durations add to 3.
    const auto merged = SU::mergeSpeakers(older, 1.0f, newer, 2.0f, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    EXPECT_EQ(merged.mergedRaw.front().embedding, axis(129));
    EXPECT_EQ(merged.mergedRaw.back().embedding, axis(10));
    EXPECT_EQ(merged.mergedDuration, 3.0f);
    // The first list's stamps are later, yet its entries stay first. Under capacity, the lists are
    // concatenated without sorting.
    const auto small = SU::mergeSpeakers(entries(10, clock.now + std::chrono::seconds(50), 0), 1.0f,
                                         entries(10, clock.now, 20), 1.0f, 50);
    ASSERT_EQ(small.mergedRaw.size(), 20u);
    EXPECT_EQ(small.mergedRaw.front().embedding, axis(0));
    EXPECT_EQ(small.mergedRaw[10].embedding, axis(20));
    ASSERT_TRUE(small.newMainEmbedding.has_value());
    // The mean of 20 orthogonal unit axes normalises to 1/√20 on each.
    EXPECT_NEAR((*small.newMainEmbedding)[0], 1.0f / std::sqrt(20.0f), 1e-6f);
    // Two empty lists give no main embedding, and a capacity of 0 keeps no entries.
    EXPECT_FALSE(SU::mergeSpeakers({}, 0.0f, {}, 0.0f, 50).newMainEmbedding);
    EXPECT_TRUE(SU::mergeSpeakers(older, 0.0f, newer, 0.0f, 0).mergedRaw.empty());

    // The three-value entry is left out; (1, 0) and (0, 1) average to (0.5, 0.5), about 0.7071 per
    // axis once normalised.
    const auto average = SU::averageEmbeddings({{1.0f, 0.0f}, {0.0f, 1.0f}, {5.0f, 5.0f, 5.0f}});
    ASSERT_TRUE(average.has_value());
    EXPECT_NEAR((*average)[0], 0.70710678f, 1e-6f);
    EXPECT_NEAR((*average)[1], 0.70710678f, 1e-6f);
    // An empty vector among the inputs gives no result, and so does an empty list.
    EXPECT_FALSE(SU::averageEmbeddings({{}, {1.0f}}));
    EXPECT_FALSE(SU::averageEmbeddings({}));
}
