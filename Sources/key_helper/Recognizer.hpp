// The trigger-key recognizer: turns tapped key events into push-to-talk events (arm, start, commit,
// commit_submit, abort, lock, unlock, cancel, typing), decides for each event whether it passes or is
// swallowed, and keeps the running paste operations. Main thread only.
#pragma once

#include "Platform/EventTap/EventSystem.hpp"
#include "key_helper/FnEdgeTracker.hpp"
#include "key_helper/HelperContext.hpp"
#include "key_helper/SubmitIntent.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace holdkey {

class PasteOperation;
class WorkItem;

enum class State { idle, hold, latched };

class Recognizer {
public:
    explicit Recognizer(HelperContext context);
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    eventtap::Verdict handle(eventtap::EventType type, const eventtap::KeyEvent& event);

    void onPress(bool controlDown);
    void onRelease();
    void onHoldElapsed();
    void onFnSpace();
    void onEsc();

    void latch();
    void reset();
    void setTriggerKeycode(std::int64_t keycode);
    void setContinuousEnabled(bool enabled);
    void paste(const std::string& id, const std::string& text);

    void noteTyping();
    void cancelHoldTimer();
    double nowSec() const;
    void emit(const std::string& name);

    void setTap(eventtap::EventTap* tap);
    // The keys whose events this recognizer may swallow in its present mode and state.
    std::vector<std::int64_t> swallowableKeys() const;

    State state() const { return state_; }
    bool continuousEnabled() const { return continuousEnabled_; }
    std::int64_t triggerKeycode() const { return triggerKeycode_; }
    bool recording() const { return recording_; }
    bool fnDown() const { return fnDown_; }
    std::size_t runningPasteCount() const { return pasteOperations_.size(); }

private:
    eventtap::Verdict dispatch(eventtap::EventType type, const eventtap::KeyEvent& event);
    eventtap::Verdict spaceRule(eventtap::EventType type);
    eventtap::Verdict fnModeEvent(eventtap::EventType type, const eventtap::KeyEvent& event, bool controlDown);
    eventtap::Verdict otherTriggerEvent(eventtap::EventType type, const eventtap::KeyEvent& event, bool controlDown);
    void refreshTapKeys();

    HelperContext context_;
    State state_ = State::idle;
    bool continuousEnabled_ = false;
    std::int64_t triggerKeycode_;
    bool triggerDown_ = false;
    FnEdgeTracker fnEdges_;
    bool fnDown_ = false;
    SubmitIntent submitIntent_;
    bool recording_ = false;
    double lastPressTime_ = 0;
    double lastToggleTime_ = 0;
    std::shared_ptr<WorkItem> holdTimer_;
    eventtap::EventTap* tap_ = nullptr;
    std::map<std::string, std::shared_ptr<PasteOperation>> pasteOperations_;
    double typingNotifiedAt_ = 0;
    bool typingNotified_ = false;
    // Lets delayed work find out that the recognizer is gone.
    std::shared_ptr<Recognizer*> alive_;
    std::vector<std::int64_t> tapKeys_;
};

} // namespace holdkey
