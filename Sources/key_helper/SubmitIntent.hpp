// Whether the running push-to-talk should end as "commit_submit": Control held at the press, or pressed
// while Fn was down.
#pragma once

namespace holdkey {

struct SubmitIntent {
    bool requested = false;

    void begin(bool controlDown) { requested = controlDown; }
    void note(bool fnDown, bool controlDown) {
        if (fnDown && controlDown) requested = true;
    }
    bool take() {
        const bool was = requested;
        requested = false;
        return was;
    }
    void reset() { requested = false; }
};

} // namespace holdkey
