// Turns Fn level reports, from the modifier flag or from the globe key, into press and release edges.
// Once the keyboard has shown that it reports Fn as a modifier flag, globe-key reports are ignored, so a
// keyboard that sends both gives one edge per press.
#pragma once

#include <vector>

namespace holdkey {

enum class FnEventSource { modifierFlag, globeKey };

struct FnEdgeUpdate {
    bool accepted = false;
    bool press = false;
    bool release = false;
    bool operator==(const FnEdgeUpdate&) const = default;
};

struct FnEdgeTracker {
    bool down = false;
    bool sawModifierFlag = false;

    FnEdgeUpdate update(FnEventSource source, bool level);
};

// One step of a self-test scenario: a report fed to the tracker and what must come of it.
struct FnEdgeCheck {
    FnEventSource source;
    bool level;
    FnEdgeUpdate want;
    bool wantDown;
    bool wantSawModifierFlag;
};
// A scenario runs its checks in order on a fresh tracker.
using FnEdgeScenario = std::vector<FnEdgeCheck>;

// The tracker's rules as scenarios: what --self-test-fn-edges checks.
const std::vector<FnEdgeScenario>& fnEdgeRules();

// Checks the tracker against the scenarios; true when every check holds.
bool fnEdgeSelfTest(const std::vector<FnEdgeScenario>& scenarios = fnEdgeRules());

} // namespace holdkey
