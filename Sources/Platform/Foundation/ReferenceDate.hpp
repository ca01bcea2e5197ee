// Points in time as seconds since the reference date 2001-01-01 00:00:00 UTC, the number form of dates in
// the package's stored records.
#pragma once

#include <chrono>
#include <optional>

namespace foundation {

// 978,307,200 s after the Unix epoch.
inline constexpr std::chrono::sys_seconds kReferenceDate{std::chrono::seconds{978307200}};

double timeIntervalSinceReferenceDate(std::chrono::system_clock::time_point date);
// The point in time, to the nearest tick of the system clock; nothing when the number is not finite or the
// instant lies outside the system clock's range.
std::optional<std::chrono::system_clock::time_point> dateFromTimeIntervalSinceReferenceDate(double seconds);

} // namespace foundation
