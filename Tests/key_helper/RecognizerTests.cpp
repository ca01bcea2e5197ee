/*
 * Plays scripted keyboard events into a Recognizer on a virtual clock and compares the emitted
 * event names and the pass or swallow verdict of each event against expectations. Each Case sets
 * continuous mode and a trigger keycode. Harness::send turns a one-letter step into an event type,
 * and for modifier presses and releases it updates the fake key state before calling handle. The
 * loop moves to each step's absolute time before its event, and 3 s further at the end so pending
 * timers fire. Further tests cover the standard-error echo, the latch, reset and trigger commands,
 * the tap's swallowable key list and the FnEdgeTracker self-test.
 */
#include "Fakes.hpp"
#include "key_helper/Constants.hpp"
#include "key_helper/FnEdgeTracker.hpp"
#include "key_helper/Recognizer.hpp"

#include <gtest/gtest.h>

using namespace holdkey;
using namespace holdkey::test;
using eventtap::EventType;

namespace {

// Short aliases so step tables can combine flags, as in FN | CTRL.
constexpr std::uint64_t FN = FN_FLAG, CTRL = CONTROL_FLAG, CMD = COMMAND_FLAG;

// One tapped event: 'd' key down, 'u' key up, 'f' flags changed; 'p' / 'r' press or release a modifier
// key (the key-state query follows) and send its flags-changed event.
struct Step {
    // Offset in seconds from the loop's starting time of 1000.0.
    double t;
    char kind;
    std::int64_t code;
    std::uint64_t flags;
};

struct Case {
    const char* name;
    bool continuous;
    std::int64_t trigger;
    std::vector<Step> steps;
    std::vector<std::string> events;
    // Needs exactly one letter per step, because the collected string is compared as a whole.
    std::string verdicts; // one per step: P pass, S swallow
};

// Same member order as the command harness, so rec is built after everything it references.
struct Harness {
    VirtualMainLoop loop;
    FakeEventSystem keys;
    FakePasteboard board;
    CapturedOutput out;
    Recognizer rec{HelperContext{loop, keys, board, *out.output}};

    eventtap::Verdict send(char kind, std::int64_t code, std::uint64_t flags) {
        // Every kind other than 'd' and 'u', including 'p' and 'r', becomes flagsChanged.
        EventType type = kind == 'd' ? EventType::keyDown : kind == 'u' ? EventType::keyUp : EventType::flagsChanged;
        // The key state changes before handle, so a key-state query made by the recognizer sees
        // the new level.
        if (kind == 'p') keys.keysDown.insert(code);
        if (kind == 'r') keys.keysDown.erase(code);
        return rec.handle(type, {code, flags});
    }
};

// The timing pairs show the thresholds in use: a 0.3 s hold starts a recording where 0.1 s aborts,
// and taps 0.3 s apart lock where 0.5 s apart give two aborts.
const std::vector<Case> cases = {
    {"hold 0.3 s: arm, start, commit", false, FN_KEYCODE,
     {{0.0, 'f', 63, FN}, {0.3, 'f', 63, 0}}, {"arm", "start", "commit"}, "PP"},
    {"hold 0.1 s: arm, abort", false, FN_KEYCODE,
     {{0.0, 'f', 63, FN}, {0.1, 'f', 63, 0}}, {"arm", "abort"}, "PP"},
    {"Control held before Fn: commit_submit", false, FN_KEYCODE,
     {{0.0, 'f', 59, CTRL}, {0.1, 'f', 63, FN | CTRL}, {0.6, 'f', 63, CTRL}, {0.7, 'f', 59, 0}},
     {"arm", "start", "commit_submit"}, "PPPP"},
    {"Control pressed while Fn is down: commit_submit", false, FN_KEYCODE,
     {{0.0, 'f', 63, FN}, {0.3, 'f', 59, FN | CTRL}, {0.5, 'f', 63, CTRL}, {0.6, 'f', 59, 0}},
     {"arm", "start", "commit_submit"}, "PPPP"},
    {"Control released before Fn went down does not submit", false, FN_KEYCODE,
     {{0.0, 'f', 59, CTRL}, {0.1, 'f', 59, 0}, {0.2, 'f', 63, FN}, {0.6, 'f', 63, 0}},
     {"arm", "start", "commit"}, "PPPP"},
    {"double tap 0.3 s apart locks, third tap unlocks", true, FN_KEYCODE,
     {{0.0, 'f', 63, FN}, {0.1, 'f', 63, 0}, {0.3, 'f', 63, FN}, {0.4, 'f', 63, 0}, {1.5, 'f', 63, FN},
      {1.6, 'f', 63, 0}},
     {"arm", "abort", "lock", "unlock"}, "SSSSSS"},
    {"taps 0.5 s apart are two aborts", true, FN_KEYCODE,
     {{0.0, 'f', 63, FN}, {0.1, 'f', 63, 0}, {0.5, 'f', 63, FN}, {0.6, 'f', 63, 0}},
     {"arm", "abort", "arm", "abort"}, "SSSS"},
    {"double tap outside continuous mode does not lock", false, FN_KEYCODE,
     {{0.0, 'f', 63, FN}, {0.1, 'f', 63, 0}, {0.3, 'f', 63, FN}, {0.4, 'f', 63, 0}},
     {"arm", "abort", "arm", "abort"}, "PPPP"},
    {"Fn+Space early locks, Escape cancels", true, FN_KEYCODE,
     {{0.0, 'f', 63, FN}, {0.1, 'd', 49, FN}, {0.15, 'u', 49, FN}, {0.3, 'f', 63, 0}, {1.2, 'd', 53, 0},
      {1.25, 'u', 53, 0}},
     {"arm", "typing", "lock", "typing", "cancel"}, "SSSSPP"},
    {"Fn+Space after the hold time: arm, start, lock", true, FN_KEYCODE,
     {{0.0, 'f', 63, FN}, {0.4, 'd', 49, FN}, {0.45, 'u', 49, FN}, {0.6, 'f', 63, 0}},
     {"arm", "start", "typing", "lock"}, "SSSS"},
    {"second Fn+Space within 0.3 s of a toggle is ignored", true, FN_KEYCODE,
     {{0.0, 'f', 63, FN}, {0.1, 'd', 49, FN}, {0.2, 'u', 49, FN}, {0.3, 'd', 49, FN}, {0.35, 'u', 49, FN},
      {0.5, 'd', 49, FN}},
     {"arm", "typing", "lock", "unlock"}, "SSSSSS"},
    {"Space without Fn, or outside continuous mode, passes", false, FN_KEYCODE,
     {{0.0, 'f', 63, FN}, {0.1, 'd', 49, FN}, {0.15, 'u', 49, FN}, {0.2, 'f', 63, 0}},
     {"arm", "typing", "abort"}, "PPPP"},
    {"Escape outside a latch only types", true, FN_KEYCODE,
     {{0.0, 'd', 53, 0}, {0.1, 'u', 53, 0}}, {"typing"}, "PP"},
    {"globe then flag for one press: one edge each way", false, FN_KEYCODE,
     {{0.0, 'd', 179, 0}, {0.001, 'f', 63, FN}, {0.3, 'u', 179, 0}, {0.301, 'f', 63, 0}},
     {"arm", "start", "commit"}, "PPPP"},
    {"globe events after a flag report change nothing", true, FN_KEYCODE,
     {{0.0, 'f', 63, FN}, {0.05, 'f', 63, 0}, {1.0, 'd', 179, 0}, {1.5, 'u', 179, 0}},
     {"arm", "abort"}, "SSSS"},
    {"globe key alone drives Fn", true, FN_KEYCODE,
     {{0.0, 'd', 179, 0}, {0.3, 'u', 179, 0}}, {"arm", "start", "commit"}, "SS"},
    {"typing is reported at most once per second", false, FN_KEYCODE,
     {{0.0, 'd', 0, 0}, {0.2, 'd', 1, 0}, {0.4, 'd', 2, 0}, {0.6, 'd', 3, 0}, {0.8, 'd', 4, 0}, {1.05, 'd', 5, 0},
      {1.1, 'u', 5, 0}},
     {"typing", "typing"}, "PPPPPPP"},
    {"modifier trigger through key state", false, 61,
     {{0.0, 'p', 61, 0}, {0.3, 'r', 61, 0}, {1.0, 'p', 61, 0}, {1.1, 'r', 61, 0}},
     {"arm", "start", "commit", "arm", "abort"}, "SSSS"},
    {"other trigger: auto-repeat changes nothing, shortcuts with Command pass", false, 105,
     {{0.0, 'd', 105, CMD}, {0.05, 'u', 105, CMD}, {0.1, 'd', 105, 0}, {0.2, 'd', 105, 0}, {0.3, 'd', 105, 0},
      {0.5, 'u', 105, 0}, {0.6, 'd', 0, 0}},
     {"arm", "start", "commit", "typing"}, "PPSSSSP"},
    {"modifier trigger pressed with Control held: commit_submit", false, 61,
     {{0.0, 'p', 61, CTRL}, {0.4, 'r', 61, CTRL}}, {"arm", "start", "commit_submit"}, "SS"},
    // A Control key as the trigger carries the Control flag itself: only the other Control key submits.
    {"right Control as the trigger: its own flag is no submit", false, 62,
     {{0.0, 'p', 62, CTRL}, {0.4, 'r', 62, 0}}, {"arm", "start", "commit"}, "SS"},
    {"left Control as the trigger: its own flag is no submit", false, 59,
     {{0.0, 'p', 59, CTRL}, {0.4, 'r', 59, 0}}, {"arm", "start", "commit"}, "SS"},
    {"right Control as the trigger with left Control held: commit_submit", false, 62,
     {{0.0, 'p', 59, CTRL}, {0.1, 'p', 62, CTRL}, {0.5, 'r', 62, CTRL}, {0.6, 'r', 59, 0}},
     {"arm", "start", "commit_submit"}, "PSSP"},
};

} // namespace

TEST(Recognizer, ScriptedKeySequences) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.rec.setContinuousEnabled(c.continuous);
        h.rec.setTriggerKeycode(c.trigger);
        std::string verdicts;
        for (const auto& s : c.steps) {
            // Moving to the absolute time runs any timer due earlier first; a hold timer fires
            // before a release step at 0.3 s when it falls due before then.
            h.loop.advanceTo(1000.0 + s.t);
            // Any verdict other than pass counts as a swallow.
            verdicts += h.send(s.kind, s.code, s.flags) == eventtap::Verdict::pass ? 'P' : 'S';
        }
        // Lets timers scheduled by the last step fire, so the events they produce are included in
        // the comparison.
        h.loop.advance(3.0);
        EXPECT_EQ(h.out.names(), c.events);
        EXPECT_EQ(verdicts, c.verdicts);
    }
}

// The typing event reaches standard output but is not echoed on standard error. The two Fn taps
// 0.2 s apart in continuous mode lock.
TEST(Recognizer, EchoesEventsOnStandardErrorButNotTyping) {
    Harness h;
    h.rec.setContinuousEnabled(true);
    h.send('d', 0, 0);
    h.send('f', 63, FN);
    h.send('f', 63, 0);
    h.loop.advance(0.2);
    h.send('f', 63, FN);
    h.send('f', 63, 0);
    EXPECT_EQ(h.out.names(), (std::vector<std::string>{"typing", "arm", "abort", "lock"}));
    EXPECT_EQ(h.out.stderrLines(), (std::vector<std::string>{"holdkey: event arm", "holdkey: event abort",
                                                             "holdkey: event lock"}));
}

TEST(Recognizer, CommandsLatchResetAndTriggerChange) {
    Harness h;
    h.rec.latch(); // outside continuous mode: nothing
    h.rec.setContinuousEnabled(true);
    h.rec.latch();
    h.rec.latch(); // already latched: nothing
    EXPECT_EQ(h.rec.state(), State::latched);
    // Switching continuous mode off keeps the latch. The trigger change that follows is what ends
    // it, with an unlock.
    h.rec.setContinuousEnabled(false); // the latch stays until the next press or Escape
    EXPECT_EQ(h.rec.state(), State::latched);
    h.rec.setTriggerKeycode(61);
    EXPECT_EQ(h.out.names(), (std::vector<std::string>{"lock", "unlock"}));

    // A running recording ends with "commit" on a trigger change, never "commit_submit".
    h.keys.keysDown.insert(61);
    // Presses the new trigger 61 with Control held; the 0.3 s advance then lets the recording
    // start.
    h.rec.handle(EventType::flagsChanged, {61, CTRL});
    h.loop.advance(0.3);
    // Refused values and the unchanged 61 leave the recording running. Only the change to
    // FN_KEYCODE ends it, with commit despite the Control flag.
    for (std::int64_t bad : {53, 128, -1, 61}) h.rec.setTriggerKeycode(bad);
    EXPECT_EQ(h.rec.triggerKeycode(), 61);
    h.rec.setTriggerKeycode(FN_KEYCODE);
    EXPECT_EQ(h.out.names(), (std::vector<std::string>{"arm", "start", "commit"}));

    // reset: back to idle without an event, the hold timer cancelled.
    h.rec.handle(EventType::flagsChanged, {63, FN});
    h.rec.reset();
    h.loop.advance(1.0);
    EXPECT_EQ(h.out.names(), (std::vector<std::string>{"arm"}));
    EXPECT_EQ(h.rec.state(), State::idle);
    EXPECT_FALSE(h.rec.fnDown());
}

TEST(Recognizer, TellsTheTapWhichKeysItMaySwallowAndReenablesIt) {
    Harness h;
    // A null callback is enough here, because the test calls handle directly instead of going
    // through the tap.
    auto tap = h.keys.createTap(eventtap::keyEventMask, nullptr);
    h.rec.setTap(tap.get());
    using V = std::vector<std::int64_t>;
    auto* fake = static_cast<FakeTap*>(tap.get());
    EXPECT_EQ(fake->swallowable, V{});
    h.rec.setContinuousEnabled(true);
    // Continuous mode with the Fn trigger lets the tap swallow 63 and 179.
    EXPECT_EQ(fake->swallowable, (V{63, 179}));
    h.rec.handle(EventType::flagsChanged, {63, FN});
    // While Fn is down, 49 is added, and it is removed again on release.
    EXPECT_EQ(fake->swallowable, (V{63, 179, 49}));
    h.rec.handle(EventType::flagsChanged, {63, 0});
    EXPECT_EQ(fake->swallowable, (V{63, 179}));
    h.rec.setTriggerKeycode(105);
    // A trigger other than Fn replaces the whole list with that trigger alone.
    EXPECT_EQ(fake->swallowable, V{105});

    // A timeout that disables the tap passes the event and enables the tap again.
    EXPECT_EQ(h.rec.handle(EventType::tapDisabledByTimeout, {}), eventtap::Verdict::pass);
    EXPECT_TRUE(fake->enabled);
    // The tap is destroyed before the harness, so the recognizer is detached first and holds no
    // pointer to it afterwards.
    h.rec.setTap(nullptr);
}

TEST(FnEdgeTracker, SelfTestHolds) { EXPECT_TRUE(fnEdgeSelfTest()); }
