// The speaker manager's database: enrolment, reset, upserts, look-ups, permanence, merges, removals,
// reassignment and statistics, with their exact messages; and the counters never handing out a stored id.
#include "Solvane/Diarizer/Clustering/SpeakerManager.hpp"
#include "SpeakerFixtures.hpp"
#include "Support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using foundation::UUID;
using solvane::RawEmbedding;
using solvane::Speaker;
using solvane::SpeakerInitializationMode;
using solvane::SpeakerManager;
using Level = solvane::AppLogger::Level;
using Mode = SpeakerInitializationMode;
using namespace ondrel::test::speakers;

namespace {

// Every test builds its manager with these same four constructor values, so expectations about
// which embeddings match or create stay comparable across tests.
SpeakerManager manager() {
    return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f);
}

// "level: text" of the manager's lines.
std::vector<std::string> lines(const ondrel::test::LogCapture& capture) {
    // Only the manager's own category is kept. Any level other than info or warning becomes
    // "other", so an unexpected error line shows up as a mismatch instead of being dropped.
    std::vector<std::string> out;
    for (const auto& m : capture.messages()) {
        if (m.category != "SpeakerManager") continue;
        const char* level = m.level == Level::info ? "info" : m.level == Level::warning ? "warning" : "other";
        out.push_back(std::string(level) + ": " + m.text);
    }
    return out;
}

// The name "name <id>" lets a case tell a stored record from an incoming one. Each of the
// `history` raw embeddings gets its own UUID, the same axis(k) vector and the speaker's creation
// time.
Speaker record(const std::string& id, std::size_t k, bool permanent = false, std::size_t history = 0) {
    Speaker s(id, "name " + id, axis(k));
    s.isPermanent = permanent;
    for (std::size_t i = 0; i < history; ++i)
        s.rawEmbeddings.emplace_back(UUID(), axis(k), s.createdAt);
    return s;
}

// Ids come out in getAllSpeakers' iteration order, and tests compare them against ordered vectors,
// so they depend on that order (for example "3" before "Alice").
std::vector<std::string> keys(const SpeakerManager& m) {
    std::vector<std::string> out;
    for (const auto& [id, s] : m.getAllSpeakers())
        out.push_back(id);
    return out;
}

} // namespace

TEST(SpeakerDatabase, Enrolment) {
    ManualClock clock;
    {
        SpeakerManager m = manager();
        ondrel::test::LogCapture capture;
        Speaker five = record("5", 5);
        // Moving updatedAt an hour back shows that enrolment keeps the given timestamp instead of
        // taking the clock's current time.
        five.updatedAt -= std::chrono::hours(1);
        // A 128-long embedding is rejected with a warning, and the remaining records are still
        // enrolled.
        Speaker wrong("W", std::nullopt, axis(0, 128));
        m.initializeKnownSpeakers({five, record("Bob", 6, false, 2), wrong}, Mode::skip, true);
        EXPECT_EQ(keys(m), (std::vector<std::string>{"5", "Bob"}));
        EXPECT_EQ(m.getSpeaker("5")->updatedAt, five.updatedAt); // stored as given
        // Only numeric ids feed the counters: "Bob" and "W" are ignored, so the highest is 5 and
        // the next is 6.
        EXPECT_EQ(m.highestSpeakerId(), 5);
        EXPECT_EQ(m.nextSpeakerId(), 6);
        EXPECT_EQ(lines(capture),
                  (std::vector<std::string>{"info: Initialized known speaker: 5 with 0 raw embeddings",
                                            "info: Initialized known speaker: Bob with 2 raw embeddings",
                                            "warning: Skipping speaker W - invalid embedding size: 128",
                                            "info: Initialized with 2 known speakers, next ID will be: 6"}));
    }
    // In each case one incoming "1" (name "incoming", axis(2), two history entries) meets a stored
    // "1" (axis(1), one entry). The stored record's permanence and the preserve flag vary, and the
    // case records the log and the resulting state.
    struct Case {
        const char* name;
        Mode mode;
        bool storedPermanent, preserve;
        std::vector<std::string> lines;
        std::string nameAfter;    // of speaker 1
        std::size_t historyAfter; // of speaker 1
        bool permanentAfter;
        std::int64_t next;
    };
    // Skip leaves the stored record and keeps next at 1, since this call accepted no id. Merging
    // into a permanent record is refused when preserve is true. Otherwise merge takes the incoming
    // name, sums the histories (1 + 2 = 3) and keeps permanence. Overwrite replaces the record,
    // giving 2 entries and no permanence. A preserving reset keeps the permanent record, which
    // then refuses the overwrite.
    const Case cases[] = {
        {"skip",
         Mode::skip,
         false,
         true,
         {"warning: Speaker 1 is already initialized. Skipping new speaker.",
          "info: Initialized with 1 known speakers, next ID will be: 1"},
         "name 1",
         1,
         false,
         1},
        {"merge into permanent",
         Mode::merge,
         true,
         true,
         {"warning: Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. "
          "Skipping",
          "info: Initialized with 1 known speakers, next ID will be: 1"},
         "name 1",
         1,
         true,
         1},
        {"merge",
         Mode::merge,
         true,
         false,
         {"warning: Speaker 1 is already initialized. Merging with old speaker.",
          "info: Initialized known speaker: 1 with 2 raw embeddings",
          "info: Initialized with 1 known speakers, next ID will be: 2"},
         "incoming",
         3,
         true,
         2},
        {"overwrite permanent",
         Mode::overwrite,
         true,
         true,
         {"warning: Failed to overwrite Speaker 1 because it is permanent. Skipping",
          "info: Initialized with 1 known speakers, next ID will be: 1"},
         "name 1",
         1,
         true,
         1},
        {"overwrite",
         Mode::overwrite,
         false,
         true,
         {"warning: Speaker 1 is already initialized. Overwriting old speaker.",
          "info: Initialized known speaker: 1 with 2 raw embeddings",
          "info: Initialized with 1 known speakers, next ID will be: 2"},
         "incoming",
         2,
         false,
         2},
        {"reset keeping the permanent one",
         Mode::reset,
         true,
         true,
         {"info: Speaker database reset",
          "warning: Failed to overwrite Speaker 1 because it is permanent. Skipping",
          "info: Initialized with 1 known speakers, next ID will be: 1"},
         "name 1",
         1,
         true,
         1},
    };
    for (const auto& c : cases) {
        SpeakerManager m = manager();
        // The capture starts only after this upsert, so its "Inserted new speaker" line stays out
        // of the expected lines.
        m.upsertSpeaker(record("1", 1, c.storedPermanent, 1));
        Speaker incoming = record("1", 2, false, 2);
        incoming.name = "incoming";
        ondrel::test::LogCapture capture;
        m.initializeKnownSpeakers({incoming}, c.mode, c.preserve);
        EXPECT_EQ(lines(capture), c.lines) << c.name;
        const Speaker after = *m.getSpeaker("1");
        EXPECT_EQ(after.name, c.nameAfter) << c.name;
        EXPECT_EQ(after.rawEmbeddings.size(), c.historyAfter) << c.name;
        EXPECT_EQ(after.isPermanent, c.permanentAfter) << c.name;
        EXPECT_EQ(m.nextSpeakerId(), c.next) << c.name;
        // highestSpeakerId is always expected one below next, so it is 0 when the call accepted
        // nothing.
        EXPECT_EQ(m.highestSpeakerId(), c.next - 1) << c.name;
    }

    // reset without preservation: exactly the valid incoming records, the later of an id given twice.
    SpeakerManager m = manager();
    // A permanent record that must not survive a reset without preservation. After the call "9" is
    // gone, the one-element "bad" embedding is rejected, and of the two "3" records the later
    // wins. Next is 4 because "x" is not numeric.
    m.upsertSpeaker(record("9", 9, true));
    Speaker later = record("3", 4);
    later.name = "later";
    m.initializeKnownSpeakers({record("3", 3), record("x", 5), later, Speaker("bad", std::nullopt, {1.0f})},
                              Mode::reset, false);
    EXPECT_EQ(keys(m), (std::vector<std::string>{"3", "x"}));
    EXPECT_EQ(m.getSpeaker("3")->name, "later");
    EXPECT_EQ(m.nextSpeakerId(), 4);
}

TEST(SpeakerDatabase, ResetAndUpserts) {
    ManualClock clock;
    SpeakerManager m = manager();
    for (const auto& s : {record("3", 3, true), record("Alice", 4, true), record("7", 7)})
        m.upsertSpeaker(s);
    // Copies carry the full state, counters included, so both resets start from the same three
    // records.
    SpeakerManager keep = m, clear = m;
    {
        ondrel::test::LogCapture capture;
        // A preserving reset keeps the two permanent records and recomputes the counters from
        // them: "3" gives highest 3 and next 4, while "Alice" is ignored.
        keep.reset(true);
        EXPECT_EQ(lines(capture), std::vector<std::string>{"info: Speaker database reset"});
    }
    EXPECT_EQ(keys(keep), (std::vector<std::string>{"3", "Alice"}));
    EXPECT_EQ(keep.highestSpeakerId(), 3);
    EXPECT_EQ(keep.nextSpeakerId(), 4);
    // A reset without preservation drops everything and returns the counters to highest 0 and next
    // 1.
    clear.reset(false);
    EXPECT_EQ(clear.speakerCount(), 0);
    EXPECT_EQ(clear.highestSpeakerId(), 0);
    EXPECT_EQ(clear.nextSpeakerId(), 1);

    SpeakerManager u = manager();
    ondrel::test::LogCapture capture;
    // A nullopt name defaults to the id. The embedding scaled by 4 is stored as the unit axis(1),
    // and createdAt is taken from the clock. The final true makes the speaker permanent.
    u.upsertSpeaker("12", std::nullopt, scaled(axis(1), 4.0f), 2.0f, {}, 3, std::nullopt, std::nullopt, true);
    Speaker twelve = *u.getSpeaker("12");
    EXPECT_EQ(twelve.name, "12");
    EXPECT_EQ(twelve.currentEmbedding, axis(1)); // normalised on insertion
    EXPECT_EQ(twelve.updateCount, 3);
    EXPECT_EQ(twelve.createdAt, clock.now);
    EXPECT_EQ(u.nextSpeakerId(), 13);
    EXPECT_EQ(u.highestSpeakerId(), 12);
    clock.advance(10);
    const std::vector<RawEmbedding> history = {RawEmbedding(UUID(), axis(2), clock.now)};
    // Updating the same id replaces the embedding, duration, count and history. The final false
    // does not clear permanence, and the name and createdAt stay as inserted.
    u.upsertSpeaker("12", std::nullopt, {3.0f, 4.0f}, 5.0f, history, 9, clock.now, std::nullopt, false);
    twelve = *u.getSpeaker("12");
    EXPECT_EQ(twelve.currentEmbedding, (std::vector<float>{3.0f, 4.0f})); // an update stores it as given
    EXPECT_EQ(twelve.name, "12");
    EXPECT_TRUE(twelve.isPermanent);
    EXPECT_EQ(twelve.duration, 5.0f);
    EXPECT_EQ(twelve.updateCount, 9);
    EXPECT_EQ(twelve.rawEmbeddings.size(), 1u);
    EXPECT_EQ(twelve.updatedAt, clock.now);
    EXPECT_EQ(twelve.createdAt, clock.now - std::chrono::seconds(10));
    u.upsertSpeaker("abc", "A", axis(0), 1.0f, {}, 1, std::nullopt, std::nullopt, false);
    // Neither "abc" nor the negative "-4" moves the counters, as the next two checks show.
    u.upsertSpeaker("-4", std::nullopt, axis(0), 1.0f, {}, 1, std::nullopt, std::nullopt, false);
    EXPECT_EQ(u.nextSpeakerId(), 13);
    EXPECT_EQ(u.highestSpeakerId(), 12);
    EXPECT_EQ(lines(capture), (std::vector<std::string>{
                                  "info: Inserted new speaker: 12", "info: Updated existing speaker: 12",
                                  "info: Inserted new speaker: abc", "info: Inserted new speaker: -4"}));
    SpeakerManager fresh = manager();
    // A negative numeric id on its own leaves the counters at their empty values.
    fresh.upsertSpeaker(record("-4", 1));
    EXPECT_EQ(fresh.nextSpeakerId(), 1);
    EXPECT_EQ(fresh.highestSpeakerId(), 0);
}

TEST(SpeakerDatabase, LookupsAndOrder) {
    SpeakerManager m = manager();
    // An empty database gives no matches instead of failing.
    EXPECT_TRUE(m.findMatchingSpeakers(axis(0)).empty());
    for (const auto& [id, d] :
         std::vector<std::pair<std::string, double>>{{"2", 0.3}, {"10", 0.1}, {"1", 0.9}})
        m.upsertSpeaker(Speaker(id, std::nullopt, atDistance(d)));
    // Only the records at 0.1 and 0.3 fall within the default cut-off, returned nearest first. The
    // record at 0.9 is left out.
    const auto matching = m.findMatchingSpeakers(axis(0));
    ASSERT_EQ(matching.size(), 2u);
    EXPECT_EQ(matching[0].id, "10");
    EXPECT_EQ(matching[1].id, "2");
    EXPECT_NEAR(matching[0].distance, 0.1f, 1e-6f);

    EXPECT_EQ(m.findSpeaker(axis(0)).id, "10");
    // With an explicit limit of 0.05 nothing qualifies, so the result has no id and an infinite
    // distance.
    const auto beyond = m.findSpeaker(axis(0), 0.05f);
    EXPECT_FALSE(beyond.id.has_value());
    EXPECT_EQ(beyond.distance, std::numeric_limits<float>::infinity());

    // Ids are listed in string order, not numeric, so "10" comes before "2".
    EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
    // The names equal the ids because none was given.
    EXPECT_EQ(m.getCurrentSpeakerNames(), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_TRUE(m.permanentSpeakerIds().empty());
    m.upsertSpeaker(record("a", 3));
    m.upsertSpeaker(record("B", 3));
    m.upsertSpeaker(record("\xC3\xA9", 3)); // "é", precomposed
    // Byte-wise order puts uppercase before lowercase, and puts the multibyte id last.
    EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"1", "10", "2", "B", "a", "\xC3\xA9"}));
    // findSpeakers returns matching ids in the same order as speakerIds.
    EXPECT_EQ(m.findSpeakers([](const Speaker& s) { return s.id.size() == 1 && s.id != "2"; }),
              (std::vector<std::string>{"1", "B", "a"}));

    ondrel::test::LogCapture capture;
    m.makeSpeakerPermanent("2");
    m.makeSpeakerPermanent("a");
    // An unknown id only logs a warning and changes nothing.
    m.makeSpeakerPermanent("nobody");
    EXPECT_EQ(m.permanentSpeakerIds(), (std::vector<std::string>{"2", "a"}));
    m.revokePermanence("a");
    m.revokePermanence("nobody");
    EXPECT_EQ(m.permanentSpeakerIds(), std::vector<std::string>{"2"});
    // Clearing all flags logs nothing, as the expected lines below end with the revoke warning.
    m.resetPermanentFlags();
    EXPECT_TRUE(m.permanentSpeakerIds().empty());
    EXPECT_EQ(lines(capture),
              (std::vector<std::string>{
                  "info: Marking speaker 2 as permanent.", "info: Marking speaker a as permanent.",
                  "warning: Failed to mark speaker nobody as permanent (speaker not found).",
                  "info: Revoking permanence from speaker a.",
                  "warning: Failed to revoke permanence from speaker nobody (speaker not found)."}));
}

TEST(SpeakerDatabase, Merges) {
    ManualClock clock;
    struct Case {
        const char* name;
        // `stop` is the last mergeSpeaker argument. When true, a permanent source blocks the
        // merge; when false, the merge goes through. A permanent destination never blocks it.
        bool firstPermanent, secondPermanent, stop;
        std::vector<std::string> keysAfter;
    };
    const Case cases[] = {
        {"permanent source stops", false, true, true, {"1", "2"}},
        {"permanent source, not stopping", false, true, false, {"1"}},
        {"permanent destination", true, false, true, {"1"}},
    };
    for (const auto& c : cases) {
        SpeakerManager m = manager();
        m.upsertSpeaker(record("1", 1, c.firstPermanent, 2));
        m.upsertSpeaker(record("2", 2, c.secondPermanent, 3));
        ondrel::test::LogCapture capture;
        // Speaker "2" is merged into "1". A successful merge sums the histories (2 + 3 = 5),
        // applies the new name and logs nothing.
        m.mergeSpeaker("2", "1", std::string("merged"), c.stop);
        EXPECT_EQ(keys(m), c.keysAfter) << c.name;
        EXPECT_TRUE(lines(capture).empty()) << c.name;
        if (c.keysAfter.size() == 1) {
            EXPECT_EQ(m.getSpeaker("1")->rawEmbeddings.size(), 5u) << c.name;
            EXPECT_EQ(m.getSpeaker("1")->name, "merged") << c.name;
        }
    }
    SpeakerManager m = manager();
    m.upsertSpeaker(record("1", 1));
    // A merge into itself and a merge into a missing id both leave the database unchanged.
    m.mergeSpeaker("1", "1");
    m.mergeSpeaker("1", "nobody");
    EXPECT_EQ(keys(m), std::vector<std::string>{"1"});

    // Mergeable pairs: the permanent one is the destination, else the earlier one.
    struct Pairs {
        bool firstPermanent, secondPermanent;
        std::vector<SpeakerManager::MergePair> expected;
        std::size_t infoLines;
    };
    // Pairs are listed as (source, destination). With b permanent, a merges into b; with neither
    // permanent, or with a permanent, b merges into the earlier a. When both are permanent there
    // is no pair, only one info line.
    for (const Pairs& p : {Pairs{false, true, {{"a", "b"}}, 0}, Pairs{false, false, {{"b", "a"}}, 0},
                           Pairs{true, false, {{"b", "a"}}, 0}, Pairs{true, true, {}, 1}}) {
        SpeakerManager pairs = manager();
        pairs.upsertSpeaker(
            Speaker("a", std::nullopt, axis(0), 1.0f, std::nullopt, std::nullopt, p.firstPermanent));
        pairs.upsertSpeaker(
            Speaker("b", std::nullopt, atDistance(0.1), 1.0f, std::nullopt, std::nullopt, p.secondPermanent));
        // "c" lies on a distant axis, so it never forms a pair.
        pairs.upsertSpeaker(Speaker("c", std::nullopt, axis(7)));
        ondrel::test::LogCapture capture;
        EXPECT_EQ(pairs.findMergeablePairs(), p.expected);
        EXPECT_EQ(capture.lines(Level::info).size(), p.infoLines);
        if (p.infoLines) {
            EXPECT_TRUE(capture.contains("findMergeablePairs: Skipping a and b as both are permanent"));
        }
        EXPECT_EQ(pairs.findMergeablePairs(0.1f, false).size(), 0u); // strictly below the threshold
    }
}

TEST(SpeakerDatabase, RemovalsReassignmentAndStatistics) {
    ManualClock clock;
    SpeakerManager m = manager();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(m.assignSpeaker(axis(10 * i), 2.0f));
    m.makeSpeakerPermanent("1");
    {
        ondrel::test::LogCapture capture;
        // The permanent speaker is refused, the missing one gets a warning, and only "3" is
        // removed.
        m.removeSpeaker("1");
        m.removeSpeaker("9");
        m.removeSpeaker("3");
        EXPECT_EQ(lines(capture),
                  (std::vector<std::string>{"warning: Failed to remove speaker: 1 (Speaker is permanent)",
                                            "warning: Failed to remove speaker: 9 (Speaker not found)",
                                            "info: Removing speaker: 3"}));
    }
    EXPECT_EQ(m.assignSpeaker(axis(100), 2.0f)->id,
              "4"); // the id of a removed speaker is not handed out again
    SpeakerManager copy = m;
    // Passing false lets a permanent speaker be removed.
    copy.removeSpeaker("1", false);
    EXPECT_FALSE(copy.hasSpeaker("1"));

    // Inactivity: updated strictly before the moment.
    clock.advance(10);
    const TimePoint moment = clock.now;
    // Speaker "5" is updated exactly at the moment and "6" one nanosecond before it, which pins
    // down the strict comparison.
    m.upsertSpeaker("5", std::nullopt, axis(50), 1.0f, {}, 1, std::nullopt, moment, false);
    m.upsertSpeaker("6", std::nullopt, axis(60), 1.0f, {}, 1, std::nullopt,
                    moment - std::chrono::nanoseconds(1), false);
    {
        ondrel::test::LogCapture capture;
        // Speakers 2 and 4, updated earlier, and 6 are removed. Speaker 5, at the moment, and
        // permanent 1 stay. The log follows id order.
        m.removeSpeakersInactive(moment);
        EXPECT_EQ(keys(m), (std::vector<std::string>{"1", "5"}));
        EXPECT_EQ(lines(capture), (std::vector<std::string>{"info: Removing speaker 2 due to inactivity",
                                                            "info: Removing speaker 4 due to inactivity",
                                                            "info: Removing speaker 6 due to inactivity"}));
    }
    clock.advance(30);
    SpeakerManager idle = m;
    // Thirty seconds later, a 31 s limit removes the permanent "1" because false disables its
    // protection, and keeps "5". A 20 s limit then removes "5" as well.
    idle.removeSpeakersInactive(31.0, false);
    EXPECT_EQ(idle.speakerCount(), 1); // speaker 5, updated 30 s ago
    idle.removeSpeakersInactive(20.0, false);
    EXPECT_EQ(idle.speakerCount(), 0);
    // Spans the clock cannot hold: nobody is that old, everybody is older than the far future.
    idle = m;
    idle.removeSpeakersInactive(1e300, false);
    idle.removeSpeakersInactive(std::nan(""), false);
    EXPECT_EQ(idle.speakerCount(), 2);
    // Without the false argument, permanence still protects "1" while the far-future cut-off takes
    // everyone else.
    idle.removeSpeakersInactive(-1e300);
    EXPECT_EQ(keys(idle), std::vector<std::string>{"1"}); // the permanent one stays

    int calls = 0;
    ondrel::test::LogCapture capture;
    // The predicate is called for both records, but the permanent one survives, so only "5" is
    // logged.
    m.removeSpeakers([&](const Speaker&) { return ++calls > 0; });
    EXPECT_EQ(calls, 2); // permanent records are asked too
    EXPECT_EQ(keys(m), std::vector<std::string>{"1"});
    EXPECT_EQ(lines(capture), std::vector<std::string>{"info: Removing speaker 5 based on predicate"});
    // With false, permanence no longer protects, and the database empties.
    m.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(m.speakerCount(), 0);

    // Reassignment moves one entry into a full history, changing nothing else.
    SpeakerManager r = manager();
    r.upsertSpeaker(record("from", 1, false, 2));
    // "to" starts with 50 entries. After the move it holds 51, so nothing is trimmed.
    r.upsertSpeaker(record("to", 2, false, 50));
    const Speaker fromBefore = *r.getSpeaker("from"), toBefore = *r.getSpeaker("to");
    const UUID moved = fromBefore.rawEmbeddings[1].segmentId, unknown;
    ondrel::test::LogCapture reassign;
    EXPECT_TRUE(r.reassignSegment(moved, "from", "to"));
    // A segment missing from the source fails with a warning, and an unknown destination fails
    // before any lookup of the segment.
    EXPECT_FALSE(r.reassignSegment(unknown, "from", "to"));
    EXPECT_FALSE(r.reassignSegment(moved, "from", "nobody"));
    EXPECT_EQ(lines(reassign), (std::vector<std::string>{
                                   "info: Reassigned segment " + moved.uuidString() + " from from to to",
                                   "warning: Segment " + unknown.uuidString() + " not found in speaker from",
                                   "warning: One or both speakers not found: from=from, to=nobody"}));
    const Speaker fromAfter = *r.getSpeaker("from"), toAfter = *r.getSpeaker("to");
    ASSERT_EQ(toAfter.rawEmbeddings.size(), 51u);
    EXPECT_EQ(toAfter.rawEmbeddings.back().segmentId, moved);
    EXPECT_EQ(fromAfter.rawEmbeddings.size(), 1u);
    // Only the histories change: embeddings, update times and counts stay as before.
    EXPECT_EQ(toAfter.currentEmbedding, toBefore.currentEmbedding);
    EXPECT_EQ(fromAfter.currentEmbedding, fromBefore.currentEmbedding);
    EXPECT_EQ(toAfter.updatedAt, toBefore.updatedAt);
    EXPECT_EQ(toAfter.updateCount, toBefore.updateCount);
    // Within one speaker the entry moves to the end instead of being kept twice.
    EXPECT_TRUE(r.reassignSegment(toAfter.rawEmbeddings[0].segmentId, "to", "to"));
    EXPECT_EQ(r.getSpeaker("to")->rawEmbeddings.size(), 51u);
    EXPECT_EQ(r.getSpeaker("to")->rawEmbeddings.back().segmentId, toAfter.rawEmbeddings[0].segmentId);

    SpeakerManager stats = manager();
    // An empty database yields default-constructed statistics.
    EXPECT_EQ(stats.getGlobalSpeakerStats(), SpeakerManager::GlobalStats{});
    Speaker busy = record("1", 1, false, 1), quiet = record("2", 2);
    busy.updateCount = 30;
    busy.duration = 2.25f;
    quiet.updateCount = 10;
    quiet.duration = 1.0f;
    stats.upsertSpeaker(busy);
    stats.upsertSpeaker(quiet);
    ondrel::test::LogCapture statsLog;
    // Durations sum to 2.25 + 1.0 = 3.25, and only "busy" has history, so the last field is 1.
    EXPECT_EQ(stats.getGlobalSpeakerStats(), (SpeakerManager::GlobalStats{2, 3.25f, 1.0f, 1}));
    // The logged duration is printed to one decimal, so 3.25 appears as 3.2s.
    EXPECT_EQ(lines(statsLog),
              std::vector<std::string>{
                  "info: Global stats - Speakers: 2, Duration: 3.2s, Avg confidence: 2.00, With history: 1"});
}

TEST(SpeakerDatabase, AutomaticCreationNeverReplacesAStoredSpeaker) {
    ManualClock clock;
    SpeakerManager m = manager();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(m.assignSpeaker(axis(10 * i), 2.0f)->id, std::to_string(i + 1));
    const auto before = m.getAllSpeakers();
    m.initializeKnownSpeakers({record("Bob", 200)}, Mode::skip, true);
    EXPECT_EQ(m.nextSpeakerId(), 1); // the counters follow this call's ids only
    // Creation skips every stored id, so after the counters drop back to 1 the new speaker still
    // gets "6". The JSON check below confirms that no stored record was overwritten.
    EXPECT_EQ(m.assignSpeaker(axis(100), 2.0f)->id, "6");
    for (const auto& [id, s] : before)
        EXPECT_EQ(m.getSpeaker(id)->toJson(), s.toJson()) << id;

    SpeakerManager kept = manager();
    kept.upsertSpeaker(record("3", 3, true));
    // The permanent "3" survives the preserving reset, but the counters follow only "Bob", which
    // is not numeric.
    kept.initializeKnownSpeakers({record("Bob", 200)}, Mode::reset, true);
    EXPECT_EQ(kept.nextSpeakerId(), 1);
    std::vector<std::string> created;
    for (std::size_t k : {20, 40, 60})
        created.push_back(kept.assignSpeaker(axis(k), 2.0f)->id);
    // The counter restarts at 1 and steps over the stored "3". The unchanged embedding of "3"
    // shows it was not replaced.
    EXPECT_EQ(created, (std::vector<std::string>{"1", "2", "4"}));
    EXPECT_EQ(kept.getSpeaker("3")->currentEmbedding, axis(3));

    // The counter stops at the largest value; once that id is taken too, nothing is created.
    SpeakerManager top = manager();
    // The next id is one above this stored id.
    top.upsertSpeaker(record("9223372036854775806", 1));
    EXPECT_EQ(top.nextSpeakerId(), 9223372036854775807);
    EXPECT_EQ(top.assignSpeaker(axis(50), 2.0f)->id, "9223372036854775807");
    EXPECT_EQ(top.nextSpeakerId(), 9223372036854775807);
    ondrel::test::LogCapture capture;
    // Once the largest id is taken, assignment returns nothing and logs exactly one error, and the
    // count stays 2.
    EXPECT_FALSE(top.assignSpeaker(axis(90), 2.0f).has_value());
    EXPECT_EQ(capture.lines(Level::error).size(), 1u);
    EXPECT_EQ(top.speakerCount(), 2);
}

TEST(SpeakerDatabase, RandomOperationsKeepEveryRecordUnderItsIdAndNeverReplaceOne) {
    ManualClock clock;
    // A fixed seed makes the 600 steps reproducible, so a failing step number can be replayed.
    std::mt19937 rng(4242);
    const Mode modes[] = {Mode::reset, Mode::merge, Mode::overwrite, Mode::skip};
    // Each voice is one of six axes (0, 7, …, 35) with up to four small bumps, close enough to
    // match an existing speaker or far enough to create a new one.
    auto voice = [&] {
        // Six voices with a little noise, so that assignments both match and create.
        std::vector<float> v = axis(rng() % 6 * 7);
        for (int i = 0; i < 4; ++i)
            v[rng() % 256] += 0.2f * static_cast<float>(rng() % 3);
        return v;
    };
    auto someId = [&] {
        // The mix of numeric, non-numeric, zero-padded and negative ids exercises how the counters
        // read ids.
        const char* ids[] = {"1", "2", "3", "5", "8", "13", "Ann", "Bob", "007", "-2"};
        return std::string(ids[rng() % 10]);
    };
    SpeakerManager m = manager();
    for (int step = 0; step < 600; ++step) {
        clock.advance(1);
        const auto before = m.getAllSpeakers();
        // Assignment takes three of eight draws. Enrolment, upsert, merge, removal and reset or
        // inactivity take one each.
        switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
            const auto result = m.assignSpeaker(voice(), 0.5f + static_cast<float>(rng() % 4));
            // When the returned id was not stored before, the count grows by exactly one and every
            // earlier record is unchanged.
            if (result && !before.count(result->id)) { // created: everyone else is as they were
                EXPECT_EQ(m.speakerCount(), static_cast<std::int64_t>(before.size()) + 1) << step;
                for (const auto& [id, s] : before)
                    EXPECT_EQ(m.getSpeaker(id)->toJson(), s.toJson()) << step;
            }
            break;
        }
        case 3: {
            std::vector<Speaker> incoming;
            for (int i = 0; i < 2; ++i)
                incoming.push_back(Speaker(someId(), std::nullopt, voice()));
            // Both the mode and the preserve flag are drawn at random, so every combination gets
            // exercised.
            m.initializeKnownSpeakers(incoming, modes[rng() % 4], rng() % 2 == 0);
            break;
        }
        case 4:
            m.upsertSpeaker(
                Speaker(someId(), std::nullopt, voice(), 1.0f, std::nullopt, std::nullopt, rng() % 3 == 0));
            break;
        case 5:
            m.mergeSpeaker(someId(), someId(), std::nullopt, rng() % 2 == 0);
            break;
        case 6:
            m.removeSpeaker(someId(), rng() % 2 == 0);
            break;
        case 7:
            // A full reset happens in a quarter of these draws. Otherwise speakers inactive for 0
            // to 39 seconds are removed.
            if (rng() % 4 == 0)
                m.reset(rng() % 2 == 0);
            else
                m.removeSpeakersInactive(static_cast<double>(rng() % 40));
            break;
        }
        // After every operation, each record must sit under its own id.
        for (const auto& [id, s] : m.getAllSpeakers())
            ASSERT_EQ(id, s.id) << "step " << step;
    }
}
