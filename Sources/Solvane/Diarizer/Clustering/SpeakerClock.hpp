// The "now" of speaker records and the speaker manager: the system clock, or a test's own clock for the life
// of a ScopedOverride. Reading it is safe from any thread; overrides are for tests and nest.
#pragma once

#include <chrono>
#include <functional>

namespace solvane::SpeakerClock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();

class ScopedOverride {
  public:
    explicit ScopedOverride(std::function<TimePoint()> clock);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

  private:
    std::function<TimePoint()> previous_;
};

} // namespace solvane::SpeakerClock
