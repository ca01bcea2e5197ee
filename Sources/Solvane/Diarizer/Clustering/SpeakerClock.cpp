/*
 * Holds the override in function-local statics guarded by a mutex. now() copies the override under
 * the lock and calls it unlocked, so an override can itself call now(); each ScopedOverride saves
 * the override it replaces and restores it.
 */
#include "Solvane/Diarizer/Clustering/SpeakerClock.hpp"

#include <mutex>
#include <utility>

namespace solvane::SpeakerClock {

namespace {

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

std::function<TimePoint()>& current() {
    static std::function<TimePoint()> clock;
    return clock;
}

} // namespace

TimePoint now() {
    std::function<TimePoint()> clock;
    {
        std::lock_guard lock(mutex());
        clock = current();
    }
    return clock ? clock() : std::chrono::system_clock::now();
}

ScopedOverride::ScopedOverride(std::function<TimePoint()> clock) {
    std::lock_guard lock(mutex());
    previous_ = std::exchange(current(), std::move(clock));
}

ScopedOverride::~ScopedOverride() {
    std::lock_guard lock(mutex());
    current() = std::move(previous_);
}

} // namespace solvane::SpeakerClock
