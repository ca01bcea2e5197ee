/*
 * Classifies the errors of download attempts and runs the wait between attempts. isRetryable and
 * isCancellation rethrow an exception_ptr to test its type, and isCancellation also follows the
 * chain of underlying errors. afterFailure, which withRetry calls after each failed attempt,
 * unwraps a RetryAfterHint, rethrows an error that ends the retries, and otherwise logs and
 * sleeps. Sleeping goes through one process-wide sleeper guarded by a mutex, which ScopedSleeper
 * swaps in and restores.
 */
#include "Solvane/Shared/Download/RetryPolicy.hpp"

#include "Platform/Networking/NetworkError.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/Shared/Download/DownloadError.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace solvane::RetryPolicy {
namespace {

// Any longer Retry-After is cut to this many seconds.
constexpr double maxRetryAfterSeconds = 30.0;

void realSleep(std::chrono::nanoseconds duration, const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so the wait ends only at the timeout or on a stop request,
    // including one made before the call.
    cv.wait_for(lock, stop, duration, [] { return false; });
    if (stop.stop_requested()) throw CancellationError();
}

std::mutex& sleeperMutex() {
    static std::mutex m;
    return m;
}

Sleeper& currentSleeper() {
    static Sleeper s = realSleep;
    return s;
}

// The error that `error` was caused by, as the platform's error chain has it.
std::exception_ptr underlyingOf(const std::exception_ptr& error, const void** address) {
    *address = nullptr;
    // Sets address to the caught object so that isCancellation can spot a cycle. An exception of
    // no known type leaves it null, and a plain std::exception ends the chain with a null result.
    try {
        std::rethrow_exception(error);
    } catch (const net::Error& e) {
        *address = &e;
        return e.underlying();
    } catch (const std::nested_exception& e) {
        *address = dynamic_cast<const void*>(&e);
        return e.nested_ptr();
    } catch (const std::exception& e) {
        *address = &e;
    } catch (...) {
    }
    return nullptr;
}

bool isCancellationObject(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const net::Error& e) {
        return e.code() == net::Error::Code::cancelled;
    } catch (const std::system_error& e) {
        return e.code() == std::errc::operation_canceled;
    } catch (...) {
    }
    return false;
}

} // namespace

// describeError reads the member, not the moved-from parameter, which relies on underlying_ being
// declared before description_.
RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : underlying_(std::move(underlying)), retryAfter_(retryAfter), description_(describeError(underlying_)) {}

void sleep(std::chrono::nanoseconds duration, const std::stop_token& stop) {
    Sleeper sleeper;
    {
        std::lock_guard lock(sleeperMutex());
        // The sleeper is copied under the lock and called outside it, so a long sleep holds no
        // mutex.
        sleeper = currentSleeper();
    }
    sleeper(duration, stop);
}

ScopedSleeper::ScopedSleeper(Sleeper sleeper) {
    std::lock_guard lock(sleeperMutex());
    previous_ = std::exchange(currentSleeper(), std::move(sleeper));
}

// Restores the sleeper this one replaced, so nested ScopedSleepers give the right result only when
// they end in reverse order.
ScopedSleeper::~ScopedSleeper() {
    std::lock_guard lock(sleeperMutex());
    currentSleeper() = std::move(previous_);
}

bool isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const net::Error& e) {
        using C = net::Error::Code;
        switch (e.code()) {
        case C::timedOut:
        case C::cannotConnectToHost:
        case C::cannotFindHost:
        case C::networkConnectionLost:
        case C::notConnectedToInternet:
        case C::dnsLookupFailed:
        case C::secureConnectionFailed:
        case C::resourceUnavailable: return true;
        default: return false;
        }
    } catch (const DownloadError& e) {
        switch (e.kind()) {
        case DownloadError::Kind::rateLimited:
        case DownloadError::Kind::invalidArtifact: return true;
        case DownloadError::Kind::downloadFailed:
            try {
                if (e.underlying()) std::rethrow_exception(e.underlying());
            } catch (const net::HTTPStatusError& http) {
                // Only a server-side status retries: 503 does and 404 does not. Any other
                // underlying error is final.
                return http.statusCode() >= 500 && http.statusCode() <= 599;
            } catch (...) {
            }
            return false;
        default: return false;
        }
    } catch (...) {
    }
    return false;
}

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    std::set<const void*> visited;
    std::exception_ptr current = error;
    while (current) {
        if (isCancellationObject(current)) return true;
        const void* address = nullptr;
        std::exception_ptr next = underlyingOf(current, &address);
        // Stops at an error of unknown type or one already visited, so a cyclic chain cannot loop
        // forever.
        if (address == nullptr || !visited.insert(address).second) return false;
        current = next;
    }
    return false;
}

namespace detail {

void afterFailure(std::string_view label, int attempt, int maxAttempts, double minBackoff, const AppLogger& logger,
                  const std::exception_ptr& thrown, const std::stop_token& stop) {
    std::exception_ptr error = thrown;
    double hint = 0;
    try {
        std::rethrow_exception(thrown);
    } catch (const RetryAfterHint& h) {
        error = h.underlying();
        hint = h.retryAfter();
    } catch (...) {
    }
    // The unwrapped error is rethrown, so a RetryAfterHint never leaves withRetry.
    if (attempt >= maxAttempts || !isRetryable(error)) std::rethrow_exception(error);

    const double backoff = minBackoff * std::pow(2.0, attempt - 1);
    const double cappedHint = std::min(hint, maxRetryAfterSeconds);
    // Example: minBackoff 1 on attempt 2 gives backoff 2. A Retry-After of 5 then gives a delay of
    // 5 and a log that names the server, and a Retry-After of 120 is cut to 30.
    const double delay = backoff <= cappedHint ? cappedHint : backoff;
    char delayText[32];
    std::snprintf(delayText, sizeof delayText, "%.1f", delay);
    logger.warning("Download attempt " + std::to_string(attempt) + " for " + std::string(label) +
                   " failed: " + describeError(error) + ". Retrying in " + delayText + "s" +
                   (backoff < cappedHint ? " (server Retry-After)" : "") + ".");
    // With the real sleeper, a stop during this wait throws CancellationError out of withRetry.
    sleep(std::chrono::nanoseconds(static_cast<std::int64_t>(delay * 1e9)), stop);
}

} // namespace detail
} // namespace solvane::RetryPolicy
