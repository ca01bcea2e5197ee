/*
 * A bounded chunk queue: a deque plus a running sample total, all under one mutex. push appends,
 * trims the oldest whole chunks above the limit, adds them to the lifetime drop count and wakes
 * one reader. pop takes the front chunk or waits on a steady-clock deadline. close marks the ring
 * closed and wakes every reader.
 */
#include "OndrelAudioCore/AudioRing.hpp"

#include <chrono>

namespace ondrelaudio {

AudioRing::AudioRing(std::int64_t maxSamples) : maxSamples_(maxSamples) {}

std::int64_t AudioRing::push(std::vector<float> chunk) {
    if (chunk.empty()) return 0;
    std::int64_t droppedNow = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return 0;
        totalSamples_ += static_cast<std::int64_t>(chunk.size());
        chunks_.push_back(std::move(chunk));
        // The chunk just queued is never dropped by its own push, so one oversized chunk may stay.
        while (totalSamples_ > maxSamples_ && chunks_.size() >= 2) {
            const auto n = static_cast<std::int64_t>(chunks_.front().size());
            chunks_.pop_front();
            totalSamples_ -= n;
            droppedNow += n;
        }
        dropped_ += droppedNow;
    }
    // The reader is notified after the lock is released, so it does not wake only to block on the
    // mutex.
    condition_.notify_one();
    return droppedNow;
}

std::optional<std::vector<float>> AudioRing::pop(double timeout) {
    std::unique_lock lock(mutex_);
    // A monotonic deadline: a change of the wall clock must not stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout > 0 ? timeout : 0.0));
    for (;;) {
        if (!chunks_.empty()) {
            std::vector<float> chunk = std::move(chunks_.front());
            chunks_.pop_front();
            totalSamples_ -= static_cast<std::int64_t>(chunk.size());
            return chunk;
        }
        if (closed_) return std::nullopt;
        // Wake-ups loop back to the checks, so spurious ones are absorbed; after a timeout, a
        // chunk that arrived at the last moment is still returned.
        if (condition_.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (chunks_.empty()) return std::nullopt;
        }
    }
}

std::int64_t AudioRing::droppedSamples() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void AudioRing::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    condition_.notify_all();
}

} // namespace ondrelaudio
