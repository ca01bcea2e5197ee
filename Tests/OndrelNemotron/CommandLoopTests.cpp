// The command loop in-process over a scripted recognizer: invalid lines, dispatch, the session-state
// table, the audio command and its opening cache, finish, cancel, warm, shutdown.
#include "OndrelNemotron/Support/LoopHarness.hpp"
#include "OndrelNemotronCore/LineReader.hpp"
#include "Platform/Foundation/Base64.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <unistd.h>

namespace ondrel_nemotron::test {
namespace {

using foundation::Json;
using Events = std::vector<Json>;

// The expected error event carries the session as given, with "" when the command had none usable.
Json error(const std::string& session, const std::string& message) {
    return {{"type", "error"}, {"session", session}, {"error", message}};
}
Json partial(const std::string& session, const std::string& text) {
    return {{"type", "partial"}, {"session", session}, {"text", text}};
}
// Builds the expected final event with both flags false, five keys in all.
Json finalEvent(const std::string& session, const std::string& text) {
    return {{"type", "final"}, {"session", session}, {"text", text}, {"language_rejected", false},
            {"opening_repair", false}};
}

TEST(CommandLoop, LinesThatAreNotCommandsAreInvalidAndTheNextLineIsServed) {
    // A start command carrying 200,000 nested arrays: refused as a whole, never copied level by level.
    const std::string deep = R"({"type":"start","session":"a","x":)" + std::string(200000, '[') +
                             std::string(200000, ']') + "}";
    // Covers blank lines, non-JSON, JSON that is not an object, objects without a string type,
    // trailing text or commas, comments, invalid UTF-8 and the deeply nested start. Each line is
    // tried in a fresh harness.
    const std::vector<std::string> lines = {
        "", "   ", "not json", "[1,2]", "{}", R"({"session":"a"})", R"({"type":5,"session":"a"})",
        R"({"type":null})", R"({"type":["start"]})", R"("start")", R"({"type":"ping"} x)", "\xff\xfe",
        "{\"type\":\"pi\xffng\"}", R"({"type":"ping",})", R"({"type":"ping"} // note)", deep};
    for (const auto& line : lines) {
        LoopHarness h;
        // An invalid line gets an error with no session key, even when the line named one.
        EXPECT_EQ(h.send(line), (Events{{{"type", "error"}, {"error", "Invalid command"}}})) << line.substr(0, 80);
        // The following ping shows the loop keeps serving after a bad line.
        EXPECT_EQ(h.send(R"({"type":"ping"})"), (Events{{{"type", "pong"}}})) << line.substr(0, 80);
        EXPECT_TRUE(h.recognizer.calls.empty()) << line.substr(0, 80);
    }
}

TEST(CommandLoop, WhiteSpaceAroundTheObjectIsAllowed) {
    LoopHarness h;
    // Spaces, tabs and a carriage return on either side of the object are accepted.
    EXPECT_EQ(h.send(" \t{\"type\":\"ping\"}\r "), (Events{{{"type", "pong"}}}));
}

TEST(CommandLoop, UnknownTypesFailWithTheTypeAsSentAndTheCommandsSession) {
    struct Case {
        std::string line;
        Json event;
    };
    // Type matching is case-sensitive. The session is echoed only when it is a string, so a
    // numeric one gives "", and an empty type leaves a trailing space after "command".
    const std::vector<Case> cases = {
        {R"({"type":"PING","session":"s1"})", error("s1", "Unknown command PING")},
        {R"({"type":"Start"})", error("", "Unknown command Start")},
        {R"({"type":""})", error("", "Unknown command ")},
        {R"({"type":"stop","session":7})", error("", "Unknown command stop")},
    };
    for (const auto& c : cases) {
        LoopHarness h;
        EXPECT_EQ(h.send(c.line), Events{c.event}) << c.line;
    }
}

TEST(CommandLoop, PingAnswersPongAloneAndTouchesNothing) {
    LoopHarness h;
    h.send(commandLine("start", "A"));
    const SessionState before = h.loop.state();
    h.recognizer.calls.clear();
    EXPECT_EQ(h.send(R"({"type":"ping","session":"A"})"), (Events{{{"type", "pong"}}}));
    EXPECT_TRUE(h.recognizer.calls.empty());
    // A ping sent with a session still only answers pong, and the session state stays exactly as
    // it was.
    EXPECT_EQ(h.loop.state(), before);
}

// The session-state table: which commands open, keep, replace and end the one session.
TEST(CommandLoop, SessionStateTable) {
    struct Case {
        std::string name;
        // When set, this runs "start A" plus one chunk at level 0.3 (partial "three") before the
        // action.
        bool sessionActive;      // "start A" and one word of audio before the action
        std::string action;
        Events events;
        // The session expected to be active afterwards, or nullopt for none.
        std::optional<std::string> activeAfter;
        // Whether the whole state, not only the active session, must stay as it was.
        bool stateUnchanged;
    };
    const std::string audioA = audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames);
    // "start again" restarts A from scratch. A non-string or null session in start is refused, and
    // A carries on. "cancel other" replies for B but leaves A running.
    const std::vector<Case> cases = {
        {"start while idle", false, commandLine("start", "S"), {{{"type", "started"}, {"session", "S"}}}, "S", false},
        {"start replaces", true, commandLine("start", "T"), {{{"type", "started"}, {"session", "T"}}}, "T", false},
        {"start again", true, commandLine("start", "A"), {{{"type", "started"}, {"session", "A"}}}, "A", false},
        {"start empty id", false, commandLine("start", ""), {{{"type", "started"}, {"session", ""}}}, "", false},
        {"audio", true, audioLine("A", 0.5f, ScriptedRecognizer::chunkFrames), {partial("A", "three five")}, "A", false},
        {"finish", true, commandLine("finish", "A"), {finalEvent("A", "three")}, std::nullopt, false},
        {"cancel ending", true, R"({"type":"cancel"})", {{{"type", "cancelled"}, {"session", ""}}}, std::nullopt, false},
        {"start without session", true, R"({"type":"start","session":3})", {error("", "Start requires a session")}, "A", true},
        {"start null session", true, R"({"type":"start","session":null})", {error("", "Start requires a session")}, "A", true},
        {"unknown", true, commandLine("stop", "A"), {error("A", "Unknown command stop")}, "A", true},
        {"invalid", true, "{", {{{"type", "error"}, {"error", "Invalid command"}}}, "A", true},
        {"ping", true, R"({"type":"ping"})", {{{"type", "pong"}}}, "A", true},
        {"warm", true, R"({"type":"warm"})", {{{"type", "warmed"}}}, "A", true},
        {"cancel other", true, commandLine("cancel", "B"), {{{"type", "cancelled"}, {"session", "B"}}}, "A", true},
    };
    for (const auto& c : cases) {
        LoopHarness h;
        if (c.sessionActive) {
            h.send(commandLine("start", "A"));
            ASSERT_EQ(h.send(audioA), Events{partial("A", "three")});
        }
        const SessionState before = h.loop.state();
        EXPECT_EQ(h.send(c.action), c.events) << c.name;
        EXPECT_EQ(h.loop.state().activeSession, c.activeAfter) << c.name;
        // Refused and no-op commands leave the whole state as it was. A start leaves a freshly
        // started state, and an ending leaves it idle.
        if (c.stateUnchanged) {
            EXPECT_EQ(h.loop.state(), before) << c.name;
        } else if (c.activeAfter && c.action.find("start") != std::string::npos) {
            EXPECT_EQ(h.loop.state(), SessionState::started(*c.activeAfter)) << c.name;
        } else if (!c.activeAfter) {
            EXPECT_EQ(h.loop.state(), SessionState::idle()) << c.name;
        }
    }
}

TEST(CommandLoop, StartResetsTheRecognizerAndGivesTheMultilingualOneItsLanguage) {
    {
        LoopHarness h;
        h.send(commandLine("start", "A"));
        // The default English harness gets only a reset and a new partial callback, with no
        // language call.
        EXPECT_EQ(h.recognizer.changingCalls(), (std::vector<std::string>{"reset", "setPartialCallback"}));
    }
    {
        LoopHarness h(LanguageRequest::automatic());
        h.send(commandLine("start", "A"));
        // The automatic multilingual harness also clears its language with setLanguage(none).
        EXPECT_EQ(h.recognizer.changingCalls(),
                  (std::vector<std::string>{"reset", "setLanguage(none)", "setPartialCallback"}));
    }
    {
        LoopHarness h(LanguageRequest::specific("hi-IN"));
        h.send(commandLine("start", "A"));
        EXPECT_EQ(h.recognizer.language, "hi-IN");
    }
}

TEST(CommandLoop, AReplacedSessionEndsSilentlyAndItsCommandsFail) {
    LoopHarness h;
    h.send(commandLine("start", "A"));
    h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames));
    h.send(commandLine("start", "B"));
    // After B replaces A, A's audio and finish are refused as inactive.
    EXPECT_EQ(h.send(audioLine("A", 0.3f, 100)), Events{error("A", "Audio session is not active")});
    EXPECT_EQ(h.send(commandLine("finish", "A")), Events{error("A", "Finish session is not active")});
    // B has had no audio, so its final text is empty.
    EXPECT_EQ(h.send(commandLine("finish", "B")), Events{finalEvent("B", "")});
}

TEST(CommandLoop, SessionsCompareByCanonicalEquivalence) {
    LoopHarness h;
    // "café" spelled with a precomposed é and with e plus a combining accent must name the same
    // session. The partial echoes the spelling the audio line used.
    h.send(commandLine("start", "caf\xC3\xA9"));                                // precomposed é
    EXPECT_EQ(h.send(audioLine("cafe\xCC\x81", 0.2f, ScriptedRecognizer::chunkFrames)), // e + U+0301
              Events{partial("cafe\xCC\x81", "two")});
}

TEST(CommandLoop, AudioThatDoesNotBelongToTheActiveSessionFailsWithCode4AndChangesNothing) {
    // Base64 of 4 samples, 16 bytes, used where only the session field is wrong.
    const std::string good = foundation::base64::encode(samplesBytes(0.3f, 4));
    struct Case {
        std::string name;
        bool active;
        std::string line;
        std::string session;
    };
    // Bad payloads get the same "not active" error as wrong sessions. The base64 must be unbroken,
    // padded and in the standard alphabet, so '-' and '_' are refused.
    const std::vector<Case> cases = {
        {"no active session", false, audioLine("A", 0.3f, 4), "A"},
        {"other session", true, audioLine("B", 0.3f, 4), "B"},
        {"no session", true, R"({"type":"audio","audio":")" + good + R"("})", ""},
        {"numeric session", true, R"({"type":"audio","session":1,"audio":")" + good + R"("})", ""},
        {"no audio", true, R"({"type":"audio","session":"A"})", "A"},
        {"audio not text", true, R"({"type":"audio","session":"A","audio":[1]})", "A"},
        {"line break in base64", true, R"({"type":"audio","session":"A","audio":"AAAA\nAAAA"})", "A"},
        {"space in base64", true, R"({"type":"audio","session":"A","audio":"AAAA AAAA"})", "A"},
        {"missing padding", true, R"({"type":"audio","session":"A","audio":"AAAAAA"})", "A"},
        {"outside alphabet", true, R"({"type":"audio","session":"A","audio":"AA-_AAAA"})", "A"},
    };
    for (const auto& c : cases) {
        LoopHarness h;
        if (c.active) h.send(commandLine("start", "A"));
        h.recognizer.calls.clear();
        const SessionState before = h.loop.state();
        EXPECT_EQ(h.send(c.line), Events{error(c.session, "Audio session is not active")}) << c.name;
        // A refused audio line calls nothing on the recognizer and leaves the state exactly as it
        // was.
        EXPECT_TRUE(h.recognizer.calls.empty()) << c.name;
        EXPECT_EQ(h.loop.state(), before) << c.name;
    }
}

TEST(CommandLoop, OpeningCacheKeepsTheFirst192000FramesCutAtTheBoundary) {
    LoopHarness h;
    h.send(commandLine("start", "A"));
    // 19 lines of 10,000 frames plus 1000 gives 191,000 frames, 1000 short of the 12-second cap at
    // 16 kHz.
    for (int i = 0; i < 19; ++i) h.send(audioLine("A", 0.0f, 10000));
    h.send(audioLine("A", 0.0f, 1000));
    ASSERT_EQ(h.loop.state().openingCache.frameCount, 191000);
    EXPECT_FALSE(h.loop.state().openingDecided);

    // Only 1000 of the 2000 frames fit, so the 21st chunk holds 1000 floats, 4000 bytes, and the
    // opening is marked decided.
    h.send(audioLine("A", 0.0f, 2000)); // 8,000 bytes straddle the 12 s mark
    const auto& cache = h.loop.state().openingCache;
    EXPECT_EQ(cache.frameCount, 192000);
    ASSERT_EQ(cache.chunks.size(), 21u);
    EXPECT_EQ(cache.chunks.back().size(), 4000u);
    EXPECT_TRUE(h.loop.state().openingDecided);

    // Once full, the cache takes no more chunks.
    h.send(audioLine("A", 0.0f, 500));
    EXPECT_EQ(h.loop.state().openingCache.chunks.size(), 21u);
    EXPECT_EQ(h.loop.state().openingCache.frameCount, 192000);
    // The recognizer still got every sample.
    EXPECT_EQ(h.recognizer.framesSinceReset, 193500u);
}

TEST(CommandLoop, APayloadOfTornNonFiniteOrAbsurdSamplesIsRefusedBeforeItIsCached) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto bytesOf = [](const std::vector<float>& samples) {
        // Copies the floats' raw bytes in host order, so a payload can carry exact bit patterns
        // such as NaN.
        std::vector<std::uint8_t> bytes(samples.size() * 4);
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        return bytes;
    };
    const struct {
        std::vector<std::uint8_t> payload;
        std::string message;
    } refused[] = {
        {std::vector<std::uint8_t>(10, 0), "Audio payload is not Float32 aligned"},
        {bytesOf({0.1f, nan, 0.1f}), "Audio payload holds a sample that is not a finite number"},
        {bytesOf({inf}), "Audio payload holds a sample that is not a finite number"},
        {bytesOf({0.2f, 0.2f, -inf}), "Audio payload holds a sample that is not a finite number"},
        {bytesOf({0.1f, 1.0e19f}), "Audio payload holds a sample above 1000 in magnitude (broken audio)"},
        {bytesOf({-1000.0001f}), "Audio payload holds a sample above 1000 in magnitude (broken audio)"},
        {bytesOf({1.0e5f, nan}), "Audio payload holds a sample above 1000 in magnitude (broken audio)"},
        {bytesOf({nan, 1.0e5f}), "Audio payload holds a sample that is not a finite number"},
    };
    LoopHarness h;
    h.send(commandLine("start", "A"));
    // One cached chunk of 4 frames gives a baseline that the refused payloads must leave
    // unchanged.
    h.send(audioLine("A", 0.0f, 4));
    h.recognizer.calls.clear();
    for (const auto& c : refused) {
        EXPECT_EQ(h.send(audioLine("A", c.payload)), Events{error("A", c.message)}) << c.message;
        EXPECT_TRUE(h.recognizer.calls.empty());
        EXPECT_EQ(h.loop.state().openingCache.chunks.size(), 1u);
        EXPECT_EQ(h.loop.state().openingCache.frameCount, 4);
    }
    // Samples up to 1000 in magnitude pass unchanged; the session goes on and still finishes.
    const auto extremes = bytesOf({1000.0f, -1000.0f, -std::numeric_limits<float>::denorm_min(), -0.0f});
    EXPECT_EQ(h.send(audioLine("A", extremes)), Events{});
    EXPECT_EQ(h.loop.state().openingCache.chunks.back(), extremes);
    // The 4 + 4 frames already sent plus chunkFrames − 8 make exactly one chunk, so the recognizer
    // produces text.
    EXPECT_EQ(h.send(audioLine("A", 0.4f, ScriptedRecognizer::chunkFrames - 8)), Events{partial("A", "loud")});
    EXPECT_EQ(h.send(commandLine("finish", "A")), Events{finalEvent("A", "loud")});
}

TEST(CommandLoop, AnEmptyPayloadAddsNothingToTheCacheAndReachesTheRecognizerAsAnEmptyBuffer) {
    LoopHarness h;
    h.send(commandLine("start", "A"));
    h.recognizer.calls.clear();
    // An empty base64 string gives no event and no cache entry, but still reaches process with 0
    // frames.
    EXPECT_EQ(h.send(R"({"type":"audio","session":"A","audio":""})"), Events{});
    EXPECT_TRUE(h.loop.state().openingCache.empty());
    EXPECT_EQ(h.recognizer.changingCalls(), std::vector<std::string>{"process(0)"});
}

TEST(CommandLoop, PartialIsSentOnlyWhenTheTranscriptChangesAndIsNotEmpty) {
    LoopHarness h;
    h.send(commandLine("start", "A"));
    // A silent chunk yields empty text, so no partial is sent.
    EXPECT_EQ(h.send(audioLine("A", 0.0f, ScriptedRecognizer::chunkFrames)), Events{}); // silence: empty text
    EXPECT_EQ(h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames)), Events{partial("A", "three")});
    // Neither more silence nor a part-chunk of 100 frames changes the text "three", so nothing is
    // sent.
    EXPECT_EQ(h.send(audioLine("A", 0.0f, ScriptedRecognizer::chunkFrames)), Events{});
    EXPECT_EQ(h.send(audioLine("A", 0.3f, 100)), Events{});
    EXPECT_EQ(h.loop.state().lastPartialText, "three");
}

TEST(CommandLoop, AFailedRecognitionReportsTheErrorKeepsTheBlockAndTheNextAudioIsServed) {
    LoopHarness h;
    h.send(commandLine("start", "A"));
    h.recognizer.nextProcessError = "ASR processing failed: encoder";
    EXPECT_EQ(h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames)),
              Events{error("A", "ASR processing failed: encoder")});
    // One chunk is 8960 frames. It stays cached although processing failed, and the session stays
    // active.
    EXPECT_EQ(h.loop.state().openingCache.frameCount, 8960);
    EXPECT_EQ(h.loop.state().activeSession, "A");
    // The partial is "six" alone, so the failed chunk added no words.
    EXPECT_EQ(h.send(audioLine("A", 0.6f, ScriptedRecognizer::chunkFrames)), Events{partial("A", "six")});
}

TEST(CommandLoop, MultilingualLanguageEventComesBeforeThePartialAndOnlyWhenItChanges) {
    LoopHarness h(LanguageRequest::specific("fr"));
    h.send(commandLine("start", "A"));
    h.recognizer.detected = "fr";
    EXPECT_EQ(h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames)),
              (Events{{{"type", "language"}, {"session", "A"}, {"lang", "fr"}}, partial("A", "three")}));
    // The detected language is still "fr", so no language event is sent.
    EXPECT_EQ(h.send(audioLine("A", 0.4f, ScriptedRecognizer::chunkFrames)), Events{partial("A", "three four")});
    h.recognizer.detected = "de";
    // The language change found at finish is reported before the final.
    EXPECT_EQ(h.send(commandLine("finish", "A")),
              (Events{{{"type", "language"}, {"session", "A"}, {"lang", "de"}}, finalEvent("A", "three four")}));
}

TEST(CommandLoop, EnglishRecognizerNeverGetsLanguageCalls) {
    LoopHarness h;
    h.recognizer.detected = "fr";
    h.send(commandLine("start", "A"));
    h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames));
    h.send(commandLine("finish", "A"));
    h.send(R"({"type":"cancel"})");
    for (const auto& call : h.recognizer.calls) {
        // rfind at position 0 tests whether the call name starts with "setLanguage".
        EXPECT_EQ(call.rfind("setLanguage", 0), std::string::npos);
        EXPECT_NE(call, "detectedLanguage");
    }
}

TEST(CommandLoop, FinishSendsExactlyFiveKeysThenResetsAndMakesTheRecordIdle) {
    LoopHarness h(LanguageRequest::automatic());
    h.send(commandLine("start", "A"));
    h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames));
    // These 1000 frames are less than a chunk. The finish pads them, so their word "seven" appears
    // in the final.
    h.send(audioLine("A", 0.7f, 1000)); // a tail the finish pads to a chunk
    h.recognizer.calls.clear();
    const Events events = h.send(commandLine("finish", "A"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], finalEvent("A", "three seven"));
    EXPECT_EQ(events[0].size(), 5u);
    // The order is finish, then reset, then clearing the language.
    EXPECT_EQ(h.recognizer.changingCalls(), (std::vector<std::string>{"finish", "reset", "setLanguage(none)"}));
    EXPECT_EQ(h.loop.state(), SessionState::idle());
}

TEST(CommandLoop, FinishThatIsNotForTheActiveSessionFailsWithCode5) {
    struct Case {
        std::string name;
        bool active;
        std::string line;
        std::string session;
    };
    // The error echoes the finish's own session, or "" when it has none.
    const std::vector<Case> cases = {
        {"no active session", false, commandLine("finish", "A"), "A"},
        {"other session", true, commandLine("finish", "B"), "B"},
        {"no session", true, R"({"type":"finish"})", ""},
    };
    for (const auto& c : cases) {
        LoopHarness h;
        if (c.active) {
            h.send(commandLine("start", "A"));
            h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames));
        }
        const SessionState before = h.loop.state();
        h.recognizer.calls.clear();
        EXPECT_EQ(h.send(c.line), Events{error(c.session, "Finish session is not active")}) << c.name;
        EXPECT_TRUE(h.recognizer.calls.empty()) << c.name;
        EXPECT_EQ(h.loop.state(), before) << c.name;
        if (c.active) {
            // The refused finish did not disturb A, which still finishes with its text.
            EXPECT_EQ(h.send(commandLine("finish", "A")), Events{finalEvent("A", "three")}) << c.name;
        }
    }
}

TEST(CommandLoop, RepeatedFinishAndAudioAfterFinishFail) {
    LoopHarness h;
    h.send(commandLine("start", "A"));
    h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames));
    EXPECT_EQ(h.send(commandLine("finish", "A")), Events{finalEvent("A", "three")});
    // After a finish, the session is gone: a second finish and more audio are both refused.
    EXPECT_EQ(h.send(commandLine("finish", "A")), Events{error("A", "Finish session is not active")});
    EXPECT_EQ(h.send(audioLine("A", 0.3f, 4)), Events{error("A", "Audio session is not active")});
}

TEST(CommandLoop, AFailedFinishLeavesTheSessionActiveAndTheRecognizerUnreset) {
    LoopHarness h;
    h.send(commandLine("start", "A"));
    h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames));
    h.recognizer.nextFinishError = "ASR processing failed: joint";
    h.recognizer.calls.clear();
    EXPECT_EQ(h.send(commandLine("finish", "A")), Events{error("A", "ASR processing failed: joint")});
    // A failed finish does not reset the recognizer. The session stays active, and a retry still
    // returns its text.
    EXPECT_EQ(h.recognizer.changingCalls(), std::vector<std::string>{"finish"});
    EXPECT_EQ(h.loop.state().activeSession, "A");
    EXPECT_EQ(h.send(commandLine("finish", "A")), Events{finalEvent("A", "three")});
}

TEST(CommandLoop, CancelForms) {
    struct Case {
        std::string name;
        bool active; // session "A" with one word
        std::string line;
        Json event;
        bool ends;
        std::vector<std::string> calls; // recognizer calls, multilingual automatic engine
    };
    // An unnamed cancel, or one with a non-string session, ends whatever is active and resets the
    // recognizer even when idle. A named cancel ends the session only when it names the active
    // one. The reply echoes the name, or "" when there is none.
    const std::vector<Case> cases = {
        {"no session, idle", false, R"({"type":"cancel"})", {{"type", "cancelled"}, {"session", ""}}, true,
         {"reset", "setLanguage(none)"}},
        {"named, idle", false, commandLine("cancel", "A"), {{"type", "cancelled"}, {"session", "A"}}, false, {}},
        {"named other, active", true, commandLine("cancel", "B"), {{"type", "cancelled"}, {"session", "B"}}, false,
         {}},
        {"no session, active", true, R"({"type":"cancel"})", {{"type", "cancelled"}, {"session", ""}}, true,
         {"reset", "setLanguage(none)"}},
        {"numeric session, active", true, R"({"type":"cancel","session":4})",
         {{"type", "cancelled"}, {"session", ""}}, true, {"reset", "setLanguage(none)"}},
        {"named active", true, commandLine("cancel", "A"), {{"type", "cancelled"}, {"session", "A"}}, true,
         {"reset", "setLanguage(none)"}},
    };
    for (const auto& c : cases) {
        LoopHarness h(LanguageRequest::automatic());
        if (c.active) {
            h.send(commandLine("start", "A"));
            h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames));
        }
        const SessionState before = h.loop.state();
        h.recognizer.calls.clear();
        EXPECT_EQ(h.send(c.line), Events{c.event}) << c.name;
        EXPECT_EQ(h.recognizer.changingCalls(), c.calls) << c.name;
        if (c.ends) {
            EXPECT_EQ(h.loop.state(), SessionState::idle()) << c.name;
            if (c.active) {
                EXPECT_EQ(h.send(audioLine("A", 0.3f, 4)), Events{error("A", "Audio session is not active")});
                EXPECT_EQ(h.send(commandLine("finish", "A")), Events{error("A", "Finish session is not active")});
            }
        } else {
            EXPECT_EQ(h.loop.state(), before) << c.name;
            if (c.active) {
                EXPECT_EQ(h.send(commandLine("finish", "A")), Events{finalEvent("A", "three")}) << c.name;
            }
        }
    }
}

TEST(CommandLoop, WarmRunsSilenceThroughTheIdleRecognizerOnly) {
    LoopHarness h;
    EXPECT_EQ(h.send(R"({"type":"warm"})"), (Events{{{"type", "warmed"}}}));
    EXPECT_EQ(h.send(R"({"type":"warm","session":"x"})"), (Events{{{"type", "warmed"}}}));
    // Each warm while idle runs one silent chunk of 8960 frames and then a reset. A session field
    // on warm is ignored.
    EXPECT_EQ(h.recognizer.changingCalls(), (std::vector<std::string>{"process(8960)", "reset", "process(8960)", "reset"}));

    h.send(commandLine("start", "A"));
    h.send(audioLine("A", 0.3f, 5000));
    h.recognizer.calls.clear();
    EXPECT_EQ(h.send(R"({"type":"warm"})"), (Events{{{"type", "warmed"}}}));
    // While a session is active, warm answers but calls nothing on the recognizer.
    EXPECT_TRUE(h.recognizer.calls.empty());
    // The session is undisturbed: its pending samples still complete the chunk.
    EXPECT_EQ(h.send(audioLine("A", 0.3f, 3960)), Events{partial("A", "three")});
}

TEST(CommandLoop, AFailedWarmReportsTheErrorWithTheCommandsSessionAndDoesNotReset) {
    LoopHarness h;
    h.recognizer.nextProcessError = "ASR processing failed: warm";
    // The error carries the warm command's own session, "w".
    EXPECT_EQ(h.send(R"({"type":"warm","session":"w"})"), Events{error("w", "ASR processing failed: warm")});
    // After the failure, no reset follows the process call.
    EXPECT_EQ(h.recognizer.changingCalls(), std::vector<std::string>{"process(8960)"});
    EXPECT_EQ(h.loop.state(), SessionState::idle());
}

TEST(CommandLoop, ShutdownCleansUpAnswersAndStopsEvenMidSession) {
    LoopHarness h;
    h.send(commandLine("start", "A"));
    h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames));
    h.recognizer.calls.clear();
    // Shutdown answers and stops the loop even with a session active. It calls only cleanup, with
    // no finish and no final.
    EXPECT_EQ(h.send(R"({"type":"shutdown","session":"A"})"), (Events{{{"type", "shutdown"}}}));
    EXPECT_EQ(h.lastNext(), CommandLoop::Next::stop);
    EXPECT_EQ(h.recognizer.changingCalls(), std::vector<std::string>{"cleanup"});
}

TEST(CommandLoop, AnOverLongLineIsAnsweredWithAnErrorAndTheNextLineIsServed) {
    LoopHarness h;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = commandLine("start", "A") + "\n" + audioLine("A", 0.3f, 100) + "\n" +
                              R"({"type":"ping"})" + "\n" + commandLine("finish", "A");
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    // The 200-byte limit is below the length of the audio line's base64 (100 samples, about 534
    // characters), so that line is refused. The error text still names 16 MiB.
    LineReader reader(fds[0], 200); // the audio line is longer
    h.loop.run(reader);
    ::close(fds[0]);
    // The refused audio never reached the session, so its final text is empty. The last line has
    // no newline and is still served.
    EXPECT_EQ(h.pendingEvents(), (Events{{{"type", "started"}, {"session", "A"}},
                                         {{"type", "error"}, {"error", "Command line is longer than 16 MiB"}},
                                         {{"type", "pong"}},
                                         finalEvent("A", "")}));
}

TEST(CommandLoop, EndOfInputCleansUpSilently) {
    LoopHarness h;
    h.send(commandLine("start", "A"));
    h.recognizer.calls.clear();
    // At end of input, the loop calls only cleanup and sends no event, even mid-session.
    h.loop.endOfInput();
    EXPECT_EQ(h.recognizer.calls, std::vector<std::string>{"cleanup"});
    EXPECT_TRUE(h.pendingEvents().empty());
}

} // namespace
} // namespace ondrel_nemotron::test
