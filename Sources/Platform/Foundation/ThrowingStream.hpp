// An unbounded stream of values from one producer thread to one consumer thread that ends normally or with
// the producer's error. The producer learns when the consumer has gone (yield reports `terminated`), so it
// can stop early; the consumer's wait can be cancelled. Shared by both sides through std::shared_ptr.
//
//   auto stream = std::make_shared<foundation::ThrowingStream<Chunk>>();
//   producer: stream->yield(chunk); ... stream->finish();          (or
//   stream->finish(std::current_exception())) consumer: while (auto chunk = stream->next(stop)) { ... }
//   (rethrows the producer's error at its place)
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace foundation {

template <typename T> class ThrowingStream {
  public:
    enum class YieldResult { enqueued, terminated };

    ThrowingStream() = default;
    ThrowingStream(const ThrowingStream&) = delete;
    ThrowingStream& operator=(const ThrowingStream&) = delete;
    ~ThrowingStream() = default;

    // Queues a value; `terminated` (and the value dropped) once the stream has finished or the consumer has
    // gone.
    YieldResult yield(T value) {
        {
            std::lock_guard lock(mutex_);
            if (finished_ || terminated_) return YieldResult::terminated;
            items_.push_back(std::move(value));
        }
        ready_.notify_all();
        return YieldResult::enqueued;
    }

    // Ends the stream after the queued values; with an error, next() throws it once they are taken. Only the
    // first finish counts.
    void finish(std::exception_ptr error = nullptr) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            error_ = std::move(error);
        }
        ready_.notify_all();
    }

    // The next value, waiting for one. Nothing at the normal end or when `stop` is requested while waiting;
    // the producer's error, rethrown, at the end of a failed stream.
    std::optional<T> next(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stop, [&] { return finished_ || !items_.empty(); });
        if (!items_.empty()) {
            T value = std::move(items_.front());
            items_.pop_front();
            return value;
        }
        if (finished_ && error_) std::rethrow_exception(error_);
        return std::nullopt;
    }

    // The consumer has gone: queued values are dropped and every later yield reports `terminated`.
    void terminate() {
        {
            std::lock_guard lock(mutex_);
            terminated_ = true;
            items_.clear();
        }
        ready_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<T> items_;
    bool finished_ = false;
    bool terminated_ = false;
    std::exception_ptr error_;
};

} // namespace foundation
