/*
 * A blocking queue of progress fractions and the emitter that drives it. ensureSession opens a
 * stream seeded with 0.0, report appends clamped values, finishSession appends 1.0 and ends it,
 * and failSession ends it with an error. Each object guards its own state with its own mutex, and
 * the emitter calls the stream while holding its own lock.
 */
#include "Solvane/Shared/ProgressEmitter.hpp"

#include <algorithm>
#include <cmath>

namespace solvane {

std::optional<double> ProgressStream::next() {
    std::unique_lock lock(mutex_);
    // Waking only on a value or the end lets a reader drain every queued value before it sees the
    // end or the error.
    changed_.wait(lock, [&] { return !values_.empty() || finished_; });
    if (!values_.empty()) {
        const double value = values_.front();
        values_.pop_front();
        return value;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
}

void ProgressStream::yield(double value) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        values_.push_back(value);
    }
    changed_.notify_all();
}

void ProgressStream::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

std::shared_ptr<ProgressStream> ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    if (stream_) return stream_;
    stream_ = std::make_shared<ProgressStream>();
    isActive_ = true;
    stream_->yield(0.0);
    return stream_;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !stream_ || std::isnan(progress)) return;
    stream_->yield(std::clamp(progress, 0.0, 1.0));
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (stream_) {
        stream_->yield(1.0);
        stream_->finish(nullptr);
    }
    // Clearing the pointer lets the next ensureSession start a fresh stream, while a reader keeps
    // the old one through its own pointer.
    stream_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (stream_) stream_->finish(std::move(error));
    stream_.reset();
    isActive_ = false;
}

} // namespace solvane
