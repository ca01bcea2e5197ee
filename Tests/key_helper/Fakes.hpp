// Test doubles of the key helper's surroundings: a main loop on a virtual clock, a keyboard, a
// pasteboard, and the two output channels caught in pipes.
#pragma once

#include "Platform/EventTap/EventSystem.hpp"
#include "Platform/Pasteboard/Pasteboard.hpp"
#include "key_helper/EventOutput.hpp"
#include "key_helper/MainLoop.hpp"

#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace holdkey::test {

// Time moves only when a test advances it; due work runs in time order.
class VirtualMainLoop final : public MainLoop {
public:
    // The virtual clock, which starts at 1000.0.
    double now() const override { return now_; }
    // Takes the lock because post may be called from another thread. runPosted holds the lock only
    // while popping, so a task may post more tasks without deadlocking.
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
    }
    // The key (due time, sequence) orders timers by time and then by the order they were posted,
    // so two timers with the same due time run first in, first out.
    std::shared_ptr<WorkItem> postDelayed(double seconds, std::function<void()> body) override {
        auto item = std::make_shared<WorkItem>(std::move(body));
        timers_.emplace(std::make_pair(now_ + seconds, sequence_++), item);
        return item;
    }
    // run only drains the posted tasks and never blocks; time advances only through advanceTo.
    void run() override { runPosted(); }
    void stop() override {}

    // Pops one task at a time and runs it outside the lock, so tasks posted while a task runs are
    // handled in the same call.
    void runPosted() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return;
                task = std::move(posted_.front());
                posted_.pop_front();
            }
            task();
        }
    }
    // Moves the clock to `time`, running posted tasks and every timer due on the way.
    void advanceTo(double time) {
        runPosted();
        // Looks at the earliest entry again on every pass, so a timer that a performed timer
        // schedules within `time` still runs during this advance.
        while (!timers_.empty() && timers_.begin()->first.first <= time) {
            auto item = timers_.begin()->second;
            // The clock moves to each timer's due time before the timer runs, so its body sees
            // that time in now(); a read scheduled 0.05 s after 1000.0 sees 1000.05.
            now_ = std::max(now_, timers_.begin()->first.first);
            // The entry is erased before perform, so the body may schedule new timers without
            // disturbing the one that is running.
            timers_.erase(timers_.begin());
            item->perform();
            runPosted();
        }
        // After the last due timer, the clock still moves on to the requested time.
        now_ = std::max(now_, time);
        runPosted();
    }
    void advance(double seconds) { advanceTo(now_ + seconds); }

private:
    // A nonzero start; the recognizer tests compute absolute times as 1000.0 plus a step offset.
    double now_ = 1000.0;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::multimap<std::pair<double, int>, std::shared_ptr<WorkItem>> timers_;
    int sequence_ = 0;
};

class FakeTap final : public eventtap::EventTap {
public:
    bool isEnabled() const override { return enabled; }
    void enable(bool e) override {
        enabled = e;
        ++enableCalls;
    }
    // Also copies the list through log, so the event system keeps the last list even after the tap
    // is gone.
    void setSwallowableKeys(const std::vector<std::int64_t>& keycodes) override {
        swallowable = keycodes;
        if (log) *log = keycodes;
    }

    bool enabled = false;
    int enableCalls = 0;
    std::vector<std::int64_t> swallowable;
    // Set by FakeEventSystem::createTap to point at its lastSwallowable.
    std::vector<std::int64_t>* log = nullptr;
    eventtap::TapCallback callback;
};

class FakeEventSystem final : public eventtap::EventSystem {
public:
    bool preflightListenEventAccess() override { return inputMonitoring; }
    void requestListenEventAccess() override { ++requests; }
    bool isProcessTrusted() override { return accessibility; }
    // Returns null when tapPossible is false. Otherwise it records the mask and keeps a non-owning
    // pointer in tap; the caller owns the returned object.
    std::unique_ptr<eventtap::EventTap> createTap(std::uint64_t mask, eventtap::TapCallback cb) override {
        if (!tapPossible) return nullptr;
        tapMask = mask;
        auto t = std::make_unique<FakeTap>();
        t->callback = std::move(cb);
        t->log = &lastSwallowable;
        tap = t.get();
        return t;
    }
    // Answers from keysDown, which the tests fill to simulate held modifier keys.
    bool keyState(std::int64_t keycode) override { return keysDown.count(keycode) != 0; }
    // Events are created with flags 0. Returning nullopt when canCreateEvents is false is what
    // drives the key_event_failed case.
    std::optional<eventtap::KeyboardEvent> createKeyboardEvent(std::int64_t keycode, bool keyDown) override {
        if (!canCreateEvents) return std::nullopt;
        return eventtap::KeyboardEvent{keycode, keyDown, 0};
    }
    // Records the event first, then runs the onPost hook synchronously, so a destination can
    // schedule its read during the post.
    void post(const eventtap::KeyboardEvent& event) override {
        posted.push_back(event);
        if (onPost) onPost(event);
    }

    bool inputMonitoring = true;
    bool accessibility = true;
    bool tapPossible = true;
    bool canCreateEvents = true;
    int requests = 0;
    std::uint64_t tapMask = 0;
    FakeTap* tap = nullptr;
    std::set<std::int64_t> keysDown;
    std::vector<std::int64_t> lastSwallowable;
    std::vector<eventtap::KeyboardEvent> posted;
    std::function<void(const eventtap::KeyboardEvent&)> onPost;
};

// Items with eagerly read data; a writer may fail; readers and other writers are simulated.
class FakePasteboard final : public pasteboard::Pasteboard {
public:
    using Item = std::vector<std::pair<std::string, pasteboard::Bytes>>;

    std::int64_t changeCount() override { return count; }
    // The other application's items come first and the written items after them, so an index at or
    // past current.size() selects written[i - current.size()].
    std::size_t itemCount() override { return current.size() + written.size(); }
    std::vector<std::string> types(std::size_t i) override {
        if (i < current.size()) {
            std::vector<std::string> t;
            for (auto& p : current[i]) t.push_back(p.first);
            return t;
        }
        return written[i - current.size()]->types();
    }
    // unreadable affects only the other application's items; data for written items comes from
    // their provider through dataForType.
    std::optional<pasteboard::Bytes> data(std::size_t i, const std::string& type) override {
        if (i < current.size()) {
            if (unreadable) return std::nullopt;
            for (auto& p : current[i]) {
                if (p.first == type) return p.second;
            }
            return std::nullopt;
        }
        return written[i - current.size()]->dataForType(*this, type);
    }
    // Empties both lists, counts the call and returns the raised change count.
    std::int64_t clearContents() override {
        current.clear();
        written.clear();
        ++clears;
        return ++count;
    }
    // Each call with failNextWrites above zero uses up one failure and leaves the contents and
    // count unchanged. A successful write appends and does not clear.
    bool writeObjects(const std::vector<std::shared_ptr<pasteboard::PasteboardItem>>& items) override {
        if (failNextWrites > 0) {
            --failNextWrites;
            return false;
        }
        for (auto& item : items) written.push_back(item);
        ++count;
        return true;
    }

    // What a reader of a type gets from the item on top (asks providers).
    std::optional<std::string> read(const std::string& type) {
        if (itemCount() == 0) return std::nullopt;
        auto d = data(0, type);
        if (!d) return std::nullopt;
        return std::string(d->begin(), d->end());
    }
    // Another application replaces the contents.
    void externalWrite(std::vector<Item> items) {
        current = std::move(items);
        written.clear();
        ++count;
    }
    // Everything on the pasteboard as plain pairs, reading data without asking providers twice.
    std::vector<Item> contents() {
        std::vector<Item> out;
        for (std::size_t i = 0; i < itemCount(); ++i) {
            Item item;
            for (auto& t : types(i)) {
                if (auto d = data(i, t)) item.emplace_back(t, *d);
            }
            out.push_back(item);
        }
        return out;
    }

    std::vector<Item> current;
    std::vector<std::shared_ptr<pasteboard::PasteboardItem>> written;
    // Starts at 1, and each clear, successful write or external write raises it by one.
    std::int64_t count = 1;
    int clears = 0;
    int failNextWrites = 0;
    // The other application's items list types whose data cannot be read.
    bool unreadable = false;
};

inline pasteboard::Bytes bytes(const std::string& s) { return pasteboard::Bytes(s.begin(), s.end()); }

// Standard output and standard error of the helper, each in a pipe.
class CapturedOutput {
public:
    // The pipes are made first because EventOutput is given their write ends.
    CapturedOutput() {
        makePipe(out_);
        makePipe(err_);
        output = std::make_unique<EventOutput>(out_[1], err_[1]);
    }
    ~CapturedOutput() {
        for (int fd : {out_[0], out_[1], err_[0], err_[1]}) ::close(fd);
    }
    // The standard-output lines written since the last call, parsed.
    std::vector<nlohmann::json> events() {
        std::vector<nlohmann::json> list;
        for (auto& line : lines(out_[0], outPending_)) list.push_back(nlohmann::json::parse(line));
        return list;
    }
    // Only the "e" of each event.
    std::vector<std::string> names() {
        std::vector<std::string> list;
        for (auto& e : events()) list.push_back(e["e"]);
        return list;
    }
    // stdoutLines and events share outPending_, so whichever one is called first consumes the
    // lines the other would have returned.
    std::vector<std::string> stdoutLines() { return lines(out_[0], outPending_); }
    std::vector<std::string> stderrLines() { return lines(err_[0], errPending_); }

    std::unique_ptr<EventOutput> output;

private:
    // The read end is non-blocking, so lines() returns once the pipe is drained. The write end is
    // enlarged to 1 << 20 = 1048576 bytes, so output written on the test's own thread does not
    // block before it is read.
    static void makePipe(int fds[2]) {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    }
    // Reads until the pipe is empty and returns only complete lines; a trailing partial line stays
    // in pending for the next call.
    static std::vector<std::string> lines(int fd, std::string& pending) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) pending.append(buffer, static_cast<std::size_t>(n));
        std::vector<std::string> list;
        std::size_t start = 0;
        // With pending "a\nb", the list gets "a", start ends at 2, and "b" stays pending.
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            list.push_back(pending.substr(start, nl - start));
        }
        pending.erase(0, start);
        return list;
    }
    int out_[2];
    int err_[2];
    std::string outPending_;
    std::string errPending_;
};

} // namespace holdkey::test
