/*
 * A timer whose state lives in a shared State object that the timer owns. Each scheduled work item
 * holds only a weak reference, so an item left behind by a destroyed timer finds nothing and
 * returns. resume arms the timer once and cancel stops it; every later deadline is the previous
 * one plus the interval.
 */
#include "OndrelAudio/RepeatingTimer.hpp"

#include <mutex>

namespace ondrelaudio {

struct RepeatingTimer::State {
    State(DispatchQueue& q, DispatchQueue::Duration f, DispatchQueue::Duration i, std::function<void()> h)
        : queue(q), first(f), interval(i), handler(std::move(h)) {}
    DispatchQueue& queue;
    DispatchQueue::Duration first;
    DispatchQueue::Duration interval;
    std::function<void()> handler;
    std::mutex mutex;
    bool resumed = false;
    bool cancelled = false;
    DispatchQueue::TimePoint next{};
    std::shared_ptr<DispatchWorkItem> pending;
};

RepeatingTimer::RepeatingTimer(DispatchQueue& queue, DispatchQueue::Duration first,
                               DispatchQueue::Duration interval, std::function<void()> handler)
    : state_(std::make_shared<State>(queue, first, interval, std::move(handler))) {}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::resume() {
    std::lock_guard lock(state_->mutex);
    // resume is one-shot: a second call, or any call after cancel, does nothing.
    if (state_->resumed || state_->cancelled) return;
    state_->resumed = true;
    state_->next = state_->queue.now() + state_->first;
    schedule(state_);
}

void RepeatingTimer::cancel() {
    std::lock_guard lock(state_->mutex);
    // The flag is set even before resume, so a timer cancelled early never starts.
    state_->cancelled = true;
    if (state_->pending) {
        state_->pending->cancel();
        state_->pending.reset();
    }
}

// Called with state->mutex held.
void RepeatingTimer::schedule(const std::shared_ptr<State>& state) {
    std::weak_ptr<State> weak = state;
    state->pending = std::make_shared<DispatchWorkItem>([weak] {
        auto s = weak.lock();
        if (!s) return;
        {
            std::lock_guard lock(s->mutex);
            if (s->cancelled) return;
        }
        // The handler runs without the mutex, so it may call cancel() without deadlocking on the
        // non-recursive mutex.
        s->handler();
        std::lock_guard lock(s->mutex);
        // A cancel that came during the handler stops the rescheduling here.
        if (s->cancelled) return;
        // For example, with first 1 s, resumed at t=10: the deadlines are 11, 12, 13 even when a
        // handler runs late. Deadlines the queue has already passed run back to back.
        s->next += s->interval;
        schedule(s);
    });
    state->queue.asyncAt(state->next, state->pending);
}

} // namespace ondrelaudio
