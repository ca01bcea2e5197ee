// Shared helpers of the speaker tests: a clock the test moves, and 256-value embeddings at chosen cosine
// distances from one another.
#pragma once

#include "Solvane/Diarizer/Clustering/SpeakerClock.hpp"

#include <chrono>
#include <cmath>
#include <vector>

namespace ondrel::test::speakers {

using TimePoint = std::chrono::system_clock::time_point;

// Starts at a fixed instant (2026-01-01 00:00:00 UTC) and moves only when told.
class ManualClock {
  public:
    TimePoint now = TimePoint(std::chrono::seconds(1767225600));
    void advance(double seconds) {
        now += std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds));
    }

  private:
    solvane::SpeakerClock::ScopedOverride scope_{[this] { return now; }};
};

// The unit vector along axis k.
inline std::vector<float> axis(std::size_t k, std::size_t size = 256) {
    std::vector<float> v(size, 0.0f);
    v[k] = 1.0f;
    return v;
}

// A unit vector in the plane of axes a and b at cosine distance `distance` from axis a (0 to 2).
inline std::vector<float> atDistance(double distance, std::size_t a = 0, std::size_t b = 1,
                                     std::size_t size = 256) {
    std::vector<float> v(size, 0.0f);
    const double c = 1.0 - distance;
    v[a] = static_cast<float>(c);
    v[b] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - c * c)));
    return v;
}

inline std::vector<float> scaled(std::vector<float> v, float factor) {
    for (float& x : v)
        x *= factor;
    return v;
}

} // namespace ondrel::test::speakers
