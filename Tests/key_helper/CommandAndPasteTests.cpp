/*
 * Drives the recognizer through its text command channel and checks what each command line changes
 * and which JSON events reach standard output. A Harness bundles a virtual main loop, a fake
 * keyboard, a fake pasteboard and captured output around one Recognizer. Its command() trims a raw
 * line and passes it to handleCommand, and time moves only through loop.advance. The paste tests
 * follow one operation from the base64 payload to the posted Command-V, a lazy read by a simulated
 * destination, the paste event, and a later paste_cleanup that restores or releases the
 * pasteboard. Every case builds a fresh Harness, so no state carries over.
 */
#include "Fakes.hpp"
#include "Platform/Foundation/Base64.hpp"
#include "key_helper/Commands.hpp"
#include "key_helper/Constants.hpp"
#include "key_helper/Recognizer.hpp"

#include <gtest/gtest.h>

using namespace holdkey;
using namespace holdkey::test;
using nlohmann::json;

namespace {

// Members are built in declaration order, so loop, keys, board and out exist before rec takes
// references to them; moving rec above them would hand the recognizer unbuilt objects.
struct Harness {
    VirtualMainLoop loop;
    FakeEventSystem keys;
    FakePasteboard board;
    CapturedOutput out;
    Recognizer rec{HelperContext{loop, keys, board, *out.output}};

    // Every test line passes through trimCommandLine first, so the grammar cases check trimming
    // and parsing together, as the helper's input path does.
    void command(const std::string& raw) { handleCommand(rec, *out.output, trimCommandLine(raw)); }
    // A destination that reads the plain text `delay` seconds after Command-V goes down.
    void destinationReadsAfter(double delay) {
        // Replaces any earlier hook. Only the key-down of the posted pair schedules a read, so one
        // Command-V gives one read. The read goes through FakePasteboard::read, which asks the
        // written item's provider for its data, as a real destination would.
        keys.onPost = [this, delay](const eventtap::KeyboardEvent& e) {
            if (e.keyDown) loop.postDelayed(delay, [this] { readText = board.read(pasteboard::typeString); });
        };
    }
    // Stays empty until the delayed read runs; a read that finds no data also stores nullopt,
    // while an empty string means the provider answered with no text.
    std::optional<std::string> readText;
};

// Builds payloads for paste lines; b64("Hello") is the SGVsbG8= that the malformed cases spell out
// by hand.
std::string b64(const std::string& s) { return foundation::base64::encode(std::string_view(s)); }

// Two types on one item, so the restore checks cover more than one type per item.
const FakePasteboard::Item oldItem = {{"public.utf8-plain-text", bytes("old")}, {"public.html", bytes("<b>old</b>")}};

} // namespace

// Each case starts from the defaults (continuous off, trigger 63) and records the state after one
// line. A refused line leaves both defaults in place and emits nothing, which is how the table
// shows a refusal.
TEST(Commands, GrammarTable) {
    struct Case {
        std::string line;
        bool continuous;      // continuous mode afterwards
        std::int64_t trigger; // trigger afterwards
        std::vector<std::string> events;
    };
    // UTF-8 byte sequences for the three characters their names give, used to check which
    // characters the trimming removes.
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", lineSep = "\xE2\x80\xA8";
    // Case matters, exactly one space separates the command from its argument, and a trigger
    // accepts an optional plus sign. An extra argument, a missing one, 128, 53, and values beyond
    // 64 bits all leave 63 in place.
    const std::vector<Case> cases = {
        {"continuous 1", true, 63, {}},
        {"continuous 1\r", true, 63, {}},
        {"\t continuous 1 " + nbsp + ideographic, true, 63, {}}, // tabs and Unicode space separators trimmed
        {lineSep + "continuous 1", false, 63, {}},               // a line separator is no space separator
        {"continuous  1", false, 63, {}},
        {"Continuous 1", false, 63, {}},
        {"continuous 0", false, 63, {}},
        {"trigger 61", false, 61, {}},
        {"trigger +61", false, 61, {}},
        {"trigger 61 62", false, 63, {}},
        {"trigger  61", false, 63, {}}, // the second piece begins with a space
        {"trigger x", false, 63, {}},
        {"trigger", false, 63, {}},
        {"trigger 128", false, 63, {}},
        {"trigger 53", false, 63, {}},
        {"trigger 99999999999999999999", false, 63, {}},
        {"trigger -9223372036854775808", false, 63, {}},
        {"reset", false, 63, {}},
        {"", false, 63, {}},
        {"latch", false, 63, {}}, // outside continuous mode
    };
    // A fresh Harness per case, so events and state from one row never reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Harness h;
        h.command(c.line);
        EXPECT_EQ(h.rec.continuousEnabled(), c.continuous);
        EXPECT_EQ(h.rec.triggerKeycode(), c.trigger);
        EXPECT_EQ(h.out.names(), c.events);
    }

    // One harness across four lines. The padded "  latch  " is trimmed and locks, "Latch" fails on
    // case, and the final "latch" finds the recognizer already latched, so exactly one lock is
    // emitted.
    Harness h;
    for (auto line : {"continuous 1", "  latch  ", "Latch", "latch"}) h.command(line);
    EXPECT_EQ(h.out.names(), std::vector<std::string>{"lock"});
}

// A line that carries an identifier gets exactly one paste event with ok false and
// invalid_request, and starts no operation. A line with no identifier, or with the wrong command
// word, produces no output at all.
TEST(Commands, MalformedPasteLinesAnswerInvalidRequest) {
    struct Case {
        std::string line;
        std::optional<std::string> id; // no value: the line is ignored
    };
    const std::vector<Case> cases = {
        {"paste p2 !!!", "p2"},
        {"paste p3", "p3"},
        {"paste p4 " + b64("\xFF\xFE"), "p4"},          // not UTF-8
        {"paste p5 " + b64("\xED\xA0\x80"), "p5"},      // an encoded surrogate
        {"paste p6 SGVs bG8=", "p6"},                   // a space inside the payload
        {"paste  p7  " + b64("Hello"), "p7"},           // the payload piece begins with a space
        {"paste p8 SGVsbG8", "p8"},                     // missing padding
        {"paste", std::nullopt},
        {"paste ", std::nullopt},
        {"pastes p1 SGVsbG8=", std::nullopt},
        {"Paste p1 SGVsbG8=", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Harness h;
        h.command(c.line);
        const auto events = h.out.events();
        if (c.id) {
            // ASSERT rather than EXPECT, so events[0] is read only when it exists.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], (json{{"e", "paste"}, {"id", *c.id}, {"ok", false}, {"error", "invalid_request"}}));
            // A refused request registers nothing, so it cannot block a later paste under the same
            // identifier.
            EXPECT_EQ(h.rec.runningPasteCount(), 0u);
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

// The pasteboard holds two items plus one item with no types before the paste, so the restore is
// checked across several items and on an empty one.
TEST(PasteOperation, DeliversLazilyAndRestoresEveryTypeOfEveryItem) {
    Harness h;
    // Built with an explicit length of 5, so the embedded zero byte stays in the data.
    const FakePasteboard::Item second = {{"public.png", bytes(std::string("\x89PNG\0", 5))}};
    h.board.externalWrite({oldItem, second, {}});
    // The read comes 0.05 s after the key-down, which later appears as requested_ms 50.
    h.destinationReadsAfter(0.05);
    h.command("paste p1 " + b64("Hello, wörld"));

    // Key-down then key-up of V, both carrying the Command flag. The fake creates events with
    // flags 0, so the recognizer sets the flag before posting.
    EXPECT_EQ(h.keys.posted, (std::vector<eventtap::KeyboardEvent>{{V_KEYCODE, true, COMMAND_FLAG},
                                                                    {V_KEYCODE, false, COMMAND_FLAG}}));
    // The item is concealed and holds no text until someone asks.
    ASSERT_EQ(h.board.written.size(), 1u);
    // The written item offers the concealed type and plain text, and its text is not yet produced.
    EXPECT_EQ(h.board.written[0]->types(),
              (std::vector<std::string>{CONCEALED_PASTEBOARD_TYPE, pasteboard::typeString}));
    // Running the scheduled read calls the provider. The paste event is emitted at that moment:
    // (1000.05 − 1000.0) × 1000 = 50 ms requested, and the same value elapsed.
    h.loop.advance(0.05);
    EXPECT_EQ(h.readText, "Hello, wörld");
    auto events = h.out.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["e"], "paste");
    EXPECT_EQ(events[0]["ok"], true);
    EXPECT_NEAR(events[0]["requested_ms"].get<double>(), 50.0, 1e-6);
    EXPECT_EQ(events[0]["requested_ms"], events[0]["elapsed_ms"]);
    // The restore is not done yet; it waits for the cleanup that follows.
    EXPECT_EQ(events[0]["clipboard_restored"], false);
    EXPECT_EQ(events[0]["cleanup_pending"], true);

    // A clipboard manager reading again changes nothing.
    EXPECT_EQ(h.board.read(pasteboard::typeString), "Hello, wörld");
    // 0.49 s after the read nothing has happened yet. At 0.5 s after the request the cleanup runs,
    // 50 + 500 = 550 ms after the command.
    h.loop.advance(0.49);
    EXPECT_TRUE(h.out.events().empty());
    h.loop.advance(0.01);
    events = h.out.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["e"], "paste_cleanup");
    EXPECT_EQ(events[0]["id"], "p1");
    EXPECT_NEAR(events[0]["elapsed_ms"].get<double>(), 550.0, 1e-6);
    EXPECT_EQ(events[0]["clipboard_restored"], true);
    // The item without readable types makes no item.
    EXPECT_EQ(h.board.contents(), (std::vector<FakePasteboard::Item>{oldItem, second}));
    EXPECT_EQ(h.rec.runningPasteCount(), 0u);
    // Paste events are not echoed on standard error.
    EXPECT_TRUE(h.out.stderrLines().empty());
}

// Each failure yields one paste event with ok false that already reports the restore; no
// paste_cleanup follows. A destination that never reads gives a timeout at 2000 ms, and the write
// and key failures come at 0 ms.
TEST(PasteOperation, FailuresReportOnceAndRestore) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> setUp;
        const char* error;
        double elapsedMs;
    };
    const std::vector<Case> cases = {
        {"nobody asks", [](Harness&) {}, "destination_timeout", 2000.0},
        {"write fails", [](Harness& h) { h.board.failNextWrites = 1; }, "pasteboard_write_failed", 0.0},
        {"no key events", [](Harness& h) { h.keys.canCreateEvents = false; }, "key_event_failed", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.board.externalWrite({oldItem});
        c.setUp(h);
        h.command("paste p1 " + b64("Hello"));
        // 5 s is well past the 2 s destination timeout, so every case has ended by now.
        h.loop.advance(5.0);
        const auto events = h.out.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (json{{"e", "paste"},
                                   {"id", "p1"},
                                   {"ok", false},
                                   {"requested_ms", 0.0},
                                   {"elapsed_ms", c.elapsedMs},
                                   {"clipboard_restored", true},
                                   {"error", c.error}}));
        EXPECT_EQ(h.board.contents(), std::vector<FakePasteboard::Item>{oldItem});
        EXPECT_EQ(h.rec.runningPasteCount(), 0u);
    }
}

// The destination reads at 0.01 s and another application writes at 0.2 s. The cleanup at 0.51 s
// finds the pasteboard replaced, keeps the newer contents and reports clipboard_restored false.
TEST(PasteOperation, AnotherWriterWithinTheDelayKeepsItsContents) {
    Harness h;
    h.board.externalWrite({oldItem});
    h.destinationReadsAfter(0.01);
    h.command("paste p1 " + b64("Hello"));
    h.loop.advance(0.2);
    const FakePasteboard::Item newer = {{"public.utf8-plain-text", bytes("new")}};
    h.board.externalWrite({newer});
    h.loop.advance(1.0);
    const auto events = h.out.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["e"], "paste_cleanup");
    EXPECT_EQ(events[1]["clipboard_restored"], false);
    EXPECT_EQ(h.board.contents(), std::vector<FakePasteboard::Item>{newer});
}

// Calls paste directly with an empty text, bypassing the base64 layer. The destination reads ""
// rather than nothing, and since the pasteboard was empty before, the cleanup leaves zero items.
TEST(PasteOperation, EmptyPasteboardIsEmptyAgain) {
    Harness h;
    h.destinationReadsAfter(0.01);
    h.rec.paste("p1", "");
    h.loop.advance(1.0);
    EXPECT_EQ(h.readText, "");
    EXPECT_EQ(h.out.names(), (std::vector<std::string>{"paste", "paste_cleanup"}));
    EXPECT_EQ(h.board.itemCount(), 0u);
}

// Nothing could be saved: the clean-up cannot restore, but it must not leave the dictated text behind
// either. Our own item is released (the clipboard is empty) unless someone else has written since.
TEST(PasteOperation, UnreadableSnapshotLeavesTheClipboardEmptyRatherThanHoldingTheText) {
    const struct {
        std::string name;
        bool destinationReads;
        bool anotherOwnerWrites;
    } cases[] = {{"delivered", true, false}, {"nobody asked", false, false}, {"another owner", true, true}};
    for (const auto& c : cases) {
        Harness h;
        h.board.externalWrite({oldItem});
        // Every data read of the other application's items fails, so the snapshot taken at paste
        // time holds nothing that can be restored.
        h.board.unreadable = true;
        if (c.destinationReads) h.destinationReadsAfter(0.01);
        h.command("paste p1 " + b64("Hello"));
        // The other owner writes readable contents at 0.1 s, after the read at 0.01 s and before
        // the cleanup.
        if (c.anotherOwnerWrites) {
            h.loop.advance(0.1);
            h.board.unreadable = false;
            h.board.externalWrite({{{"public.utf8-plain-text", bytes("theirs")}}});
        }
        h.loop.advance(3.0);
        const auto events = h.out.events();
        // With no read, the timeout's paste event is the last event and carries the restore
        // result. With a read, it is paste followed by paste_cleanup.
        ASSERT_EQ(events.size(), c.destinationReads ? 2u : 1u) << c.name;
        EXPECT_EQ(events.back()["e"], c.destinationReads ? "paste_cleanup" : "paste") << c.name;
        EXPECT_EQ(events.back()["clipboard_restored"], false) << c.name;
        if (c.anotherOwnerWrites) {
            EXPECT_EQ(h.board.read(pasteboard::typeString), "theirs") << c.name;
        } else {
            // The first clear happens when the paste writes its own item. The second releases that
            // item, so the dictated text does not remain on the clipboard.
            EXPECT_EQ(h.board.clears, 2) << c.name; // the paste's own, then the release
            EXPECT_EQ(h.board.itemCount(), 0u) << c.name;
        }
    }
}

// The second p1 arrives while the first is still running. It is dropped without any event, and
// only the first posts a Command-V pair.
TEST(PasteOperation, DuplicateIdentifierIsIgnoredWhileRunning) {
    Harness h;
    h.command("paste p1 " + b64("one"));
    h.command("paste p1 " + b64("two"));
    EXPECT_EQ(h.keys.posted.size(), 2u); // one Command-V
    EXPECT_EQ(h.rec.runningPasteCount(), 1u);
    // Nobody reads, so the first operation ends with its timeout after 2 s, which frees the
    // identifier p1.
    h.loop.advance(2.0);
    EXPECT_EQ(h.out.names(), std::vector<std::string>{"paste"});
    // The hook is set only now, so the first paste was never read.
    h.destinationReadsAfter(0.01);
    h.command("paste p1 " + b64("three"));
    h.loop.advance(0.1);
    EXPECT_EQ(h.readText, "three");
    // names() drains the output, so only the third paste's event appears; its cleanup is not yet
    // due at 0.1 s.
    EXPECT_EQ(h.out.names(), std::vector<std::string>{"paste"});
}
