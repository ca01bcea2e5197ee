/*
 * A dispatch queue whose items sit in a map keyed by (deadline, sequence). The earliest deadline
 * runs first, and items with equal deadlines run in submission order. One thread in run() sleeps
 * on the condition variable until the first deadline and performs items with the mutex released.
 * asyncAt wakes it so it can check again when an earlier item arrives.
 */
#include "OndrelAudio/SerialQueue.hpp"

#include <future>
#include <pthread.h>

namespace ondrelaudio {

SerialQueue::SerialQueue(std::string label) : DispatchQueue(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The join waits for the item that is running; run() checks stopping_ before anything else, so
    // pending items are never performed.
    if (thread_.joinable()) thread_.join();
}

DispatchQueue::TimePoint SerialQueue::now() const {
    return std::chrono::duration_cast<TimePoint>(std::chrono::steady_clock::now().time_since_epoch());
}

void SerialQueue::asyncAt(TimePoint deadline, std::shared_ptr<DispatchWorkItem> item) {
    {
        std::lock_guard lock(mutex_);
        // The growing sequence number breaks ties between equal deadlines and keeps keys unique.
        items_.emplace(std::make_pair(deadline, sequence_++), std::move(item));
    }
    wake_.notify_all();
}

// Blocks until `work` has run on the queue thread, so it must not be called from that thread: the
// item could never run and the wait would not end.
void SerialQueue::sync(std::function<void()> work) {
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

void SerialQueue::run() {
    // Thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), label().substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (items_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = items_.begin();
        const TimePoint due = first->first.first;
        if (due > now()) {
            wake_.wait_until(lock, std::chrono::steady_clock::time_point(
                                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(due)));
            continue;
        }
        // The item is taken out and erased before unlocking, so work it does, such as asyncAt from
        // inside the item, cannot touch its own entry.
        auto item = std::move(first->second);
        items_.erase(first);
        lock.unlock();
        item->perform();
        // The item is released before the lock is taken again, so whatever it captured is
        // destroyed without the mutex held.
        item.reset();
        lock.lock();
    }
}

} // namespace ondrelaudio
