/*
 * Implements the clocks and the worker of the delayed-task queue. schedule and cancel edit two
 * maps under the State mutex: `tasks`, keyed by (deadline, id), and `deadlines`, keyed by id,
 * which lets cancel rebuild a task's key. The worker in run takes the earliest entry, waits on
 * `wake` until it is due, then runs it outside the lock. A manual clock's waits have no timeout,
 * so each queue registers a listener that wakes its worker when the clock advances. `idle` is
 * signalled whenever nothing is due or running, which is what waitUntilIdle waits for.
 */
#include "Solvane/Shared/DelayedTaskQueue.hpp"

namespace solvane {

TaskClock::Duration SteadyTaskClock::now() const {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

TaskClock::Duration ManualTaskClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// Listeners are copied under the lock and called after it is released, so a listener can take a
// queue's mutex, or add or remove listeners, without deadlocking on this clock's mutex.
void ManualTaskClock::advance(Duration by) {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        for (const auto& [owner, listener] : listeners_)
            listeners.push_back(listener);
    }
    for (const auto& listener : listeners)
        listener();
}

// Keyed by owner, so a second call with the same owner replaces the earlier listener.
void ManualTaskClock::addListener(const void* owner, std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listeners_[owner] = std::move(listener);
}

void ManualTaskClock::removeListener(const void* owner) {
    std::lock_guard lock(mutex_);
    listeners_.erase(owner);
}

// The listener holds only a weak pointer, so the clock never keeps the State alive, and a call
// after the State has ended does nothing.
DelayedTaskQueue::DelayedTaskQueue(std::shared_ptr<TaskClock> clock)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {
    state_->clock = clock_;
    std::weak_ptr<State> weak = state_;
    clock_->addListener(this, [weak] {
        if (auto state = weak.lock()) {
            // Taking the lock orders the notification after a wait that has just read the time.
            std::lock_guard lock(state->mutex);
            state->wake.notify_all();
        }
    });
    worker_ = std::thread([state = state_] { run(state); });
}

// The listener is removed first so the clock stops calling into this queue. Both maps are cleared
// under the lock, so the worker finds nothing more to run.
DelayedTaskQueue::~DelayedTaskQueue() {
    clock_->removeListener(this);
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->tasks.clear();
        state_->deadlines.clear();
    }
    state_->wake.notify_all();
    state_->idle.notify_all();
    // A task that ends the queue it runs on cannot join its own thread; the worker keeps the state alive
    // and stops after that task.
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

DelayedTaskQueue& DelayedTaskQueue::shared() {
    static DelayedTaskQueue queue;
    return queue;
}

DelayedTaskQueue::TaskId DelayedTaskQueue::schedule(TaskClock::Duration delay, std::function<void()> task) {
    // The clock is read before the lock is taken. For example, with the clock at 5 s, a delay of
    // -2 s gives a deadline of 5 s (due at once), and a delay of 3 s gives 8 s.
    const TaskClock::Duration deadline = clock_->now() + std::max(delay, TaskClock::Duration::zero());
    std::lock_guard lock(state_->mutex);
    // Ids start at 1 and only increase, so tasks with the same deadline run in the order they were
    // scheduled.
    const TaskId id = state_->nextId++;
    state_->tasks.emplace(std::make_pair(deadline, id), std::move(task));
    state_->deadlines.emplace(id, deadline);
    state_->wake.notify_all();
    return id;
}

bool DelayedTaskQueue::cancel(TaskId id) {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->deadlines.find(id);
    if (found == state_->deadlines.end()) return false;
    state_->tasks.erase({found->second, id});
    state_->deadlines.erase(found);
    // Removing the earliest task can leave nothing due, which may satisfy the condition
    // waitUntilIdle is waiting on.
    state_->idle.notify_all();
    return true;
}

std::size_t DelayedTaskQueue::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}

void DelayedTaskQueue::waitUntilIdle() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] {
        const State& s = *state_;
        return s.stopping ||
               (!s.running && (s.tasks.empty() || s.tasks.begin()->first.first > clock_->now()));
    });
}

// A real clock waits at most until the earliest deadline. A manual clock waits until schedule or
// the clock's listener notifies `wake`.
void DelayedTaskQueue::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
        if (state->tasks.empty()) {
            state->idle.notify_all();
            state->wake.wait(lock);
            continue;
        }
        const auto first = state->tasks.begin();
        const TaskClock::Duration now = state->clock->now();
        if (first->first.first > now) {
            state->idle.notify_all();
            if (state->clock->realTime()) {
                state->wake.wait_for(lock, first->first.first - now);
            } else {
                state->wake.wait(lock);
            }
            continue;
        }
        // The task and both of its map entries are removed before unlocking, so cancel returns
        // false for it and pendingCount no longer counts it.
        std::function<void()> task = std::move(first->second);
        state->deadlines.erase(first->first.second);
        state->tasks.erase(first);
        // `running` keeps waitUntilIdle blocked while the task runs without the lock.
        state->running = true;
        lock.unlock();
        task();
        task = nullptr; // what the task captured ends here, outside the lock
        lock.lock();
        state->running = false;
    }
    state->idle.notify_all();
}

} // namespace solvane
