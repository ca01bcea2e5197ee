// The powerset segmentation of a whole recording: every window's chunk, gathered.
#pragma once

#include <cstdint>
#include <vector>

namespace solvane {

struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;       // [window][frame][powerset class]
    std::vector<std::vector<std::vector<float>>> speakerWeights; // [window][frame][local speaker slot]
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;       // frames per window
    std::int64_t numSpeakers = 0;     // local speaker slots per window
    std::vector<double> chunkOffsets; // start of each window, seconds
    double frameDuration = 0.0;       // seconds per frame

    bool operator==(const SegmentationOutput&) const = default;
};

} // namespace solvane
