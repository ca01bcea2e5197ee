// The opening repair of automatic-language mode over a scripted recognizer: the audio-time decision
// (too early, kept, rejected, Devanagari, settled), a failing replay, the finish-time decision, and the
// two mended cases (audio beyond the cached opening; a later clean transcript).
#include "OndrelNemotron/Support/LoopHarness.hpp"

#include <gtest/gtest.h>

namespace ondrel_nemotron::test {
namespace {

using foundation::Json;
using Events = std::vector<Json>;
using Calls = std::vector<std::string>;

const std::string cyrillic = "\u043F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440";
const std::string devanagari = "\u0926 \u0911\u092B \u0930\u093E\u092E \u0918\u0930"; // E = 2, H = 0

Json partial(const std::string& text) { return {{"type", "partial"}, {"session", "A"}, {"text", text}}; }
Json language(const std::string& tag) { return {{"type", "language"}, {"session", "A"}, {"lang", tag}}; }
Json finalEvent(const std::string& text, bool rejected, bool repaired) {
    return {{"type", "final"}, {"session", "A"}, {"text", text}, {"language_rejected", rejected},
            {"opening_repair", repaired}};
}

// Automatic mode; the multilingual reading is `multilingual`, the English re-reading `english`.
struct Repair : LoopHarness {
    std::string multilingual = cyrillic;
    std::string english = "the cat sat here";
    Repair() : LoopHarness(LanguageRequest::automatic()) {
        recognizer.transcript = [this](const ScriptedRecognizer& r) -> std::string {
            if (r.framesSinceReset == 0) return "";
            return r.processedInEnglishSinceReset ? english : multilingual;
        };
        send(commandLine("start", "A"));
        recognizer.calls.clear();
    }
    Events audio(std::size_t frames) { return send(audioLine("A", 0.0f, frames)); }
    Calls calls() {
        Calls out = recognizer.changingCalls();
        recognizer.calls.clear();
        return out;
    }
};

TEST(OpeningRepair, AnUnsupportedScriptWaitsTwoSecondsThenTheEnglishReadingIsKept) {
    Repair h;
    h.recognizer.detected = "ru";
    EXPECT_EQ(h.audio(24000), Events{language("ru")}); // 1.5 s: held back, language still reported
    EXPECT_TRUE(h.loop.state().unsupportedScriptPending);
    EXPECT_EQ(h.calls(), Calls{"process(24000)"});

    h.recognizer.detected = "en";
    EXPECT_EQ(h.audio(8000), (Events{language("en"), partial("the cat sat here")}));
    EXPECT_EQ(h.calls(), (Calls{"process(8000)", "reset", "setLanguage(en-US)", "process(24000)", "process(8000)",
                                "setLanguage(none)"}));
    const SessionState& state = h.loop.state();
    EXPECT_TRUE(state.openingDecided && state.englishRepairKept && state.openingRepairApplied);
    EXPECT_FALSE(state.unsupportedScriptPending);

    // Settled: no further repair, even for an unsupported letter.
    h.english = "the cat sat here \u043F";
    EXPECT_EQ(h.audio(320), Events{partial("the cat sat here \u043F")});
    EXPECT_EQ(h.calls(), Calls{"process(320)"});
    h.english = "the cat sat here";
    EXPECT_EQ(h.send(commandLine("finish", "A")), Events{finalEvent("the cat sat here", false, true)});
}

TEST(OpeningRepair, AKeptRepairAnnouncesTheLanguageAgainEvenWhenUnchanged) {
    Repair h;
    h.recognizer.detected = "en";
    h.audio(1000);
    EXPECT_EQ(h.loop.state().lastLanguageSent, "en");
    EXPECT_EQ(h.audio(31000), (Events{language("en"), partial("the cat sat here")}));
}

TEST(OpeningRepair, ARejectedRepairRetriesThirtyTwoThousandFramesLater) {
    Repair h;
    h.english = "dogs run"; // two words: never kept
    EXPECT_EQ(h.audio(40000), Events{});
    EXPECT_EQ(h.calls(), (Calls{"process(40000)", "reset", "setLanguage(en-US)", "process(40000)", "reset",
                                "setLanguage(none)", "process(40000)"}));
    EXPECT_EQ(h.loop.state().nextUnsupportedDecisionFrames, 72000);
    EXPECT_TRUE(h.loop.state().unsupportedScriptPending);
    EXPECT_FALSE(h.loop.state().openingDecided);

    EXPECT_EQ(h.audio(16000), Events{}); // 56,000: too early, held back, no replay
    EXPECT_EQ(h.calls(), Calls{"process(16000)"});

    h.multilingual = "hello there"; // no reason: reported
    EXPECT_EQ(h.audio(8000), Events{partial("hello there")});
    EXPECT_TRUE(h.loop.state().unsupportedScriptPending);

    h.multilingual = cyrillic; // 72,000: tried again
    h.calls();
    EXPECT_EQ(h.audio(8000), Events{});
    EXPECT_EQ(h.calls(), (Calls{"process(8000)", "reset", "setLanguage(en-US)", "process(40000)", "process(16000)",
                                "process(8000)", "process(8000)", "reset", "setLanguage(none)", "process(40000)",
                                "process(16000)", "process(8000)", "process(8000)"}));
    EXPECT_EQ(h.loop.state().nextUnsupportedDecisionFrames, 104000);
}

TEST(OpeningRepair, ARejectedDevanagariRepairReportsTheReReadingAndIsSettled) {
    Repair h;
    h.multilingual = devanagari;
    h.english = "dogs run";
    EXPECT_EQ(h.audio(1000), Events{partial(devanagari)}); // tried at once: no minimum for this reason
    EXPECT_EQ(h.calls(), (Calls{"process(1000)", "reset", "setLanguage(en-US)", "process(1000)", "reset",
                                "setLanguage(none)", "process(1000)"}));
    EXPECT_TRUE(h.loop.state().openingDecided);
    EXPECT_FALSE(h.loop.state().openingRepairApplied);
    h.audio(1000);
    EXPECT_EQ(h.calls(), Calls{"process(1000)"});
}

TEST(OpeningRepair, OtherLanguageModesNeverReplay) {
    for (const auto& request : {LanguageRequest::english(), LanguageRequest::specific("ru")}) {
        LoopHarness h(request);
        h.recognizer.transcript = [](const ScriptedRecognizer&) { return cyrillic; };
        h.send(commandLine("start", "A"));
        h.recognizer.calls.clear();
        EXPECT_EQ(h.send(audioLine("A", 0.0f, 40000)), Events{partial(cyrillic)});
        for (const auto& call : h.recognizer.changingCalls()) EXPECT_NE(call, "reset");
    }
}

TEST(OpeningRepair, AFailingEnglishReplayFailsTheCommandAndLeavesTheDecisionPending) {
    Repair h;
    h.recognizer.processErrorWhenEnglish = "ASR processing failed: replay";
    EXPECT_EQ(h.audio(32000), (Events{{{"type", "error"}, {"session", "A"}, {"error", "ASR processing failed: replay"}}}));
    EXPECT_TRUE(h.loop.state().unsupportedScriptPending);
    EXPECT_FALSE(h.loop.state().openingDecided);
    EXPECT_EQ(h.recognizer.language, "en-US");
    EXPECT_EQ(h.loop.state().lastPartialText, "");
}

TEST(OpeningRepair, AtFinishARejectedEnglishReadingEmptiesTheFinalWithoutCallingFinish) {
    Repair h;
    h.english = "dogs run";
    h.audio(24000); // pending, too early
    h.calls();
    EXPECT_EQ(h.send(commandLine("finish", "A")), Events{finalEvent("", true, false)});
    EXPECT_EQ(h.calls(), (Calls{"reset", "setLanguage(en-US)", "process(24000)", "reset", "setLanguage(none)",
                                "reset", "setLanguage(none)"}));
    EXPECT_EQ(h.loop.state(), SessionState::idle());
}

TEST(OpeningRepair, AtFinishAKeptEnglishReadingIsFinishedAndItsLanguageAnnouncedFirst) {
    Repair h;
    h.recognizer.detected = "ru";
    h.audio(24000);
    h.recognizer.detected = "en";
    h.calls();
    EXPECT_EQ(h.send(commandLine("finish", "A")), (Events{language("en"), finalEvent("the cat sat here", false, true)}));
    EXPECT_EQ(h.calls(), (Calls{"reset", "setLanguage(en-US)", "process(24000)", "setLanguage(none)", "finish",
                                "reset", "setLanguage(none)"}));
}

TEST(OpeningRepair, AtFinishAFailingReplayFailsTheCommandAndKeepsTheSession) {
    Repair h;
    h.audio(24000);
    h.recognizer.processErrorWhenEnglish = "ASR processing failed: replay";
    EXPECT_EQ(h.send(commandLine("finish", "A")),
              (Events{{{"type", "error"}, {"session", "A"}, {"error", "ASR processing failed: replay"}}}));
    EXPECT_EQ(h.loop.state().activeSession, "A");
    EXPECT_TRUE(h.loop.state().unsupportedScriptPending);
}

// Mended: a kept finish-time repair would keep only the first 12 s, so with audio beyond the cached
// opening the finish stays plain and nothing is dropped.
TEST(OpeningRepair, AtFinishAudioBeyondTheCachedOpeningKeepsAPlainFinish) {
    for (const bool beyond : {false, true}) {
        Repair h;
        // Hold the decision back for the whole opening: every English reading is rejected.
        h.english = "dogs run";
        for (int i = 0; i < 12; ++i) h.audio(16000);
        ASSERT_EQ(h.loop.state().openingCache.frameCount, 192000);
        ASSERT_TRUE(h.loop.state().unsupportedScriptPending);
        ASSERT_TRUE(h.loop.state().openingDecided);
        if (beyond) h.audio(16000);
        h.english = "the cat sat here";
        h.calls();
        const Events events = h.send(commandLine("finish", "A"));
        if (beyond) {
            EXPECT_EQ(events, Events{finalEvent(cyrillic, false, false)});
            EXPECT_EQ(h.calls(), (Calls{"finish", "reset", "setLanguage(none)"}));
        } else {
            EXPECT_EQ(events, Events{finalEvent("the cat sat here", false, true)});
        }
    }
}

// Mended: a pending decision whose transcript has since become clean is not emptied at finish.
TEST(OpeningRepair, AtFinishACleanTranscriptAfterAPendingDecisionIsKept) {
    Repair h;
    h.english = "dogs run";
    h.audio(24000); // pending
    h.multilingual = "hello there";
    EXPECT_EQ(h.audio(4000), Events{partial("hello there")});
    h.calls();
    EXPECT_EQ(h.send(commandLine("finish", "A")), Events{finalEvent("hello there", false, false)});
    EXPECT_EQ(h.calls(), (Calls{"finish", "reset", "setLanguage(none)"}));
}

TEST(OpeningRepair, TheFinalIsEmptiedForADetectedLanguageOutsideTheAllowedRootsInAutomaticModeOnly) {
    struct Case {
        LanguageRequest request;
        std::set<std::string> roots;
        std::string tag;
        bool rejected;
    };
    const std::vector<Case> cases = {
        {LanguageRequest::automatic(), {"en"}, "fr", true},
        {LanguageRequest::automatic(), {"en"}, "en-US", false},
        {LanguageRequest::automatic(), {"en", "hi"}, "hi-IN", false},
        {LanguageRequest::automatic(), {"hi"}, "en", true},
        {LanguageRequest::specific("fr"), {"en"}, "fr", false},
    };
    for (const auto& c : cases) {
        LoopHarness h(c.request, c.roots);
        h.send(commandLine("start", "A"));
        h.recognizer.detected = c.tag;
        h.send(audioLine("A", 0.3f, ScriptedRecognizer::chunkFrames));
        h.recognizer.calls.clear();
        const Events events = h.send(commandLine("finish", "A"));
        ASSERT_EQ(events.size(), 1u) << c.tag;
        EXPECT_EQ(events[0], finalEvent(c.rejected ? "" : "three", c.rejected, false)) << c.tag;
        EXPECT_EQ(h.recognizer.changingCalls().front(), "finish") << c.tag; // the recognizer still finishes
    }
}

} // namespace
} // namespace ondrel_nemotron::test
