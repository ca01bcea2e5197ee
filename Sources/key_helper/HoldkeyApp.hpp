// The key helper process from start-up to exit: options, permission checks, the tap, the command reader
// and the main loop.
#pragma once

#include "key_helper/FnEdgeTracker.hpp"

#include <string>
#include <vector>

namespace eventtap {
class EventSystem;
}
namespace pasteboard {
class Pasteboard;
}

namespace holdkey {

class EventOutput;
class MainLoop;

// Exit statuses.
inline constexpr int EXIT_INPUT_MONITORING_MISSING = 4;
inline constexpr int EXIT_TAP_FAILED = 3;
inline constexpr int EXIT_SELF_TEST_FAILED = 1;

// Runs the helper with `args` (argument 0 is the program path) and returns the exit status. Commands are
// read from `inputFd` on a thread of their own. "--self-test-fn-edges" runs `selfTestScenarios`.
int runHoldkey(const std::vector<std::string>& args, eventtap::EventSystem& events, pasteboard::Pasteboard& pasteboard,
               MainLoop& loop, EventOutput& output, int inputFd,
               const std::vector<FnEdgeScenario>& selfTestScenarios = fnEdgeRules());

} // namespace holdkey
