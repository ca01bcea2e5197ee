/*
 * Builds the recognizer's presets and turns durations into 16 kHz sample counts, clamped to the
 * range of int64 so that absurd values still compare correctly. windowSamples feeds validate(),
 * which rejects a window longer than the models take and reports the sum in both seconds and
 * samples. asrConfig and applying carry the optional TDT configuration into the batch recognizer's
 * settings.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace solvane {

SlidingWindowAsrConfig SlidingWindowAsrConfig::defaultPreset() {
    return {};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() {
    SlidingWindowAsrConfig config;
    config.hypothesisChunkSeconds = 1.0;
    config.confirmationThreshold = 0.80;
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    SlidingWindowAsrConfig config;
    config.chunkSeconds = chunkDuration;
    const double half = chunkDuration * 0.5;
    // std::min returns its first argument when the comparison with NaN fails, so a NaN half would
    // pass through; hence the check. Example: chunkDuration 11 gives half 5.5 and a hypothesis
    // chunk of 1.0; chunkDuration 1.2 gives 0.6.
    config.hypothesisChunkSeconds = std::isnan(half) ? 1.0 : std::min(half, 1.0);
    config.confirmationThreshold = confirmationThreshold;
    return config;
}

std::int64_t SlidingWindowAsrConfig::samples(double seconds) {
    // Truncated before the range checks: 0.5 s gives exactly 8000, while 0.00001 s gives 0.16 and
    // becomes 0. An infinite duration stays infinite and is caught by the checks below.
    const double product = std::trunc(seconds * 16000.0);
    if (std::isnan(product)) return 0;
    // 2^63 is the first double past the range.
    if (product >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    // -2^63 itself fits in int64 and converts exactly, hence < here but >= above.
    if (product < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(product);
}

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
    // Saturating: absurd durations must still compare as too long, not wrap around.
    std::int64_t total = 0;
    for (const double seconds : {leftContextSeconds, chunkSeconds, rightContextSeconds}) {
        const std::int64_t part = samples(seconds);
        // On overflow both operands share a sign, so the sum pins to that end. Example: a chunk of
        // 1e15 s saturates to the maximum, and adding 2 s of right context keeps it there.
        if (__builtin_add_overflow(total, part, &total)) {
            total = part > 0 ? std::numeric_limits<std::int64_t>::max()
                             : std::numeric_limits<std::int64_t>::min();
        }
    }
    return total;
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config;
    config.tdtConfig = tdtConfig.value_or(TdtConfig::defaultConfig());
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& config) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = config;
    return copy;
}

void SlidingWindowAsrConfig::validate() const {
    const std::int64_t window = windowSamples();
    // Equal to the limit passes: the defaults of 2 + 11 + 2 s come to exactly 240,000 samples.
    if (window <= maxWindowSamples) return;
    throw SlidingWindowAsrError::invalidConfiguration(
        "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
        formatNumber(leftContextSeconds + chunkSeconds + rightContextSeconds) + "s (" +
        std::to_string(window) + " samples) exceeds the model's maximum input of " +
        formatNumber(static_cast<double>(maxWindowSamples) / 16000.0) + "s (" +
        std::to_string(maxWindowSamples) + " samples at 16 kHz)");
}

} // namespace solvane
