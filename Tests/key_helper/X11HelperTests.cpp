// The helper binary against a private X server: keys pressed through XTest, a focused window, the
// CLIPBOARD selection. These suites are tied to the Xvfb fixture of tests.cmake by their X11 prefix.
#include "Platform/Foundation/Base64.hpp"
#include "X11Driver.hpp"

#include <X11/X.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

using namespace holdkey::test::x11;
using nlohmann::json;

namespace {

std::string b64(const std::string& s) { return foundation::base64::encode(std::string_view(s)); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

class X11Helper : public ::testing::Test {
protected:
    void SetUp() override {
        display = testDisplay();
        ASSERT_FALSE(display.empty()) << "the Xvfb fixture is not running";
    }
    // Starts the helper and waits until it is ready.
    std::unique_ptr<HelperProcess> start(const std::vector<std::string>& args) {
        auto helper = std::make_unique<HelperProcess>(args, display);
        EXPECT_TRUE(helper->waitForStderrLine("holdkey: ready", 10.0));
        return helper;
    }
    std::vector<std::string> names(HelperProcess& helper, std::size_t count) {
        std::vector<std::string> list;
        while (list.size() < count) {
            auto e = helper.nextNonTypingEvent(3.0);
            if (!e) break;
            list.push_back(e->first["e"]);
        }
        return list;
    }
    std::string display;
};

// Waits until the helper has handled every line sent before: a malformed paste line is answered at once.
void barrier(HelperProcess& helper) {
    helper.send("paste barrier !");
    auto e = helper.nextNonTypingEvent(5.0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first["error"], "invalid_request");
}

bool received(const std::vector<ReceivedKey>& keys, unsigned long keysym) {
    return std::any_of(keys.begin(), keys.end(), [&](const ReceivedKey& k) { return k.keysym == keysym; });
}

} // namespace

TEST_F(X11Helper, PermissionsAndEndOfInput) {
    HelperProcess status({"--permission-status"}, display);
    auto line = status.nextEvent(10.0);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->first, (json{{"input_monitoring", true}, {"accessibility", true}}));
    EXPECT_EQ(status.wait(10.0), 0);

    auto helper = start({"1"});
    helper->send("latch");
    helper->closeInput();
    EXPECT_EQ(names(*helper, 1), std::vector<std::string>{"lock"});
    EXPECT_EQ(helper->wait(10.0), 0);
}

TEST_F(X11Helper, AKeyAnotherProgramHoldsMeansNoTap) {
    KeyWindow window(display);
    window.grabOnRoot(XK_Control_R);
    HelperProcess helper({}, display);
    EXPECT_TRUE(helper.waitForStderrLine(
        "holdkey: could not create event tap (needs Accessibility + Input Monitoring)", 10.0));
    EXPECT_EQ(helper.wait(10.0), 3);
}

TEST_F(X11Helper, HoldingTheFnStandInArmsStartsAndCommits) {
    KeyWindow window(display);
    auto helper = start({});
    std::vector<double> latencies;
    for (double hold : {0.3, 0.1}) {
        const auto pressed = Clock::now();
        window.key(XK_Control_R, true);
        auto arm = helper->nextNonTypingEvent(3.0);
        ASSERT_TRUE(arm);
        EXPECT_EQ(arm->first["e"], "arm");
        latencies.push_back(ms(arm->second - pressed));
        // Held for `hold` as the helper sees it: from its "arm".
        sleepFor(hold);
        window.key(XK_Control_R, false);
        if (hold > 0.25) {
            EXPECT_EQ(names(*helper, 2), (std::vector<std::string>{"start", "commit"}));
        } else {
            EXPECT_EQ(names(*helper, 1), std::vector<std::string>{"abort"});
        }
    }
    // In push-to-talk mode the Fn stand-in keeps its meaning: the window saw it.
    EXPECT_TRUE(window.waitForPress(XK_Control_R, 0, 3.0));
    std::printf("latency key press -> arm: %.2f ms, %.2f ms\n", latencies[0], latencies[1]);
    RecordProperty("arm_latency_ms", std::to_string(latencies[0]));
}

// The trigger's own modifier is no request to submit, whether a Control key stands for Fn or is the
// trigger itself: only another Control key held at the press turns the commit into "commit_submit".
TEST_F(X11Helper, OnlyAnotherControlKeyHeldAtThePressSubmits) {
    struct Setup {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        unsigned long fn;
        std::vector<unsigned long> otherControls;
    };
    const Setup setups[] = {{{}, {}, XK_Control_R, {XK_Control_L}},
                            {{}, {"HOLDKEY_FN_KEY=Menu"}, XK_Menu, {XK_Control_L, XK_Control_R}},
                            {{"0", "62"}, {"HOLDKEY_FN_KEY=Menu"}, XK_Control_R, {XK_Control_L}}};
    for (const auto& setup : setups) {
        KeyWindow window(display);
        HelperProcess helper(setup.arguments, display, setup.environment);
        ASSERT_TRUE(helper.waitForStderrLine("holdkey: ready", 10.0));
        std::vector<std::optional<unsigned long>> presses{std::nullopt};
        for (auto control : setup.otherControls) presses.emplace_back(control);
        for (const auto& control : presses) {
            SCOPED_TRACE(setup.arguments.empty() ? "Fn stand-in" : "trigger 62");
            SCOPED_TRACE(setup.environment.empty() ? "Control_R" : setup.environment[0]);
            if (control) window.key(*control, true);
            window.key(setup.fn, true);
            ASSERT_EQ(names(helper, 1), std::vector<std::string>{"arm"});
            sleepFor(0.3);
            window.key(setup.fn, false);
            if (control) window.key(*control, false);
            EXPECT_EQ(names(helper, 2), (std::vector<std::string>{"start", control ? "commit_submit" : "commit"}));
        }
    }
}

TEST_F(X11Helper, SwallowsOnlyTheTriggerAndLetsShortcutsThrough) {
    KeyWindow window(display);
    auto helper = start({"0", "122"}); // F1 as trigger
    window.tap(XK_F1);
    EXPECT_EQ(names(*helper, 2), (std::vector<std::string>{"arm", "abort"}));
    window.tap(XK_a);
    // A shortcut with the trigger reaches the window untouched and starts nothing.
    window.key(XK_Super_L, true);
    window.tap(XK_F1);
    window.key(XK_Super_L, false);
    auto keys = window.pressesUntil(XK_F1);
    ASSERT_FALSE(keys.empty());
    EXPECT_TRUE(received(keys, XK_a));
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const ReceivedKey& k) { return k.keysym == XK_F1; }), 1);
    EXPECT_TRUE(keys.back().state & Mod4Mask);

    helper->send("trigger 63"); // back to Fn: F1 is free again
    helper->send("continuous 1");
    barrier(*helper);
    window.tap(XK_F1);
    EXPECT_TRUE(window.waitForPress(XK_F1, 0, 3.0));

    // Continuous mode: Fn and Fn+Space are swallowed; Escape passes and cancels. (Wait out the double-tap
    // time: the last F1 press counts as the previous trigger press.)
    sleepFor(0.45);
    window.key(XK_Control_R, true);
    ASSERT_EQ(names(*helper, 1), std::vector<std::string>{"arm"});
    window.tap(XK_space);
    EXPECT_EQ(names(*helper, 1), std::vector<std::string>{"lock"});
    window.key(XK_Control_R, false);
    window.tap(XK_Escape);
    EXPECT_EQ(names(*helper, 1), std::vector<std::string>{"cancel"});
    keys = window.pressesUntil(XK_Escape);
    ASSERT_FALSE(keys.empty());
    EXPECT_FALSE(received(keys, XK_Control_R));
    EXPECT_FALSE(received(keys, XK_space));
    // Space without Fn passes again.
    window.tap(XK_space);
    EXPECT_TRUE(window.waitForPress(XK_space, 0, 3.0));
}

TEST_F(X11Helper, PasteRoundTripRestoresTheClipboard) {
    KeyWindow window(display);
    auto old = std::make_unique<ClipboardOwner>(display, "old");
    ASSERT_TRUE(old->owns());
    auto helper = start({});
    const std::string text = "Hello from holdkey – ünïcode ✓";
    const auto sent = Clock::now();
    helper->send("paste p1 " + b64(text));
    auto controlV = window.waitForPress(XK_v, ControlMask, 3.0);
    ASSERT_TRUE(controlV);
    const double pasteLatency = ms(*controlV - sent);
    for (int i = 0; i < 200 && old->owns(); ++i) sleepFor(0.005);
    EXPECT_FALSE(old->owns()); // the helper took CLIPBOARD

    const auto targets = clipboardTargets(display);
    for (auto t : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "TARGETS", "x-kde-passwordManagerHint"}) {
        EXPECT_NE(std::find(targets.begin(), targets.end(), t), targets.end()) << t;
    }
    EXPECT_EQ(readClipboard(display, "x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(readClipboard(display, "UTF8_STRING"), text);

    auto paste = helper->nextNonTypingEvent(3.0);
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->first["e"], "paste");
    EXPECT_EQ(paste->first["ok"], true);
    EXPECT_EQ(paste->first["requested_ms"], paste->first["elapsed_ms"]);
    auto cleanup = helper->nextNonTypingEvent(3.0);
    ASSERT_TRUE(cleanup);
    EXPECT_EQ(cleanup->first["e"], "paste_cleanup");
    EXPECT_EQ(cleanup->first["clipboard_restored"], true);
    // Restored half a second after the delivery, by the helper's own clock.
    const double delay = cleanup->first["elapsed_ms"].get<double>() - paste->first["elapsed_ms"].get<double>();
    EXPECT_GE(delay, 500.0);
    EXPECT_LT(delay, 2000.0);
    old.reset(); // the old owner is gone: what answers now is the helper's restored copy
    EXPECT_EQ(readClipboard(display, "UTF8_STRING"), "old");
    EXPECT_EQ(readClipboard(display, "STRING"), "old");
    std::printf("latency paste command -> Control-V: %.2f ms; destination request at %.2f ms\n", pasteLatency,
                paste->first["requested_ms"].get<double>());
    RecordProperty("paste_latency_ms", std::to_string(pasteLatency));
}

TEST_F(X11Helper, NobodyAsksGivesDestinationTimeout) {
    KeyWindow window(display);
    ClipboardOwner old(display, "old");
    auto helper = start({});
    helper->send("paste p2 " + b64("unread"));
    auto paste = helper->nextNonTypingEvent(5.0);
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->first["error"], "destination_timeout");
    EXPECT_EQ(paste->first["requested_ms"], 0.0);
    EXPECT_GE(paste->first["elapsed_ms"].get<double>(), 2000.0);
    EXPECT_EQ(paste->first["clipboard_restored"], true);
    EXPECT_EQ(readClipboard(display, "UTF8_STRING"), "old");
}

TEST_F(X11Helper, AnotherOwnerWithinTheDelayIsNotOverwritten) {
    KeyWindow window(display);
    ClipboardOwner old(display, "old");
    ClipboardOwner newer(display, "new", false);
    auto helper = start({});
    helper->send("paste p3 " + b64("pasted"));
    ASSERT_TRUE(window.waitForPress(XK_v, ControlMask, 3.0));
    EXPECT_EQ(readClipboard(display, "UTF8_STRING"), "pasted");
    newer.take();
    auto paste = helper->nextNonTypingEvent(3.0);
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->first["ok"], true);
    auto cleanup = helper->nextNonTypingEvent(3.0);
    ASSERT_TRUE(cleanup);
    EXPECT_EQ(cleanup->first["e"], "paste_cleanup");
    EXPECT_EQ(cleanup->first["clipboard_restored"], false);
    EXPECT_TRUE(newer.owns());
    EXPECT_EQ(readClipboard(display, "UTF8_STRING"), "new");
}

TEST_F(X11Helper, LargeTextsTravelInChunks) {
    KeyWindow window(display);
    ClipboardOwner old(display, "old");
    auto helper = start({});
    std::string text(700 * 1024, 'x');
    for (std::size_t i = 0; i < text.size(); i += 1000) text[i] = static_cast<char>('a' + (i / 1000) % 26);
    helper->send("paste p4 " + b64(text));
    ASSERT_TRUE(window.waitForPress(XK_v, ControlMask, 3.0));
    EXPECT_EQ(readClipboard(display, "UTF8_STRING", 10.0), text);
    EXPECT_EQ(names(*helper, 2), (std::vector<std::string>{"paste", "paste_cleanup"}));
}

TEST_F(X11Helper, ExitHandsTheRestoredClipboardToAClipboardManager) {
    KeyWindow window(display);
    ClipboardManager manager(display);
    auto old = std::make_unique<ClipboardOwner>(display, "old");
    auto helper = start({});
    helper->send("paste p5 " + b64("pasted"));
    ASSERT_TRUE(window.waitForPress(XK_v, ControlMask, 3.0));
    EXPECT_EQ(readClipboard(display, "UTF8_STRING"), "pasted");
    EXPECT_EQ(names(*helper, 2), (std::vector<std::string>{"paste", "paste_cleanup"}));
    old.reset();
    helper->closeInput();
    EXPECT_EQ(helper->wait(10.0), 0);
    EXPECT_EQ(manager.saved(), "old");
}

TEST_F(X11Helper, FnStandInFromTheEnvironmentAndMappingChanges) {
    KeyWindow window(display);
    HelperProcess helper({"0", "122"}, display, {"HOLDKEY_FN_KEY=Menu"});
    ASSERT_TRUE(helper.waitForStderrLine("holdkey: ready", 10.0));
    // A second F1 key appears: it is the trigger too, and held back like the first.
    const int spare = window.mapSpareKeycode(XK_F1);
    ASSERT_NE(spare, 0);
    sleepFor(0.3); // the helper hears of the change on its X connection
    window.tapKeycode(spare);
    EXPECT_EQ(names(helper, 2), (std::vector<std::string>{"arm", "abort"}));
    window.tap(XK_b);
    const auto keys = window.pressesUntil(XK_b);
    ASSERT_FALSE(keys.empty());
    EXPECT_FALSE(received(keys, XK_F1));
    window.clearKeycode(spare);

    // Back to Fn: the Menu key stands for it.
    helper.send("trigger 63");
    barrier(helper);
    window.key(XK_Menu, true);
    ASSERT_EQ(names(helper, 1), std::vector<std::string>{"arm"});
    sleepFor(0.3);
    window.key(XK_Menu, false);
    EXPECT_EQ(names(helper, 2), (std::vector<std::string>{"start", "commit"}));
}
