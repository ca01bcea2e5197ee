// Decides whether a failed download operation is tried again, how long to wait first, and whether
// an error means the work was cancelled. Waiting is a sleep on a std::stop_token through a sleeper
// that tests replace (ScopedSleeper), so back-offs cost no time there and cancellation wins at once.
#pragma once

#include "Solvane/Shared/AppLogger.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace solvane::RetryPolicy {

// Wraps an attempt's error with the wait the server asked for. withRetry always unwraps it.
class RetryAfterHint : public std::exception {
public:
    RetryAfterHint(std::exception_ptr underlying, double retryAfter);
    const char* what() const noexcept override { return description_.c_str(); }
    const std::exception_ptr& underlying() const { return underlying_; }
    double retryAfter() const { return retryAfter_; }

private:
    std::exception_ptr underlying_;
    double retryAfter_;
    std::string description_;
};

// Waits for a duration unless the token is triggered first; throws CancellationError when it is.
using Sleeper = std::function<void(std::chrono::nanoseconds, const std::stop_token&)>;

// The sleeper withRetry uses: the real one unless a ScopedSleeper replaces it.
void sleep(std::chrono::nanoseconds duration, const std::stop_token& stop);

// Replaces the process-wide sleeper for its lifetime (tests: a fake clock).
class ScopedSleeper {
public:
    explicit ScopedSleeper(Sleeper sleeper);
    ~ScopedSleeper();
    ScopedSleeper(const ScopedSleeper&) = delete;
    ScopedSleeper& operator=(const ScopedSleeper&) = delete;

private:
    Sleeper previous_;
};

bool isRetryable(const std::exception_ptr& error);
bool isCancellation(const std::exception_ptr& error);

namespace detail {
// After a failed attempt: rethrows the (unwrapped) error when it is final, else logs and sleeps.
void afterFailure(std::string_view label, int attempt, int maxAttempts, double minBackoff, const AppLogger& logger,
                  const std::exception_ptr& error, const std::stop_token& stop);
} // namespace detail

// Runs operation(attempt) until it succeeds, the error is not retryable, or maxAttempts ran out
// (maxAttempts >= 1). Back-off is minBackoff * 2^(attempt-1), or the server's Retry-After (at most 30 s)
// when that is longer. Throws the last error, never a RetryAfterHint.
template <class Operation>
auto withRetry(std::string_view label, int maxAttempts, double minBackoff, const AppLogger& logger,
               Operation&& operation, const std::stop_token& stop = {}) -> decltype(operation(1)) {
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr error;
        try {
            return operation(attempt);
        } catch (...) {
            error = std::current_exception();
        }
        detail::afterFailure(label, attempt, maxAttempts, minBackoff, logger, error, stop);
    }
}

} // namespace solvane::RetryPolicy
