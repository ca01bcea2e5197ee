// The powerset segmentation of a whole recording: every window's speaker activity, gathered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace solvane {

// The activity of every window is kept in one array, window after window, frame after frame: a recording's
// worth of per-frame rows as separate vectors cost several times their values in allocation overhead. The
// per-frame log-probabilities are not kept for the whole recording: no later stage reads them, and each
// window's reach the chunk handler of the segmentation stage.
struct SegmentationOutput {
    // [window][frame][local speaker slot]: numChunks x numFrames x numSpeakers values.
    std::vector<float> speakerWeights;
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;       // frames per window
    std::int64_t numSpeakers = 0;     // local speaker slots per window
    std::vector<double> chunkOffsets; // start of each window, seconds
    double frameDuration = 0.0;       // seconds per frame

    // The activity table of window c (numFrames rows of numSpeakers values) and one frame's row of it; empty
    // where the array does not hold that window.
    std::span<const float> window(std::int64_t c) const { return values(c * numFrames, numFrames); }
    std::span<const float> frame(std::int64_t c, std::int64_t f) const {
        return f < 0 || f >= numFrames ? std::span<const float>() : values(c * numFrames + f, 1);
    }

    bool operator==(const SegmentationOutput&) const = default;

  private:
    std::span<const float> values(std::int64_t firstRow, std::int64_t rows) const {
        const std::int64_t width = numSpeakers < 0 ? 0 : numSpeakers;
        if (firstRow < 0 || rows < 0 || numFrames < 0) return {};
        const auto begin = static_cast<std::size_t>(firstRow) * static_cast<std::size_t>(width);
        const auto count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
        if (begin > speakerWeights.size() || count > speakerWeights.size() - begin) return {};
        return {speakerWeights.data() + begin, count};
    }
};

} // namespace solvane
