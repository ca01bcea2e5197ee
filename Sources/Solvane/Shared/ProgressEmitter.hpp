// Progress of a long operation as a stream of fractions from 0 to 1. The producer reports through
// ProgressEmitter (thread-safe, one operation at a time); a consumer on any thread reads the
// ProgressStream with next() until it ends or rethrows the error the session failed with.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace solvane {

class ProgressStream {
public:
    // Blocks until a value is available; nothing once the stream has ended normally (after all
    // values were read). Rethrows the session's error once the values before it were read.
    std::optional<double> next();

private:
    friend class ProgressEmitter;
    void yield(double value);
    void finish(std::exception_ptr error);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<double> values_; // unbounded
    bool finished_ = false;
    std::exception_ptr error_;
};

class ProgressEmitter {
public:
    // The open session's stream, or a new session whose stream starts with 0.0.
    std::shared_ptr<ProgressStream> ensureSession();
    // While a session is open, yields the value clamped to 0...1 (NaN is dropped).
    void report(double progress);
    // While a session is open, yields 1.0, ends the stream normally and closes the session.
    void finishSession();
    // Ends the current stream (if any) with the error and closes the session.
    void failSession(std::exception_ptr error);

private:
    std::mutex mutex_;
    std::shared_ptr<ProgressStream> stream_;
    bool isActive_ = false;
};

} // namespace solvane
