// A closeable channel that carries values from any number of producer threads to any number of consumers,
// in the order they were sent. Bounded channels make senders wait for room; unbounded ones never block.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace foundation {

template <typename T> class Channel {
  public:
    static constexpr std::size_t unbounded = 0;

    // `capacity` is the most values the channel holds before `send` waits; `unbounded` never waits.
    explicit Channel(std::size_t capacity = unbounded) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues `value`, waiting for room in a bounded channel. False (and the value dropped) when the channel
    // is closed, before or while waiting, or when `stop` is requested while waiting.
    bool send(T value, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (capacity_ != unbounded &&
            !notFull_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) {
            return false;
        }
        if (closed_) return false;
        items_.push_back(std::move(value));
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // Queues `value` only if that needs no waiting: false when the channel is closed or full.
    bool trySend(T value) {
        std::unique_lock lock(mutex_);
        if (closed_ || (capacity_ != unbounded && items_.size() >= capacity_)) return false;
        items_.push_back(std::move(value));
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    // The oldest value, waiting for one while the channel is open. Nothing once the channel is closed and
    // drained, or when `stop` is requested while waiting. Values sent before `close` are still delivered.
    std::optional<T> receive(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
        return takeLocked(lock);
    }

    // The oldest value if one is queued, without waiting.
    std::optional<T> tryReceive() {
        std::unique_lock lock(mutex_);
        return takeLocked(lock);
    }

    // Refuses further sends and wakes every waiting sender and receiver. Closing twice is harmless. The
    // first close runs the termination callback on the closing thread, after the channel's lock is released.
    void close() {
        std::function<void()> terminated;
        {
            std::lock_guard lock(mutex_);
            if (!closed_) terminated = std::move(onTermination_);
            closed_ = true;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
        if (terminated) terminated();
    }

    // Runs `callback` once, when the channel is first closed, by whichever side closes it; at once (on this
    // thread) when it is closed already. Replaces a callback set before.
    void setOnTermination(std::function<void()> callback) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                onTermination_ = std::move(callback);
                return;
            }
        }
        if (callback) callback();
    }

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

  private:
    std::optional<T> takeLocked(std::unique_lock<std::mutex>& lock) {
        if (items_.empty()) return std::nullopt;
        std::optional<T> value(std::move(items_.front()));
        items_.pop_front();
        lock.unlock();
        notFull_.notify_one();
        return value;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any notEmpty_;
    std::condition_variable_any notFull_;
    std::deque<T> items_;
    bool closed_ = false;
    std::function<void()> onTermination_;
};

} // namespace foundation
