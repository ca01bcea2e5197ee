/*
 * Converts a segment's times to sample indices by truncating time x rate toward zero, rejecting
 * products that are not finite or fall outside the signed 64-bit range. The count subtracts the
 * two indices with an overflow check.
 */
#include "Solvane/VAD/VadSegment.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace solvane {
namespace {

std::int64_t toSample(double seconds, double sampleRate, const char* name) {
    // Truncation toward zero: 1.23456 s at 16,000 Hz gives 19,752.96, hence sample 19,752.
    const double product = std::trunc(seconds * sampleRate);
    // 2^63 is exactly representable; every double below it (and at or above -2^63) fits.
    if (!std::isfinite(product) || product >= 9223372036854775808.0 || product < -9223372036854775808.0) {
        throw std::invalid_argument(std::string("VadSegment: ") + name +
                                    " x sample rate is not a 64-bit sample index");
    }
    return static_cast<std::int64_t>(product);
}

} // namespace

std::int64_t VadSegment::startSample(double sampleRate) const {
    return toSample(startTime, sampleRate, "startTime");
}
std::int64_t VadSegment::endSample(double sampleRate) const {
    return toSample(endTime, sampleRate, "endTime");
}

std::int64_t VadSegment::sampleCount(double sampleRate) const {
    std::int64_t count = 0;
    // The builtin returns true when end minus start overflows, e.g. an end near 2^63 with a
    // negative start.
    if (__builtin_sub_overflow(endSample(sampleRate), startSample(sampleRate), &count)) {
        throw std::invalid_argument("VadSegment: sampleCount does not fit a 64-bit integer");
    }
    return count;
}

} // namespace solvane
