// The opening repair and the finish-time language decision of automatic-language mode, over the
// scripted recognizer: every outcome and failure of the decision during audio commands and at finish,
// with the exact recognizer calls and events.
#include "OndrelNemotron/Support/LoopHarness.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ondrel_nemotron::test {
namespace {

using foundation::Json;
using Events = std::vector<Json>;
using Calls = std::vector<std::string>;
using Words = std::vector<std::string>;

constexpr std::size_t chunk = ScriptedRecognizer::chunkFrames; // 8,960 frames: one word each
const std::string S = "s";

Json error(const std::string& message) { return {{"type", "error"}, {"session", S}, {"error", message}}; }
Json partial(const std::string& text) { return {{"type", "partial"}, {"session", S}, {"text", text}}; }
Json language(const std::string& tag) { return {{"type", "language"}, {"session", S}, {"lang", tag}}; }
Json finalEvent(const std::string& text, bool rejected, bool repair) {
    return {{"type", "final"}, {"session", S}, {"text", text}, {"language_rejected", rejected},
            {"opening_repair", repair}};
}

std::string joined(const Words& words, const std::string& separator = " ") {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

// Readings of the same words: the recognizer's own automatic one, and the English one it gives once the
// audio was read with "en-US" forced.
struct Readings {
    std::function<std::string(const Words&)> automatic;
    std::function<std::string(const Words&)> english;
};

// A Cyrillic reading of every word (an unsupported script).
std::string cyrillic(const Words& words) { return joined(Words(words.size(), "\u0441\u043b\u043e\u0432\u043e")); }
// An English reading the guard keeps: at least three words, one a function word.
std::string goodEnglish(const Words& words) { return words.empty() ? "" : "it was " + joined(words); }
// An English reading the guard rejects: no function word.
std::string poorEnglish(const Words& words) { return joined(words); }
// English spelt in Devanagari (द ऑफ एंड per word: no Hindi word, many English ones).
std::string devanagariEnglish(const Words& words) {
    return joined(Words(words.size(), "\u0926 \u0911\u092b \u090f\u0902\u0921"));
}

struct Fixture {
    explicit Fixture(Readings readings, LanguageRequest request = LanguageRequest::automatic(),
                     std::set<std::string> roots = {"en"})
        : h(request, std::move(roots)) {
        h.recognizer.transcript = [this, readings](const ScriptedRecognizer& r) {
            if (failAfterReads > 0 && --failAfterReads == 0) h.recognizer.nextProcessError = replayError;
            return r.processedInEnglishSinceReset ? readings.english(r.words) : readings.automatic(r.words);
        };
        h.send(commandLine("start", S));
    }
    Fixture(const Fixture&) = delete;
    static constexpr const char* replayError = "ASR processing failed: replay";
    // Sends one audio command of one chunk and returns its events; `calls` holds its recognizer calls.
    Events audio(std::size_t frames = chunk, float level = 0.3f) { return send(audioLine(S, level, frames)); }
    Events finish() { return send(commandLine("finish", S)); }
    // The recognizer's call log is kept whole (the readings depend on it); `calls` gets this command's part.
    Events send(const std::string& line) {
        const auto from = static_cast<std::ptrdiff_t>(h.recognizer.calls.size());
        Events events = h.send(line);
        calls.assign(h.recognizer.calls.begin() + from, h.recognizer.calls.end());
        return events;
    }
    const SessionState& state() const { return h.loop.state(); }

    LoopHarness h;
    Calls calls;
    // When set to n, the process call that follows the n-th transcript read from now on fails.
    int failAfterReads = 0;
};

Calls concat(std::initializer_list<Calls> parts) {
    Calls out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
Calls replayOf(std::size_t blocks, std::size_t frames = chunk) {
    Calls out(blocks, "process(" + std::to_string(frames) + ")");
    out.push_back("getPartialTranscript");
    return out;
}
const Calls live = {"process(8960)", "getPartialTranscript"};
const Calls toEnglish = {"reset", "setLanguage(en-US)"};
const Calls toAutomatic = {"reset", "setLanguage(none)"};
const Calls detect = {"detectedLanguage"};

// ---- Opening decision during audio commands ----

TEST(OpeningRepair, OtherLanguageModesReportEveryTranscriptAndNeverReplay) {
    for (const auto& request : {LanguageRequest::english(), LanguageRequest::specific("hi-IN")}) {
        Fixture f({cyrillic, goodEnglish}, request);
        for (int i = 1; i <= 22; ++i) { // past 192,000 frames
            const Events events = f.audio();
            ASSERT_EQ(events.size(), 1u) << i;
            EXPECT_EQ(events[0], partial(cyrillic(Words(i, "three"))));
            EXPECT_EQ(f.calls, request.usesMultilingualModel() ? concat({live, detect}) : live);
            EXPECT_EQ(f.state().openingDecided, i * chunk >= 192000) << i;
        }
        EXPECT_FALSE(f.state().unsupportedScriptPending);
    }
}

TEST(OpeningRepair, TooEarlyUnsupportedScriptIsHeldBackWithoutReplayButTheLanguageIsAnnounced) {
    Fixture f({cyrillic, goodEnglish});
    f.h.recognizer.detected = "ru";
    EXPECT_EQ(f.audio(), Events{language("ru")});
    EXPECT_EQ(f.calls, concat({live, detect}));
    EXPECT_EQ(f.audio(), Events{});
    EXPECT_EQ(f.audio(), Events{}); // 26,880 frames: still under 2 s
    EXPECT_EQ(f.calls, concat({live, detect}));
    EXPECT_TRUE(f.state().unsupportedScriptPending);
    EXPECT_FALSE(f.state().openingDecided);
    EXPECT_TRUE(f.state().lastPartialText.empty());
}

TEST(OpeningRepair, KeptRepairReportsTheEnglishReadingAndAnnouncesTheLanguageAgain) {
    Fixture f({cyrillic, goodEnglish});
    f.h.recognizer.detected = "en-US";
    EXPECT_EQ(f.audio(), Events{language("en-US")});
    f.audio();
    f.audio();
    // 35,840 frames: at least 2 s, so the English reading of the four cached blocks is tried and kept.
    EXPECT_EQ(f.audio(), (Events{language("en-US"), partial("it was three three three three")}));
    EXPECT_EQ(f.calls, concat({live, toEnglish, replayOf(4), {"setLanguage(none)"}, detect}));
    const SessionState& s = f.state();
    EXPECT_TRUE(s.openingDecided && s.englishRepairKept && s.openingRepairApplied);
    EXPECT_FALSE(s.unsupportedScriptPending);
    EXPECT_EQ(s.nextUnsupportedDecisionFrames, 32000);
    EXPECT_EQ(s.lastLanguageSent, "en-US");

    // Settled: later audio is reported as read, with no further repair, and finish is plain.
    EXPECT_EQ(f.audio(), Events{partial("it was three three three three three")});
    EXPECT_EQ(f.calls, concat({live, detect}));
    EXPECT_EQ(f.finish(), Events{finalEvent("it was three three three three three", false, true)});
    EXPECT_EQ(f.calls, concat({{"finish"}, detect, toAutomatic}));
    EXPECT_EQ(f.state(), SessionState::idle());
}

TEST(OpeningRepair, RepairIsTriedAtExactlyTwoSecondsAndOnceKeptLaterUnsupportedLettersPassUnchanged) {
    bool strayLetter = false;
    Fixture f({cyrillic, [&strayLetter](const Words& w) { return goodEnglish(w) + (strayLetter ? " \u043f" : ""); }});
    f.h.recognizer.detected = "ru";
    EXPECT_EQ(f.audio(24000), Events{language("ru")}); // 1.5 s: held back
    f.h.recognizer.detected = "en";
    EXPECT_EQ(f.audio(8000), (Events{language("en"), partial("it was three three three")})); // 32,000 frames
    EXPECT_EQ(f.calls, concat({{"process(8000)", "getPartialTranscript"}, toEnglish, {"process(24000)"},
                               replayOf(1, 8000), {"setLanguage(none)"}, detect}));
    strayLetter = true;
    EXPECT_EQ(f.audio(320), Events{partial("it was three three three \u043f")});
    EXPECT_EQ(f.calls, concat({{"process(320)", "getPartialTranscript"}, detect}));
    EXPECT_FALSE(f.state().unsupportedScriptPending);
}

TEST(OpeningRepair, RejectedUnsupportedScriptRepairRestoresTheReadingAndRetriesTwoSecondsLater) {
    Fixture f({cyrillic, poorEnglish});
    for (int i = 0; i < 3; ++i) f.audio();
    EXPECT_EQ(f.audio(), Events{}); // 35,840 frames: tried, rejected, still held back
    EXPECT_EQ(f.calls, concat({live, toEnglish, replayOf(4), toAutomatic, replayOf(4), detect}));
    EXPECT_EQ(f.state().nextUnsupportedDecisionFrames, 35840 + 32000);
    EXPECT_TRUE(f.state().unsupportedScriptPending);
    EXPECT_FALSE(f.state().openingDecided);
    // The restoring replay left the automatic reading of the whole opening in the recognizer.
    EXPECT_EQ(f.h.recognizer.words.size(), 4u);

    for (int i = 5; i <= 7; ++i) { // up to 62,720 frames: too early for the next attempt
        EXPECT_EQ(f.audio(), Events{}) << i;
        EXPECT_EQ(f.calls, concat({live, detect})) << i;
    }
    EXPECT_EQ(f.audio(), Events{}); // 71,680 frames: 67,840 reached, tried again
    EXPECT_EQ(f.calls, concat({live, toEnglish, replayOf(8), toAutomatic, replayOf(8), detect}));
    EXPECT_EQ(f.state().nextUnsupportedDecisionFrames, 71680 + 32000);
}

TEST(OpeningRepair, TranscriptWithoutReasonIsReportedWhileAnUnsupportedDecisionIsPending) {
    // The recognizer writes Cyrillic for its first word only; afterwards its reading is clean.
    Fixture f({[](const Words& w) { return w.size() == 1 ? cyrillic(w) : poorEnglish(w); }, poorEnglish});
    EXPECT_EQ(f.audio(), Events{});
    EXPECT_TRUE(f.state().unsupportedScriptPending);
    EXPECT_EQ(f.audio(), Events{partial("three three")});
    EXPECT_TRUE(f.state().unsupportedScriptPending); // left for the finish-time decision
}

TEST(OpeningRepair, RejectedDevanagariRepairSettlesOnTheRereadMultilingualText) {
    Fixture f({devanagariEnglish, poorEnglish});
    // One word gives three Devanagari pieces: not yet four. Two words give six, all English: tried at once.
    EXPECT_EQ(f.audio(), Events{partial(devanagariEnglish({"three"}))});
    EXPECT_EQ(f.audio(), Events{partial(devanagariEnglish({"three", "three"}))});
    EXPECT_EQ(f.calls, concat({live, toEnglish, replayOf(2), toAutomatic, replayOf(2), detect}));
    EXPECT_TRUE(f.state().openingDecided);
    EXPECT_FALSE(f.state().englishRepairKept || f.state().openingRepairApplied || f.state().unsupportedScriptPending);
    EXPECT_EQ(f.audio(), Events{partial(devanagariEnglish({"three", "three", "three"}))});
    EXPECT_EQ(f.calls, concat({live, detect})); // never tried again
}

TEST(OpeningRepair, KeptDevanagariRepairNeedsNoMinimumOfAudio) {
    Fixture f({devanagariEnglish, goodEnglish});
    EXPECT_EQ(f.audio(chunk), Events{partial(devanagariEnglish({"three"}))});
    EXPECT_EQ(f.audio(chunk), Events{partial("it was three three")});
    EXPECT_EQ(f.calls, concat({live, toEnglish, replayOf(2), {"setLanguage(none)"}, detect}));
    EXPECT_TRUE(f.state().englishRepairKept && f.state().openingRepairApplied);
}

TEST(OpeningRepair, OnceTheOpeningIsFullTheDecisionIsSettledAndLaterTranscriptsPassUnchanged) {
    // Clean for the whole opening, then an unsupported letter.
    Fixture f({[](const Words& w) { return w.size() <= 22 ? poorEnglish(w) : cyrillic(w); }, goodEnglish});
    for (int i = 1; i <= 21; ++i) f.audio(); // 188,160 frames
    EXPECT_FALSE(f.state().openingDecided);
    f.audio(); // 192,000 kept: full
    EXPECT_TRUE(f.state().openingDecided);
    EXPECT_TRUE(f.state().openingCache.truncated);
    EXPECT_EQ(f.audio(), Events{partial(cyrillic(Words(23, "three")))});
    EXPECT_EQ(f.calls, concat({live, detect}));
    EXPECT_FALSE(f.state().unsupportedScriptPending);
}

// The command that crosses the 12 s opening holds samples the cache cannot take: every replay of the
// opening on that command runs them after the cache, kept or not, so no audio is lost.
TEST(OpeningRepair, AReplayOnTheCommandThatFillsTheOpeningAlsoRunsTheRestOfThatCommand) {
    for (const bool kept : {true, false}) {
        Fixture f({cyrillic, kept ? goodEnglish : poorEnglish});
        EXPECT_EQ(f.audio(20000), Events{});   // 1.25 s: too early
        const Events events = f.audio(180000); // 172,000 frames fit; 8,000 do not
        const Calls replay = {"process(20000)", "process(172000)", "process(8000)", "getPartialTranscript"};
        EXPECT_TRUE(f.state().openingCache.truncated);
        EXPECT_EQ(f.state().openingCache.frameCount, 192000);
        // 200,000 frames read: 22 whole words, 2,880 frames waiting for the next chunk.
        if (kept) {
            EXPECT_EQ(events, Events{partial(goodEnglish(Words(22, "three")))});
            EXPECT_EQ(f.calls, concat({{"process(180000)", "getPartialTranscript"},
                                       toEnglish,
                                       replay,
                                       {"setLanguage(none)"},
                                       detect}));
        } else {
            EXPECT_EQ(events, Events{});
            EXPECT_EQ(f.calls, concat({{"process(180000)", "getPartialTranscript"},
                                       toEnglish,
                                       replay,
                                       toAutomatic,
                                       replay,
                                       detect}));
        }
        EXPECT_EQ(f.h.recognizer.framesSinceReset, 200000u);
        // finish() pads the rest: 23 words, the whole session.
        EXPECT_EQ(f.finish(),
                  Events{finalEvent(kept ? goodEnglish(Words(23, "three")) : cyrillic(Words(23, "three")),
                                    false, kept)});
    }
}

TEST(OpeningRepair, FailingReplaysDuringAudioLeaveTheStateTheirTableGives) {
    struct Case {
        std::string name;
        Readings readings;
        int audioBefore;
        int failAfterReads; // 1: the English replay fails, 2: the restoring replay fails
        bool pending;
        bool decided;
        std::int64_t next;
        std::string languageAfter;
    };
    const std::vector<Case> cases = {
        {"English replay, unsupported script", {cyrillic, poorEnglish}, 3, 1, true, false, 32000, "en-US"},
        {"restoring replay, unsupported script", {cyrillic, poorEnglish}, 3, 2, true, false, 35840 + 32000, "none"},
        {"English replay, Devanagari", {devanagariEnglish, poorEnglish}, 1, 1, false, false, 32000, "en-US"},
        {"restoring replay, Devanagari", {devanagariEnglish, poorEnglish}, 1, 2, false, true, 32000, "none"},
    };
    for (const auto& c : cases) {
        Fixture f(c.readings);
        f.h.recognizer.detected = "xx";
        for (int i = 0; i < c.audioBefore; ++i) f.audio();
        f.h.recognizer.detected = "yy";
        const SessionState earlier = f.state();
        f.failAfterReads = c.failAfterReads;
        EXPECT_EQ(f.audio(), Events{error(Fixture::replayError)}) << c.name;
        const Calls english = concat({toEnglish, {"process(8960)"}});
        EXPECT_EQ(f.calls, c.failAfterReads == 1
                               ? concat({live, english})
                               : concat({live, toEnglish, replayOf(c.audioBefore + 1), toAutomatic, {"process(8960)"}}))
            << c.name;
        const SessionState& s = f.state();
        EXPECT_EQ(s.unsupportedScriptPending, c.pending) << c.name;
        EXPECT_EQ(s.openingDecided, c.decided) << c.name;
        EXPECT_EQ(s.nextUnsupportedDecisionFrames, c.next) << c.name;
        EXPECT_FALSE(s.englishRepairKept || s.openingRepairApplied) << c.name;
        EXPECT_EQ(s.lastPartialText, earlier.lastPartialText) << c.name;
        EXPECT_EQ(s.lastLanguageSent, "xx") << c.name; // no language event either
        EXPECT_EQ(f.h.recognizer.language.value_or("none"), c.languageAfter) << c.name;
        EXPECT_EQ(s.activeSession, S) << c.name;
    }
}

// ---- Finish-time decision and the final event ----

TEST(FinishDecision, PlainFinishCarriesTheTextAndTheRepairFlag) {
    Fixture f({poorEnglish, poorEnglish});
    f.h.recognizer.detected = "en";
    f.audio();
    f.audio(1000); // a tail that finish() pads to a chunk
    EXPECT_EQ(f.finish(), Events{finalEvent("three three", false, false)});
    EXPECT_EQ(f.calls, concat({{"finish"}, detect, toAutomatic}));
    EXPECT_EQ(f.state(), SessionState::idle());
}

TEST(FinishDecision, AutomaticModeRejectsALanguageWhoseRootIsNotAllowed) {
    struct Case {
        std::string name;
        LanguageRequest request;
        std::set<std::string> roots;
        std::optional<std::string> announced; // during audio
        std::optional<std::string> atFinish;
        Events events;
    };
    const std::vector<Case> cases = {
        {"announced earlier, not allowed", LanguageRequest::automatic(), {"en"}, "fr", "fr",
         {finalEvent("", true, false)}},
        {"new at finish, not allowed", LanguageRequest::automatic(), {"en"}, "en-US", "hi-IN",
         {language("hi-IN"), finalEvent("", true, false)}},
        {"new at finish, allowed", LanguageRequest::automatic(), {"en", "hi"}, "en-US", "hi-IN",
         {language("hi-IN"), finalEvent("three", false, false)}},
        {"region tag of an allowed root", LanguageRequest::automatic(), {"en"}, "en-US", "en-US",
         {finalEvent("three", false, false)}},
        {"English itself not allowed", LanguageRequest::automatic(), {"hi"}, "en", "en",
         {finalEvent("", true, false)}},
        {"none detected", LanguageRequest::automatic(), {"en"}, std::nullopt, std::nullopt,
         {finalEvent("three", false, false)}},
        {"fixed tag not allowed is not judged", LanguageRequest::specific("fr"), {"en"}, "fr", "fr",
         {finalEvent("three", false, false)}},
    };
    for (const auto& c : cases) {
        Fixture f({poorEnglish, poorEnglish}, c.request, c.roots);
        f.h.recognizer.detected = c.announced;
        f.audio();
        f.h.recognizer.detected = c.atFinish;
        EXPECT_EQ(f.finish(), c.events) << c.name;
        EXPECT_EQ(f.calls, concat({{"finish"}, detect, {"reset", "setLanguage(" + c.request.recognizerLanguage().value_or("none") + ")"}}))
            << c.name;
    }
}

TEST(FinishDecision, EnglishRecognizerNeverRejectsNorRepairs) {
    Fixture f({cyrillic, goodEnglish}, LanguageRequest::english());
    f.h.recognizer.detected = "ru";
    for (int i = 0; i < 5; ++i) f.audio();
    EXPECT_EQ(f.finish(), Events{finalEvent(cyrillic(Words(5, "three")), false, false)});
    EXPECT_EQ(f.calls, (Calls{"finish", "reset"}));
}

// A session whose opening stays Cyrillic and too short for the repair during audio (1.68 s).
Fixture& pendingAtFinish(Fixture& f) {
    f.h.recognizer.detected = "ru";
    for (int i = 0; i < 3; ++i) f.audio();
    EXPECT_TRUE(f.state().unsupportedScriptPending);
    return f;
}

TEST(FinishDecision, PendingDecisionWithEnglishReadingKept) {
    Fixture f({cyrillic, goodEnglish});
    pendingAtFinish(f);
    f.h.recognizer.detected = "en-US";
    EXPECT_EQ(f.finish(), (Events{language("en-US"), finalEvent("it was three three three", false, true)}));
    EXPECT_EQ(f.calls, concat({{"getPartialTranscript"}, toEnglish, replayOf(3), {"setLanguage(none)", "finish"},
                               detect, toAutomatic}));
    EXPECT_EQ(f.state(), SessionState::idle());
}

TEST(FinishDecision, PendingDecisionWithEnglishReadingKeptAndTheSameTagAnnouncedAgain) {
    // lastLanguageSent is emptied by the kept repair: even the tag announced before is sent again, and a
    // tag outside the allowed roots still empties the text.
    Fixture f({cyrillic, goodEnglish});
    pendingAtFinish(f);
    EXPECT_EQ(f.finish(), (Events{language("ru"), finalEvent("", true, true)}));
}

TEST(FinishDecision, PendingDecisionWithEnglishReadingRejectedNeverCallsFinish) {
    Fixture f({cyrillic, poorEnglish});
    pendingAtFinish(f);
    EXPECT_EQ(f.finish(), Events{finalEvent("", true, false)});
    EXPECT_EQ(f.calls, concat({{"getPartialTranscript"}, toEnglish, replayOf(3), toAutomatic, detect, toAutomatic}));
    EXPECT_EQ(f.state(), SessionState::idle());
}

TEST(FinishDecision, FailingFinishTimeReplayKeepsTheDecisionPendingAndASecondFinishRetries) {
    Fixture f({cyrillic, goodEnglish});
    pendingAtFinish(f);
    f.failAfterReads = 1; // the primary read; then the first English block fails
    EXPECT_EQ(f.finish(), Events{error(Fixture::replayError)});
    EXPECT_EQ(f.calls, concat({{"getPartialTranscript"}, toEnglish, {"process(8960)"}}));
    const SessionState& s = f.state();
    EXPECT_EQ(s.activeSession, S);
    EXPECT_TRUE(s.unsupportedScriptPending);
    EXPECT_FALSE(s.englishRepairKept || s.openingRepairApplied || s.openingDecided);
    EXPECT_EQ(f.h.recognizer.language, "en-US");

    f.h.recognizer.detected = "en-US";
    EXPECT_EQ(f.finish(), (Events{language("en-US"), finalEvent("it was three three three", false, true)}));
    EXPECT_EQ(f.calls, concat({{"getPartialTranscript"}, toEnglish, replayOf(3), {"setLanguage(none)", "finish"},
                               detect, toAutomatic}));
}

TEST(FinishDecision, AReplayThatSucceedsAfterAFailedOneRestoresThePlainFinishOfACleanTranscript) {
    // Cyrillic for the first eight words, clean afterwards; the English reading is always rejected.
    Fixture f({[](const Words& w) { return w.size() <= 8 ? cyrillic(w) : poorEnglish(w); }, poorEnglish});
    for (int i = 0; i < 3; ++i) f.audio();
    f.failAfterReads = 2; // the restoring replay fails
    EXPECT_EQ(f.audio(), Events{error(Fixture::replayError)});
    for (int i = 0; i < 3; ++i) f.audio();
    EXPECT_EQ(f.audio(), Events{}); // 71,680 frames: tried again, rejected, restored
    EXPECT_EQ(f.calls, concat({live, toEnglish, replayOf(8), toAutomatic, replayOf(8), detect}));
    EXPECT_EQ(f.audio(), Events{partial(poorEnglish(Words(9, "three")))});
    ASSERT_TRUE(f.state().unsupportedScriptPending);
    EXPECT_EQ(f.finish(), Events{finalEvent(poorEnglish(Words(9, "three")), false, false)});
    EXPECT_EQ(f.calls, concat({{"getPartialTranscript", "finish"}, detect, toAutomatic}));
}

TEST(FinishDecision, FailingFinishAfterAKeptRepairMakesTheSecondFinishPlain) {
    Fixture f({cyrillic, goodEnglish});
    pendingAtFinish(f);
    f.h.recognizer.nextFinishError = "ASR processing failed: joint";
    EXPECT_EQ(f.finish(), Events{error("ASR processing failed: joint")});
    const SessionState& s = f.state();
    EXPECT_EQ(s.activeSession, S);
    EXPECT_TRUE(s.openingDecided && s.englishRepairKept && s.openingRepairApplied);
    EXPECT_FALSE(s.unsupportedScriptPending);
    EXPECT_EQ(s.lastLanguageSent, "");
    f.h.recognizer.detected = "en";
    EXPECT_EQ(f.finish(), (Events{language("en"), finalEvent("it was three three three", false, true)}));
    EXPECT_EQ(f.calls, concat({{"finish"}, detect, toAutomatic}));
}

// A finish-time repair replays only the cached opening (12 s): kept, its finish() would drop every word
// spoken after it. With audio beyond the cache the finish stays plain; an opening that exactly fills the
// cache is still repaired.
TEST(FinishDecision, FinishTimeRepairOnlyWhenTheSessionFitsTheCachedOpening) {
    for (const bool beyond : {false, true}) {
        bool englishKept = false; // rejected during audio, kept at finish
        Fixture f({cyrillic, [&englishKept](const Words& w) { return englishKept ? goodEnglish(w) : poorEnglish(w); }});
        f.h.recognizer.detected = "en";
        f.audio(20000); // 1.25 s: too early, pending
        ASSERT_TRUE(f.state().unsupportedScriptPending);
        f.audio(172000); // 192,000 cached: tried and rejected, the decision settles with the script pending
        ASSERT_TRUE(f.state().openingDecided);
        ASSERT_TRUE(f.state().unsupportedScriptPending);
        ASSERT_FALSE(f.state().openingCache.truncated);
        if (beyond) {
            f.audio(40000); // 2.5 s beyond the cache
            ASSERT_TRUE(f.state().openingCache.truncated);
        }
        englishKept = true;
        if (beyond) {
            // All 232,000 frames are in the final text: 26 words (the last chunk padded).
            EXPECT_EQ(f.finish(), Events{finalEvent(cyrillic(Words(26, "three")), false, false)});
            EXPECT_EQ(f.calls, concat({{"getPartialTranscript", "finish"}, detect, toAutomatic}));
        } else {
            // The replay holds the whole session: 22 words (the last chunk padded).
            EXPECT_EQ(f.finish(), (Events{language("en"), finalEvent(goodEnglish(Words(22, "three")), false, true)}));
            EXPECT_EQ(f.calls, concat({{"getPartialTranscript"}, toEnglish, {"process(20000)"}, replayOf(1, 172000),
                                       {"setLanguage(none)", "finish"}, detect, toAutomatic}));
        }
    }
}

// An early unsupported letter that the recognizer then dropped: the clean live transcript is not put at
// risk by an English re-reading that the guard would not take (here too short to keep).
TEST(FinishDecision, NoFinishTimeRepairWhenTheLiveTranscriptIsClean) {
    Fixture f({[](const Words& w) { return w.size() == 1 ? cyrillic(w) : poorEnglish(w); }, poorEnglish});
    f.h.recognizer.detected = "en";
    EXPECT_EQ(f.audio(), (Events{language("en")}));
    EXPECT_EQ(f.audio(), Events{partial("three three")});
    ASSERT_TRUE(f.state().unsupportedScriptPending);
    EXPECT_EQ(f.finish(), Events{finalEvent("three three", false, false)});
    EXPECT_EQ(f.calls, concat({{"getPartialTranscript", "finish"}, detect, toAutomatic}));
}

} // namespace
} // namespace ondrel_nemotron::test
