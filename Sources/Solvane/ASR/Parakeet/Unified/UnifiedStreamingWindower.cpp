/*
 * Plans each streaming window from the number of samples received so far. The end moves forward
 * one chunk, plus the right look-ahead on the first call. The start reaches back at most
 * windowSamples, rounded up to a frame boundary. A final call that reaches the stream's end
 * flushes once, and every later call gets nothing.
 */
#include "Solvane/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace solvane {

std::optional<UnifiedStreamingWindower::WindowPlan>
UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples, bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    std::int64_t target = consumedSamples + config.chunkSamples();
    if (consumedSamples == 0) target += config.rightSamples();

    std::int64_t end = 0;
    if (totalSamples >= target) {
        end = target;
    } else if (!isFinal) {
        return std::nullopt;
    } else if (consumedSamples < totalSamples) {
        end = totalSamples;
    } else if (totalSamples < 1) {
        return std::nullopt;
    } else if (consumedSamples == totalSamples) {
        // Reached when the last window already ended exactly at the stream's end: the same end is
        // replayed with nothing held back.
        end = totalSamples; // once more over the same end, to decode the held-back frames
    } else {
        return std::nullopt;
    }

    const bool final = isFinal && end >= totalSamples;
    if (final) finalFlushEmitted = true;
    const std::int64_t frame = config.frameSamples;
    const std::int64_t earliest = std::max<std::int64_t>(0, end - config.windowSamples());
    // Rounds up to a whole frame; with frame = 160, earliest = 1000 becomes 1120.
    const std::int64_t start = (earliest + frame - 1) / frame * frame;
    consumedSamples = end;
    return WindowPlan{start, end, start / frame, final ? 0 : config.rightFrames};
}

} // namespace solvane
