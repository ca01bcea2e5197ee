/*
 * Runs the key helper from its arguments to its exit status. runHoldkey first settles the
 * self-test and permission-report options. It then creates the event tap that routes key events
 * into the Recognizer, starts a repeating tap health check, and starts a reader thread for
 * commands. The main loop runs until the reader posts stop at end of input. The Recognizer, tap
 * and timer live on runHoldkey's stack, so the loop and reader must be done before they are
 * destroyed.
 */
#include "key_helper/HoldkeyApp.hpp"

#include "Platform/EventTap/EventSystem.hpp"
#include "key_helper/Commands.hpp"
#include "key_helper/Constants.hpp"
#include "key_helper/EventOutput.hpp"
#include "key_helper/FnEdgeTracker.hpp"
#include "key_helper/MainLoop.hpp"
#include "key_helper/Recognizer.hpp"

#include <algorithm>
#include <functional>
#include <thread>

namespace holdkey {

namespace {

bool hasArgument(const std::vector<std::string>& args, const std::string& option) {
    return std::find(args.begin(), args.end(), option) != args.end();
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// The repeating health check: re-enables the tap whenever it finds it disabled.
struct TapHealthTimer {
    MainLoop& loop;
    eventtap::EventTap& tap;
    EventOutput& output;
    // Handle of the pending check, kept so the destructor can cancel it.
    std::shared_ptr<WorkItem> next;

    void schedule() {
        // Each run schedules the next, so the check repeats every TAP_HEALTH_INTERVAL_SEC while
        // the loop runs. The captured `this` requires the timer to outlive any run.
        next = loop.postDelayed(TAP_HEALTH_INTERVAL_SEC, [this] {
            if (!tap.isEnabled()) {
                output.diagnostic("tap was disabled without notice; re-enabling");
                tap.enable(true);
            }
            schedule();
        });
    }
    ~TapHealthTimer() {
        // Cancelling the pending item keeps it from running with a dangling `this` after
        // runHoldkey returns.
        if (next) next->cancel();
    }
};

} // namespace

int runHoldkey(const std::vector<std::string>& args, eventtap::EventSystem& events, pasteboard::Pasteboard& pasteboard,
               MainLoop& loop, EventOutput& output, int inputFd, const std::vector<FnEdgeScenario>& selfTestScenarios) {
    Recognizer rec(HelperContext{loop, events, pasteboard, output});

    // The self-test is handled before any permission query or tap, so it needs no permissions.
    if (hasArgument(args, "--self-test-fn-edges")) {
        return fnEdgeSelfTest(selfTestScenarios) ? 0 : EXIT_SELF_TEST_FAILED;
    }

    const bool inputMonitoringGranted = events.preflightListenEventAccess();
    if (hasArgument(args, "--permission-status")) {
        const bool accessibility = events.isProcessTrusted();
        // The permission report is one raw JSON line. The process then exits without creating a
        // tap.
        output.outputLine(std::string("{\"input_monitoring\":") + boolText(inputMonitoringGranted) +
                          ",\"accessibility\":" + boolText(accessibility) + "}");
        return 0;
    }
    const bool accessibilityGranted = events.isProcessTrusted();
    output.diagnostic(std::string("permissions input_monitoring=") + boolText(inputMonitoringGranted) +
                      " accessibility=" + boolText(accessibilityGranted));
    if (!inputMonitoringGranted) {
        // The request is made, but the process still exits with EXIT_INPUT_MONITORING_MISSING.
        events.requestListenEventAccess();
        output.diagnostic("Input Monitoring permission required");
        return EXIT_INPUT_MONITORING_MISSING;
    }

    auto tap = events.createTap(eventtap::keyEventMask, [&rec](eventtap::EventType type, const eventtap::KeyEvent& event) {
        return rec.handle(type, event);
    });
    if (!tap) {
        output.diagnostic("could not create event tap (needs Accessibility + Input Monitoring)");
        return EXIT_TAP_FAILED;
    }
    rec.setTap(tap.get());
    tap->enable(true);

    // These are positional arguments: args[1] equal to "1" turns on continuous mode, and args[2]
    // is a decimal trigger keycode, ignored when it does not parse.
    if (args.size() > 1 && args[1] == "1") rec.setContinuousEnabled(true);
    if (args.size() > 2) {
        if (auto keycode = parseDecimalInteger(args[2])) rec.setTriggerKeycode(*keycode);
    }

    TapHealthTimer tapHealthTimer{loop, *tap, output, nullptr};
    tapHealthTimer.schedule();
    output.diagnostic("ready");

    // The reader's final task calls loop.stop, so run() returns only after every command posted
    // before it has been handled.
    std::thread reader(readCommands, inputFd, std::ref(loop),
                       [&rec, &output](const std::string& line) { handleCommand(rec, output, line); },
                       [&loop] { loop.stop(); });
    loop.run();
    reader.join();
    // The recognizer's pointer to the tap is cleared before the tap is destroyed at the end of
    // this scope.
    rec.setTap(nullptr);
    return 0;
}

} // namespace holdkey
