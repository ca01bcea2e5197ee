// Turns Fn level reports, from the modifier flag or from the globe key, into press and release edges.
// Once the keyboard has shown that it reports Fn as a modifier flag, globe-key reports are ignored, so a
// keyboard that sends both gives one edge per press.
#pragma once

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

// Checks the tracker against its rules; true when every check holds.
bool fnEdgeSelfTest();

} // namespace holdkey
