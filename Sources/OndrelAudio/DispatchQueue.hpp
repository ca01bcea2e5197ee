// Serial work queues in the manner of dispatch queues: work runs one item at a time, in order of due
// time, and delayed items can be cancelled before they run. SerialQueue runs on its own thread and the
// monotonic clock; tests drive the same interface on a virtual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ondrelaudio {

// A unit of work that can be cancelled until it starts running.
class DispatchWorkItem {
public:
    explicit DispatchWorkItem(std::function<void()> work);
    void cancel();
    bool isCancelled() const;
    // Runs the work unless cancelled.
    void perform();

private:
    std::function<void()> work_;
    std::atomic<bool> cancelled_{false};
};

class DispatchQueue {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::nanoseconds; // since the queue clock's epoch

    explicit DispatchQueue(std::string label) : label_(std::move(label)) {}
    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }

    // The queue clock's current time (monotonic).
    virtual TimePoint now() const = 0;
    // Runs `item` on the queue at `deadline` (at once when it has passed), unless it was cancelled.
    virtual void asyncAt(TimePoint deadline, std::shared_ptr<DispatchWorkItem> item) = 0;
    // Runs `work` on the queue and waits until it has run. Never call it from the queue itself.
    virtual void sync(std::function<void()> work) = 0;

    void async(std::function<void()> work);
    void asyncAfter(Duration delay, std::shared_ptr<DispatchWorkItem> item);

private:
    std::string label_;
};

// Seconds as a queue duration.
inline DispatchQueue::Duration seconds(double s) {
    return std::chrono::duration_cast<DispatchQueue::Duration>(std::chrono::duration<double>(s));
}

} // namespace ondrelaudio
