/*
 * Classifies each tapped key event, drives a three-state machine (idle, hold, latched) that emits
 * JSON events, and after each event tells the tap which keycodes it may swallow. In Fn mode
 * presses and releases come from FnEdgeTracker over the Fn flag and the Globe key; other triggers
 * use key-down, key-up or the key's state on flagsChanged. A press arms a timer that starts
 * recording after HOLD_MIN_SEC and a release commits or aborts; in continuous mode a quick second
 * press, Fn+Space or latch() locks instead. Timers and paste callbacks reach the object through
 * alive_, which the destructor nulls.
 */
#include "key_helper/Recognizer.hpp"

#include "key_helper/Constants.hpp"
#include "key_helper/EventOutput.hpp"
#include "key_helper/MainLoop.hpp"
#include "key_helper/PasteOperation.hpp"

#include <nlohmann/json.hpp>

namespace holdkey {

using eventtap::EventType;
using eventtap::Verdict;

Recognizer::Recognizer(HelperContext context)
    : context_(context), triggerKeycode_(FN_KEYCODE), alive_(std::make_shared<Recognizer*>(this)) {}

// Clearing the shared pointer makes any timer or paste callback still queued find null and return.
Recognizer::~Recognizer() {
    cancelHoldTimer();
    *alive_ = nullptr;
}

double Recognizer::nowSec() const { return context_.loop.now(); }

void Recognizer::emit(const std::string& name) {
    context_.output.diagnostic("event " + name);
    context_.output.emitJSON({{"e", name}});
}

void Recognizer::noteTyping() {
    const double now = nowSec();
    // The first key-down after start-up always reports, whatever the clock reads.
    if (typingNotified_ && now - typingNotifiedAt_ < 1.0) return;
    typingNotified_ = true;
    typingNotifiedAt_ = now;
    context_.output.emitJSON({{"e", "typing"}});
}

void Recognizer::cancelHoldTimer() {
    if (holdTimer_) holdTimer_->cancel();
    holdTimer_.reset();
}

void Recognizer::setTap(eventtap::EventTap* tap) {
    tap_ = tap;
    tapKeys_.clear();
    refreshTapKeys();
}

std::vector<std::int64_t> Recognizer::swallowableKeys() const {
    // A non-Fn trigger is always swallowable; Fn and Globe only in continuous mode, and Space only
    // while Fn is held, matching spaceRule.
    if (triggerKeycode_ != FN_KEYCODE) return {triggerKeycode_};
    if (!continuousEnabled_) return {};
    std::vector<std::int64_t> keys{FN_KEYCODE, GLOBE_KEYCODE};
    if (fnDown_) keys.push_back(SPACE_KEYCODE);
    return keys;
}

void Recognizer::refreshTapKeys() {
    if (!tap_) return;
    auto keys = swallowableKeys();
    if (keys == tapKeys_) return;
    tapKeys_ = keys;
    tap_->setSwallowableKeys(keys);
}

Verdict Recognizer::handle(EventType type, const eventtap::KeyEvent& event) {
    // Refreshing after dispatch means a change of fnDown_ made by this very event already governs
    // the next Space.
    const Verdict verdict = dispatch(type, event);
    refreshTapKeys();
    return verdict;
}

Verdict Recognizer::dispatch(EventType type, const eventtap::KeyEvent& event) {
    const std::int64_t k = event.keycode;
    const bool c = (event.flags & CONTROL_FLAG) != 0;
    const bool fnMode = triggerKeycode_ == FN_KEYCODE;

    if (type == EventType::tapDisabledByTimeout || type == EventType::tapDisabledByUserInput) {
        if (tap_) tap_->enable(true);
        return Verdict::pass;
    }
    if (type == EventType::flagsChanged && fnMode) {
        // Notes a submit request when the Control flag is set while Fn is down; the event still
        // goes on to fnModeEvent below.
        submitIntent_.note(fnDown_, c);
    } else if (type == EventType::keyUp && k == ESC_KEYCODE) {
        return Verdict::pass;
    } else if (type == EventType::keyDown) {
        if (k != triggerKeycode_ && k != GLOBE_KEYCODE) noteTyping();
        if (k == ESC_KEYCODE) {
            onEsc();
            return Verdict::pass;
        }
        if (k == SPACE_KEYCODE) return spaceRule(type);
    } else if (type == EventType::keyUp && k == SPACE_KEYCODE) {
        return spaceRule(type);
    }
    return fnMode ? fnModeEvent(type, event, c) : otherTriggerEvent(type, event, c);
}

Verdict Recognizer::spaceRule(EventType type) {
    // Space belongs to the recognizer only in Fn mode with continuous enabled and Fn held; the
    // key-up is swallowed as well, so the application never gets half a keystroke.
    if (!(triggerKeycode_ == FN_KEYCODE && continuousEnabled_ && fnDown_)) return Verdict::pass;
    if (type == EventType::keyDown) onFnSpace();
    return Verdict::swallow;
}

Verdict Recognizer::fnModeEvent(EventType type, const eventtap::KeyEvent& event, bool controlDown) {
    FnEdgeUpdate update;
    if (type == EventType::flagsChanged && event.keycode == FN_KEYCODE) {
        update = fnEdges_.update(FnEventSource::modifierFlag, (event.flags & FN_FLAG) != 0);
    } else if (type == EventType::keyDown && event.keycode == GLOBE_KEYCODE) {
        update = fnEdges_.update(FnEventSource::globeKey, true);
    } else if (type == EventType::keyUp && event.keycode == GLOBE_KEYCODE) {
        update = fnEdges_.update(FnEventSource::globeKey, false);
    } else {
        return Verdict::pass;
    }
    if (update.accepted) {
        fnDown_ = fnEdges_.down;
        if (update.press) onPress(controlDown);
        if (update.release) onRelease();
    }
    // In continuous mode every Fn and Globe event is swallowed, even one the tracker did not
    // accept.
    return continuousEnabled_ ? Verdict::swallow : Verdict::pass;
}

Verdict Recognizer::otherTriggerEvent(EventType type, const eventtap::KeyEvent& event, bool controlDown) {
    if (event.keycode != triggerKeycode_) return Verdict::pass;
    // A Control key as the trigger sets the Control flag by itself, which is no request to submit: only
    // the other Control key, held at the press, is.
    if (triggerKeycode_ == LEFT_CONTROL_KEYCODE) controlDown = context_.events.keyState(RIGHT_CONTROL_KEYCODE);
    if (triggerKeycode_ == RIGHT_CONTROL_KEYCODE) controlDown = context_.events.keyState(LEFT_CONTROL_KEYCODE);
    // A keystroke of the trigger with a shortcut modifier held, while the trigger is up, passes
    // untouched and starts nothing.
    if ((type == EventType::keyDown || type == EventType::keyUp) && !triggerDown_ &&
        (event.flags & SHORTCUT_FLAGS) != 0) {
        return Verdict::pass;
    }
    if (type == EventType::keyDown) {
        if (!triggerDown_) {
            triggerDown_ = true;
            onPress(controlDown);
        }
    } else if (type == EventType::keyUp) {
        if (triggerDown_) {
            triggerDown_ = false;
            onRelease();
        }
    } else if (type == EventType::flagsChanged) {
        // On flagsChanged the event type does not say press or release, so the key's current state
        // decides; repeated changes with the same state do nothing.
        const bool down = context_.events.keyState(event.keycode);
        if (down && !triggerDown_) {
            triggerDown_ = true;
            onPress(controlDown);
        } else if (!down && triggerDown_) {
            triggerDown_ = false;
            onRelease();
        }
    } else {
        return Verdict::pass;
    }
    return Verdict::swallow;
}

void Recognizer::onPress(bool controlDown) {
    const double now = nowSec();
    const double prev = lastPressTime_;
    lastPressTime_ = now;
    switch (state_) {
    // A press while latched ends hands-free mode; the release that follows finds state idle and
    // onRelease ignores it.
    case State::latched:
        state_ = State::idle;
        recording_ = false;
        submitIntent_.reset();
        cancelHoldTimer();
        lastToggleTime_ = now;
        emit("unlock");
        return;
    case State::hold:
        return;
    case State::idle:
        break;
    }
    // In continuous mode a press within DOUBLE_TAP_SEC of the previous press, whatever that press
    // did, latches instead of arming a new hold.
    if (continuousEnabled_ && now - prev <= DOUBLE_TAP_SEC) {
        cancelHoldTimer();
        state_ = State::latched;
        recording_ = false;
        submitIntent_.reset();
        lastToggleTime_ = now;
        emit("lock");
        return;
    }
    state_ = State::hold;
    recording_ = false;
    submitIntent_.begin(controlDown);
    cancelHoldTimer();
    emit("arm");
    // The timer captures only a weak handle, so it neither keeps the recognizer alive nor calls
    // into it after destruction.
    holdTimer_ = context_.loop.postDelayed(HOLD_MIN_SEC, [alive = std::weak_ptr<Recognizer*>(alive_)] {
        if (auto self = alive.lock(); self && *self) (*self)->onHoldElapsed();
    });
}

void Recognizer::onHoldElapsed() {
    if (state_ != State::hold || recording_) return;
    recording_ = true;
    holdTimer_.reset();
    emit("start");
}

void Recognizer::onRelease() {
    if (state_ != State::hold) return;
    cancelHoldTimer();
    const bool wasRecording = recording_;
    const bool submit = submitIntent_.take();
    recording_ = false;
    state_ = State::idle;
    // A release before the hold timer fired recorded nothing, so abort; otherwise commit, or
    // commit_submit when Control was held at the press or set while Fn was down.
    emit(wasRecording ? (submit ? "commit_submit" : "commit") : "abort");
}

void Recognizer::onFnSpace() {
    const double now = nowSec();
    // The debounce shares lastToggleTime_ with lock and unlock from presses: a Fn+Space within
    // TOGGLE_DEBOUNCE_SEC of the last toggle is ignored.
    if (now - lastToggleTime_ < TOGGLE_DEBOUNCE_SEC) return;
    lastToggleTime_ = now;
    cancelHoldTimer();
    const bool unlock = state_ == State::latched;
    state_ = unlock ? State::idle : State::latched;
    recording_ = false;
    emit(unlock ? "unlock" : "lock");
}

void Recognizer::onEsc() {
    if (state_ != State::latched) return;
    state_ = State::idle;
    recording_ = false;
    submitIntent_.reset();
    cancelHoldTimer();
    emit("cancel");
}

void Recognizer::latch() {
    if (!continuousEnabled_ || state_ != State::idle) return;
    cancelHoldTimer();
    state_ = State::latched;
    recording_ = false;
    submitIntent_.reset();
    lastToggleTime_ = nowSec();
    emit("lock");
}

void Recognizer::reset() {
    state_ = State::idle;
    recording_ = false;
    submitIntent_.reset();
    triggerDown_ = false;
    fnEdges_.down = false;
    fnDown_ = false;
    cancelHoldTimer();
    refreshTapKeys();
}

void Recognizer::setTriggerKeycode(std::int64_t k) {
    // Rejects codes outside 0 to 127, Esc (kept for cancel) and the current trigger; a real change
    // first closes a running hold or latch with its ending event, then resets.
    if (k > 127 || k < 0 || k == ESC_KEYCODE || k == triggerKeycode_) return;
    if (state_ == State::hold) {
        emit(recording_ ? "commit" : "abort");
    } else if (state_ == State::latched) {
        emit("unlock");
    }
    reset();
    triggerKeycode_ = k;
    refreshTapKeys();
}

void Recognizer::setContinuousEnabled(bool enabled) {
    continuousEnabled_ = enabled;
    refreshTapKeys();
}

void Recognizer::paste(const std::string& id, const std::string& text) {
    // A repeated id is ignored while that paste runs; once it finishes, the callback erases it and
    // the id can be used again.
    if (pasteOperations_.count(id) != 0) return;
    auto operation = std::make_shared<PasteOperation>(
        context_, id, text, [alive = std::weak_ptr<Recognizer*>(alive_)](const std::string& finishedId) {
            if (auto self = alive.lock(); self && *self) (*self)->pasteOperations_.erase(finishedId);
        });
    pasteOperations_.emplace(id, operation);
    operation->start();
}

} // namespace holdkey
