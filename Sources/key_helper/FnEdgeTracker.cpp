#include "key_helper/FnEdgeTracker.hpp"

namespace holdkey {

FnEdgeUpdate FnEdgeTracker::update(FnEventSource source, bool level) {
    if (source == FnEventSource::modifierFlag) {
        sawModifierFlag = true;
    } else if (sawModifierFlag) {
        return {};
    }
    const bool old = down;
    down = level;
    return {true, level && !old, old && !level};
}

bool fnEdgeSelfTest() {
    bool ok = true;
    auto expect = [&](FnEdgeTracker& t, FnEventSource s, bool level, FnEdgeUpdate want, bool wantDown) {
        ok = ok && t.update(s, level) == want && t.down == wantDown;
    };
    using S = FnEventSource;
    {
        // Modifier-flag reports: one press, one release, repeats of a level give no edge.
        FnEdgeTracker t;
        expect(t, S::modifierFlag, true, {true, true, false}, true);
        expect(t, S::modifierFlag, true, {true, false, false}, true);
        expect(t, S::modifierFlag, false, {true, false, true}, false);
        expect(t, S::modifierFlag, false, {true, false, false}, false);
        ok = ok && t.sawModifierFlag;
    }
    {
        // Globe-key reports count until a modifier-flag report has been seen, then never again.
        FnEdgeTracker t;
        expect(t, S::globeKey, true, {true, true, false}, true);
        expect(t, S::globeKey, false, {true, false, true}, false);
        ok = ok && !t.sawModifierFlag;
        expect(t, S::modifierFlag, true, {true, true, false}, true);
        expect(t, S::globeKey, false, {}, true);
        expect(t, S::globeKey, true, {}, true);
        expect(t, S::modifierFlag, false, {true, false, true}, false);
        expect(t, S::globeKey, true, {}, false);
    }
    return ok;
}

} // namespace holdkey
