/*
 * Implements the sample sources' shared copy rule: clamp the offset and count to the stored
 * samples, then copy with one memmove.
 */
#include "Solvane/Shared/AudioSampleSource.hpp"

#include <algorithm>
#include <cstring>

namespace solvane::detail {

void copySampleRange(const float* samples, std::int64_t total, float* destination, std::int64_t offset,
                     std::int64_t count) {
    if (count <= 0 || total <= 0) return;
    offset = std::max<std::int64_t>(offset, 0);
    if (offset >= total) return;
    // For example, with total 10, offset 7 and count 5, three samples are copied.
    const std::int64_t n = std::min(count, total - offset);
    std::memmove(destination, samples + offset, static_cast<std::size_t>(n) * sizeof(float));
}

} // namespace solvane::detail
