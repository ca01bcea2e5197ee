// Speaker records: construction, history, main-embedding updates, merging, snapshots and JSON.
#include "Solvane/Diarizer/Clustering/SendableSpeaker.hpp"
#include "Solvane/Diarizer/Clustering/Speaker.hpp"
#include "SpeakerFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <unordered_set>

using foundation::Json;
using foundation::UUID;
using solvane::RawEmbedding;
using solvane::SendableSpeaker;
using solvane::Speaker;
using namespace ondrel::test::speakers;

namespace {

// Compares v, element by element within 1e-5, with direction scaled to unit length. The norm is
// summed in double, so direction need not be normalised.
void expectUnit(const std::vector<float>& v, const std::vector<float>& direction) {
    double norm = 0.0;
    for (const float x : direction)
        norm += static_cast<double>(x) * x;
    ASSERT_EQ(v.size(), direction.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(v[i], direction[i] / std::sqrt(norm), 1e-5) << i;
}

// `n` history entries along axes `first`, `first + 1`, ..., stamped `start`, `start + 1 s`, ...
std::vector<RawEmbedding> history(std::size_t n, std::size_t first, TimePoint start) {
    // The axis index wraps modulo 256, so a high first index still gives valid 256-value vectors.
    std::vector<RawEmbedding> out;
    for (std::size_t i = 0; i < n; ++i)
        out.emplace_back(UUID(), axis((first + i) % 256), start + std::chrono::seconds(i));
    return out;
}

} // namespace

TEST(Speaker, ConstructionAndHistory) {
    ManualClock clock;
    // With no id and no name, the id is an uppercase version-4 UUID string and the name copies it.
    // The {3, 4} embedding is stored as {0.6, 0.8}.
    const Speaker fresh(std::nullopt, std::nullopt, {3.0f, 4.0f});
    EXPECT_TRUE(std::regex_match(
        fresh.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << fresh.id;
    EXPECT_EQ(fresh.name, fresh.id);
    EXPECT_EQ(fresh.updateCount, 1);
    EXPECT_TRUE(fresh.rawEmbeddings.empty());
    EXPECT_EQ(fresh.createdAt, clock.now);
    EXPECT_EQ(fresh.updatedAt, clock.now);
    expectUnit(fresh.currentEmbedding, {3.0f, 4.0f});
    EXPECT_NE(Speaker(std::nullopt, std::nullopt, {1.0f}).id, fresh.id);

    // The history keeps 50 entries: the oldest goes, the new one comes last.
    Speaker s("1", "Ann", axis(0));
    // The history starts full at 50 entries, on axes 0 to 49.
    s.rawEmbeddings = history(50, 0, clock.now);
    const UUID newest;
    clock.advance(60);
    // The 51st entry pushes out the oldest, axis 0, so axis 1 becomes the front and the new entry
    // the back.
    s.addRawEmbedding(RawEmbedding(newest, axis(200), clock.now));
    ASSERT_EQ(s.rawEmbeddings.size(), 50u);
    EXPECT_EQ(s.rawEmbeddings.back().segmentId, newest);
    EXPECT_EQ(s.rawEmbeddings.front().embedding, axis(1));
    EXPECT_EQ(s.updatedAt, clock.now); // the main embedding was recomputed

    // Too little energy to be a voice: nothing is added.
    s.addRawEmbedding(RawEmbedding(UUID(), {}, clock.now));
    // An empty embedding and an all-zero one are both refused, so the back entry is still the
    // newest.
    s.addRawEmbedding(RawEmbedding(UUID(), std::vector<float>(256, 0.0f), clock.now));
    EXPECT_EQ(s.rawEmbeddings.back().segmentId, newest);

    // Removal recomputes; the last entry's removal keeps the main embedding.
    Speaker one("2", std::nullopt, axis(5));
    const UUID only;
    // Adding to an empty history replaces the axis-5 main embedding with the direction of the new
    // entry.
    one.addRawEmbedding(RawEmbedding(only, axis(7), clock.now));
    expectUnit(one.currentEmbedding, axis(7));
    // An id that is not in the history yields nothing and changes nothing.
    EXPECT_FALSE(one.removeRawEmbedding(UUID()).has_value());
    const auto removed = one.removeRawEmbedding(only);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->segmentId, only);
    EXPECT_TRUE(one.rawEmbeddings.empty());
    // After the only entry is removed, the main embedding stays on axis 7 rather than returning to
    // the constructor's axis 5.
    expectUnit(one.currentEmbedding, axis(7));
}

TEST(Speaker, MainEmbeddingUpdates) {
    ManualClock clock;
    Speaker s("1", "Ann", axis(0), 2.0f);
    s.addRawEmbedding(RawEmbedding(UUID(), axis(0), clock.now));
    clock.advance(1);
    const TimePoint before = s.updatedAt;

    // An all-zero embedding changes nothing.
    s.updateMainEmbedding(1.5f, std::vector<float>(256, 0.0f), UUID(), 0.5f);
    EXPECT_EQ(s.duration, 2.0f);
    EXPECT_EQ(s.updateCount, 1);
    EXPECT_EQ(s.updatedAt, before);
    EXPECT_EQ(s.rawEmbeddings.size(), 1u);

    // alpha 1: the normalised mean of the history; alpha 0: the normalised new embedding.
    Speaker keep = s, replace = s;
    // The history becomes axis 0 plus the new axis 1, which is stored normalised from length 3.
    // Their mean, (0.5, 0.5), normalises to about 0.707 on each axis. The duration is 2.0 + 1.5 =
    // 3.5.
    keep.updateMainEmbedding(1.5f, scaled(axis(1), 3.0f), UUID(), 1.0f);
    std::vector<float> mean(256, 0.0f);
    mean[0] = mean[1] = 0.5f;
    expectUnit(keep.currentEmbedding, mean);
    EXPECT_EQ(keep.duration, 3.5f);
    EXPECT_EQ(keep.updateCount, 2);
    EXPECT_EQ(keep.updatedAt, clock.now);
    EXPECT_EQ(keep.rawEmbeddings.back().embedding, axis(1)); // stored normalised
    // With alpha 0 the history mean plays no part, and the main embedding is the new direction
    // alone.
    replace.updateMainEmbedding(1.5f, scaled(axis(1), 3.0f), UUID(), 0.0f);
    expectUnit(replace.currentEmbedding, axis(1));

    // An entry of another length stays in the history but not in the mean.
    Speaker mixed("3", std::nullopt, axis(0));
    mixed.addRawEmbedding(RawEmbedding(UUID(), axis(0), clock.now));
    // The three-value entry stays in the history, but the mean is taken over the two 256-value
    // entries: (0.5, 0, 0.5) before normalising.
    mixed.addRawEmbedding(RawEmbedding(UUID(), {1.0f, 0.0f, 0.0f}, clock.now));
    mixed.addRawEmbedding(RawEmbedding(UUID(), axis(2), clock.now));
    EXPECT_EQ(mixed.rawEmbeddings.size(), 3u);
    std::vector<float> twoAxes(256, 0.0f);
    twoAxes[0] = twoAxes[2] = 1.0f;
    expectUnit(mixed.currentEmbedding, twoAxes);
}

TEST(Speaker, Merging) {
    ManualClock clock;
    const TimePoint t0 = clock.now;
    struct Case {
        std::size_t mine, theirs;
        std::optional<std::string> keepName;
    };
    // 30 + 30 = 60 entries exceeds the 50 kept, so trimming and ordering are tested; 20 + 20 = 40
    // fits.
    for (const Case& c : {Case{30, 30, std::nullopt}, Case{20, 20, "Bea"}}) {
        Speaker a("1", "Ann", axis(0), 2.0f), b("2", "Bob", axis(1), 3.0f);
        a.updateCount = 4;
        b.updateCount = 6;
        a.isPermanent = true;
        // Ann's entries are axes 0 to 29 at t0 to t0 + 29 s; Bob's are axes 100 to 129 at t0 + 10
        // s to t0 + 39 s.
        a.rawEmbeddings = history(c.mine, 0, t0);
        // Bob's history starts 10 s later, so the two overlap in time and some stamps are equal.
        b.rawEmbeddings = history(c.theirs, 100, t0 + std::chrono::seconds(10));
        const TimePoint created = a.createdAt;
        clock.advance(100);
        // mergeWith folds b into a; the second argument, when set, replaces a's name.
        a.mergeWith(b, c.keepName);

        std::vector<RawEmbedding> combined = a.rawEmbeddings;
        if (c.mine + c.theirs <= 50) {
            ASSERT_EQ(a.rawEmbeddings.size(), c.mine + c.theirs);
            // When the total fits, the histories are appended as they stand, with no sorting by
            // time.
            EXPECT_EQ(a.rawEmbeddings[0].embedding, axis(0)); // this record's entries first, in order
            EXPECT_EQ(a.rawEmbeddings[c.mine].embedding, axis(100));
        } else {
            ASSERT_EQ(a.rawEmbeddings.size(), 50u);
            // Newest first; Bob's entry at t0 + 10 s + i and Ann's at t0 + j tie when j = 10 + i, and the tie
            // keeps the combined order (Ann's first).
            for (std::size_t i = 1; i < 50; ++i)
                EXPECT_GE(a.rawEmbeddings[i - 1].timestamp, a.rawEmbeddings[i].timestamp) << i;
            EXPECT_EQ(a.rawEmbeddings[0].embedding, axis(129)); // Bob's newest, t0 + 39 s
            const auto tie =
                std::find_if(a.rawEmbeddings.begin(), a.rawEmbeddings.end(), [&](const RawEmbedding& e) {
                    return e.timestamp == t0 + std::chrono::seconds(29);
                });
            ASSERT_NE(tie, a.rawEmbeddings.end());
            EXPECT_EQ(tie->embedding, axis(29));                    // Ann's (combined order)
            EXPECT_EQ((tie + 1)->embedding, axis(119));             // then Bob's
            EXPECT_EQ(a.rawEmbeddings.back().embedding, axis(100)); // t0 + 10 s, after Ann's axis 10
        }
        EXPECT_EQ(a.name, c.keepName.value_or("Ann"));
        // Durations and update counts add (2 + 3 = 5, 4 + 6 = 10). Id, createdAt and isPermanent
        // come from a, and updatedAt is the merge time.
        EXPECT_EQ(a.duration, 5.0f);
        EXPECT_EQ(a.updateCount, 10);
        EXPECT_EQ(a.id, "1");
        EXPECT_EQ(a.createdAt, created);
        EXPECT_TRUE(a.isPermanent);
        EXPECT_EQ(a.updatedAt, clock.now);
        EXPECT_EQ(b.rawEmbeddings.size(), c.theirs); // the other is left alone
    }
}

TEST(Speaker, IdentityAndSnapshots) {
    const Speaker a("7", "Ann", axis(0)), b("7", "Bob", axis(1)), c("8", "Ann", axis(0));
    // Equality and hashing go by id alone: a and b share "7" but differ in name and embedding.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(std::hash<Speaker>()(a), std::hash<Speaker>()(b));
    EXPECT_EQ(std::unordered_set<Speaker>({a, b, c}).size(), 2u);

    // A decimal id with an optional sign and leading zeros maps to its value, up to the largest
    // int64.
    const std::pair<const char*, std::int64_t> numeric[] = {
        {"7", 7}, {"+7", 7}, {"007", 7}, {"-3", -3}, {"9223372036854775807", 9223372036854775807}};
    for (const auto& [id, value] : numeric)
        EXPECT_EQ(solvane::sendableSpeakerId(id), value) << id;
    // Any other string, including signs alone, spaces, overflow and a non-ASCII character, maps to
    // a non-negative value that is the same on every call.
    for (const char* id : {"", "+", "-", "1a", " 7", "7 ", "Alice", "9223372036854775808", "+-3", "١"}) {
        const std::int64_t v = solvane::sendableSpeakerId(id);
        EXPECT_GE(v, 0) << id;
        EXPECT_EQ(v, solvane::sendableSpeakerId(id)) << id;
    }
    EXPECT_NE(solvane::sendableSpeakerId("Alice"), solvane::sendableSpeakerId("Bob"));
    EXPECT_EQ(solvane::sendableSpeakerId(""), 3750763034362895579); // FNV-1a of nothing: fixed across runs

    const SendableSpeaker snapshot = a.toSendable();
    EXPECT_EQ(snapshot.id, 7);
    EXPECT_EQ(snapshot.name, "Ann");
    // The snapshot takes the parsed numeric id, the name and the current embedding.
    EXPECT_EQ(snapshot.mainEmbedding, a.currentEmbedding);
    EXPECT_EQ(snapshot.label(), "Ann");
    const TimePoint t{};
    const SendableSpeaker unnamed(3, "", 1.0f, {}, t, t), renamed(3, "Cy", 1.0f, {}, t, t);
    // An empty name falls back to "Speaker #" followed by the numeric id.
    EXPECT_EQ(unnamed.label(), "Speaker #3");
    // SendableSpeaker equality takes the name into account while its hash does not, so these two
    // differ but hash alike.
    EXPECT_NE(unnamed, renamed);
    EXPECT_EQ(std::hash<SendableSpeaker>()(unnamed), std::hash<SendableSpeaker>()(renamed));
}

TEST(Speaker, JsonAsStored) {
    ManualClock clock; // 2026-01-01 00:00:00 UTC, 788,918,400 s after 2001-01-01
    Speaker s("12", "Ann", {0.6f, 0.8f}, 4.25f);
    const UUID segment = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    s.rawEmbeddings.emplace_back(segment, std::vector<float>{1.0f, 0.0f},
                                 clock.now + std::chrono::milliseconds(500));
    s.updateCount = 3;
    s.isPermanent = true;
    const auto json = s.toJson();
    // Keys come out in a fixed order. Floats are widened to double, so 0.6f prints with its full
    // binary value. Times are seconds as doubles, and the 500 ms stamp ends in .5.
    EXPECT_EQ(json.dump(),
              R"({"id":"12","name":"Ann","currentEmbedding":[0.6000000238418579,0.800000011920929],)"
              R"("duration":4.25,"createdAt":788918400.0,"updatedAt":788918400.0,"updateCount":3,)"
              R"("rawEmbeddings":[{"segmentId":"0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3",)"
              R"("embedding":[1.0,0.0],"timestamp":788918400.5}],"isPermanent":true})");

    // Read back exactly as stored: an embedding that is not unit length stays so, and 60 entries stay 60.
    Json stored = Json::parse(json.dump());
    // fromJson takes values as given: it neither normalises nor trims the history, and it ignores
    // unknown keys.
    stored["currentEmbedding"] = {3.0, 4.0};
    stored["extra"] = "ignored";
    // 59 copies plus the original make 60 entries, above the 50 that adding keeps.
    for (int i = 0; i < 59; ++i)
        stored["rawEmbeddings"].push_back(stored["rawEmbeddings"][0]);
    const Speaker read = Speaker::fromJson(stored);
    EXPECT_EQ(read.currentEmbedding, (std::vector<float>{3.0f, 4.0f}));
    EXPECT_EQ(read.rawEmbeddings.size(), 60u);
    EXPECT_EQ(read.rawEmbeddings[0].segmentId, segment);
    EXPECT_EQ(read.rawEmbeddings[0].timestamp, clock.now + std::chrono::milliseconds(500));
    EXPECT_EQ(read.createdAt, clock.now);
    EXPECT_EQ(read.updateCount, 3);
    EXPECT_TRUE(read.isPermanent);
    EXPECT_EQ(read.name, "Ann");

    // Every one of the nine top-level keys is required.
    for (const char* key : {"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                            "updateCount", "rawEmbeddings", "isPermanent"}) {
        Json missing = Json::parse(json.dump());
        missing.erase(key);
        EXPECT_THROW(Speaker::fromJson(missing), Json::exception) << key;
    }
    // Types are checked strictly: a bool is not an int, updateCount must be an integer, createdAt
    // must be a number in range, and name cannot be null.
    const std::pair<const char*, Json> wrong[] = {{"isPermanent", 1},
                                                  {"updateCount", 3.5},
                                                  {"createdAt", "2026-01-01"},
                                                  {"createdAt", 1e300},
                                                  {"name", nullptr}};
    for (const auto& [key, value] : wrong) {
        Json bad = Json::parse(json.dump());
        bad[key] = value;
        EXPECT_THROW(Speaker::fromJson(bad), Json::exception) << key;
    }
    // Each history entry needs all three of its keys.
    for (const char* key : {"segmentId", "embedding", "timestamp"}) {
        Json bad = Json::parse(json.dump());
        bad["rawEmbeddings"][0].erase(key);
        EXPECT_THROW(Speaker::fromJson(bad), Json::exception) << key;
    }
    Json badId = Json::parse(json.dump());
    // segmentId must parse as a UUID.
    badId["rawEmbeddings"][0]["segmentId"] = "not-a-uuid";
    EXPECT_THROW(Speaker::fromJson(badId), Json::exception);

    Speaker nan = s;
    nan.duration = std::nanf("");
    // A NaN anywhere makes toJson throw, and so does an infinity inside an embedding.
    EXPECT_THROW((void)nan.toJson(), Json::exception);
    nan = s;
    nan.rawEmbeddings[0].embedding[0] = INFINITY;
    EXPECT_THROW((void)nan.toJson(), Json::exception);
}
