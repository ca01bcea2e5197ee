/*
 * Derives Fn press and release edges from level reports and checks the tracker against
 * table-driven scenarios.
 */
#include "key_helper/FnEdgeTracker.hpp"

namespace holdkey {

FnEdgeUpdate FnEdgeTracker::update(FnEventSource source, bool level) {
    if (source == FnEventSource::modifierFlag) {
        // The flag never resets. From the first modifier-flag report on, globe-key reports return
        // a default update with accepted false and leave `down` unchanged.
        sawModifierFlag = true;
    } else if (sawModifierFlag) {
        return {};
    }
    const bool old = down;
    down = level;
    // Edges come from comparing with the previous level. True after false is a press, false after
    // true is a release, and a repeated level is accepted with neither.
    return {true, level && !old, old && !level};
}

const std::vector<FnEdgeScenario>& fnEdgeRules() {
    using S = FnEventSource;
    // Each check lists the source, the level, the expected update, then `down` and
    // `sawModifierFlag` as they must be after the call.
    static const std::vector<FnEdgeScenario> rules = {
        // Modifier-flag reports: one press, one release, repeats of a level give no edge.
        {{S::modifierFlag, true, {true, true, false}, true, true},
         {S::modifierFlag, true, {true, false, false}, true, true},
         {S::modifierFlag, false, {true, false, true}, false, true},
         {S::modifierFlag, false, {true, false, false}, false, true}},
        // Globe-key reports count until a modifier-flag report has been seen, then never again.
        {{S::globeKey, true, {true, true, false}, true, false},
         {S::globeKey, false, {true, false, true}, false, false},
         {S::modifierFlag, true, {true, true, false}, true, true},
         {S::globeKey, false, {}, true, true},
         {S::globeKey, true, {}, true, true},
         {S::modifierFlag, false, {true, false, true}, false, true},
         {S::globeKey, true, {}, false, true}},
    };
    return rules;
}

bool fnEdgeSelfTest(const std::vector<FnEdgeScenario>& scenarios) {
    for (const auto& scenario : scenarios) {
        FnEdgeTracker tracker;
        for (const auto& check : scenario) {
            const FnEdgeUpdate got = tracker.update(check.source, check.level);
            // The first mismatch fails the whole test. A fresh tracker for each scenario keeps
            // state from carrying across.
            if (got != check.want || tracker.down != check.wantDown ||
                tracker.sawModifierFlag != check.wantSawModifierFlag)
                return false;
        }
    }
    return true;
}

} // namespace holdkey
