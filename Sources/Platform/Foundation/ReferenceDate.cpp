/*
 * Converts between system_clock time points and double seconds since kReferenceDate. It rounds to
 * the nearest clock tick and refuses non-finite input or any result outside the clock's 64-bit
 * tick range.
 */
#include "Platform/Foundation/ReferenceDate.hpp"

#include <cmath>

namespace foundation {

using Clock = std::chrono::system_clock;

double timeIntervalSinceReferenceDate(Clock::time_point date) {
    return std::chrono::duration<double>(date - Clock::time_point(kReferenceDate)).count();
}

std::optional<Clock::time_point> dateFromTimeIntervalSinceReferenceDate(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    // Seconds become ticks of the clock's period; with a period of 1/1,000,000,000 s, 1.5 becomes
    // 1,500,000,000.
    const double ticks = std::round(seconds * Clock::period::den / Clock::period::num);
    const double base = static_cast<double>(Clock::time_point(kReferenceDate).time_since_epoch().count());
    const double sinceEpoch = ticks + base;
    // Both limits of the clock's 64-bit tick count, as doubles (2^63 is exact).
    if (!(sinceEpoch > -9223372036854775808.0 && sinceEpoch < 9223372036854775808.0)) return std::nullopt;
    return Clock::time_point(Clock::duration(static_cast<Clock::rep>(sinceEpoch)));
}

} // namespace foundation
