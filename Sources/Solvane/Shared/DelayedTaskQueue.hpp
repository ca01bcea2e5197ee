// A small delayed-task service: one worker thread runs tasks at their deadlines, in deadline order (ties in
// the order scheduled). Tasks can be cancelled until they start. Time comes from a TaskClock: the steady
// clock by default, or a ManualTaskClock that tests advance by hand. The worker is joined when the queue
// ends (the process-wide `shared()` queue at exit); tasks still pending then are dropped unrun.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace solvane {

class TaskClock {
  public:
    using Duration = std::chrono::nanoseconds;
    virtual ~TaskClock() = default;
    // Time since an arbitrary fixed start.
    virtual Duration now() const = 0;
    // Whether waiting means letting real time pass (else the clock moves only when told to, and tells
    // its listeners).
    virtual bool realTime() const = 0;
    // Called after the clock moved (manual clocks only).
    virtual void addListener(const void* owner, std::function<void()> listener) {
        (void)owner, (void)listener;
    }
    virtual void removeListener(const void* owner) { (void)owner; }
};

class SteadyTaskClock final : public TaskClock {
  public:
    Duration now() const override;
    bool realTime() const override { return true; }
};

// A clock for tests: starts at 0 and moves only through advance(). Thread-safe.
class ManualTaskClock final : public TaskClock {
  public:
    Duration now() const override;
    bool realTime() const override { return false; }
    void advance(Duration by);
    void addListener(const void* owner, std::function<void()> listener) override;
    void removeListener(const void* owner) override;

  private:
    mutable std::mutex mutex_;
    Duration now_{0};
    std::map<const void*, std::function<void()>> listeners_;
};

class DelayedTaskQueue {
  public:
    using TaskId = std::uint64_t;

    explicit DelayedTaskQueue(std::shared_ptr<TaskClock> clock = std::make_shared<SteadyTaskClock>());
    ~DelayedTaskQueue();
    DelayedTaskQueue(const DelayedTaskQueue&) = delete;
    DelayedTaskQueue& operator=(const DelayedTaskQueue&) = delete;

    // The process-wide queue on the steady clock, joined at exit.
    static DelayedTaskQueue& shared();

    // Runs `task` on the worker once `delay` has passed (a negative delay counts as 0).
    TaskId schedule(TaskClock::Duration delay, std::function<void()> task);
    // Drops the task if it has not started; false when it already ran, runs, or never existed.
    bool cancel(TaskId id);
    // Blocks until no task is due at the clock's current time and none is running (not from a task).
    void waitUntilIdle();
    // Tasks scheduled and not yet started.
    std::size_t pendingCount() const;

    const std::shared_ptr<TaskClock>& clock() const { return clock_; }

  private:
    // Everything the worker touches; the worker holds it too, so a task may end the queue it runs on.
    struct State {
        std::shared_ptr<TaskClock> clock;
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        // (deadline, id) -> task: ordered by deadline, then by scheduling order.
        std::map<std::pair<TaskClock::Duration, TaskId>, std::function<void()>> tasks;
        std::map<TaskId, TaskClock::Duration> deadlines;
        TaskId nextId = 1;
        bool running = false;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<TaskClock> clock_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace solvane
