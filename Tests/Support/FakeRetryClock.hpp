// Replaces the download retry sleeper for a test's lifetime: records each requested wait (seconds)
// and returns at once, or throws CancellationError when the token is already triggered.
#pragma once

#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/Shared/Download/RetryPolicy.hpp"

#include <mutex>
#include <vector>

namespace ondrel::test {

class FakeRetryClock {
public:
    std::vector<double> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> sleeps_;
    solvane::RetryPolicy::ScopedSleeper scope_{[this](std::chrono::nanoseconds d, const std::stop_token& stop) {
        if (stop.stop_requested()) throw solvane::CancellationError();
        std::lock_guard lock(mutex_);
        sleeps_.push_back(static_cast<double>(d.count()) / 1e9);
    }};
};

} // namespace ondrel::test
