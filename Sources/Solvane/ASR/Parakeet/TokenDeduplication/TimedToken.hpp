// One decoded token on the global time line: every chunk and window token stream is a list of these,
// ordered by `timestamp`. A token starts at timestamp × 0.08 s and ends one encoder frame later.
#pragma once

#include <cstdint>

namespace solvane {

struct TimedToken {
    std::int64_t token = 0;     // vocabulary id
    std::int64_t timestamp = 0; // global encoder frame (80 ms)
    float confidence = 0;
    std::int64_t duration = 0; // frames

    bool operator==(const TimedToken&) const = default;
};

} // namespace solvane
