// The main loop of the key helper: tasks posted from any thread, delayed work items that can be cancelled,
// and file descriptors (window-system connections) whose events it dispatches. Everything it runs, runs on
// the thread that called run().
#pragma once

#include <functional>
#include <memory>

namespace holdkey {

// Delayed work that can be cancelled before it runs. Cancelling drops the work at once.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> body) : body_(std::move(body)) {}
    void cancel() {
        cancelled_ = true;
        body_ = nullptr;
    }
    bool isCancelled() const { return cancelled_; }
    // Runs the body unless cancelled; a work item runs at most once.
    void perform() {
        if (cancelled_ || !body_) return;
        auto body = std::move(body_);
        body_ = nullptr;
        body();
    }

private:
    std::function<void()> body_;
    bool cancelled_ = false;
};

class MainLoop {
public:
    virtual ~MainLoop() = default;
    // Seconds of system uptime.
    virtual double now() const = 0;
    // Runs the task on the main loop soon, after the tasks posted before it. Safe from any thread.
    virtual void post(std::function<void()> task) = 0;
    // Runs the work item's body `seconds` from now unless it is cancelled first. Main thread only.
    virtual std::shared_ptr<WorkItem> postDelayed(double seconds, std::function<void()> body) = 0;
    // Runs until stop() is called from a task.
    virtual void run() = 0;
    virtual void stop() = 0;
};

} // namespace holdkey
