// The powerset segmentation of one analysis window, streamed from the segmentation stage to embedding
// extraction.
#pragma once

#include <cstdint>
#include <vector>

namespace solvane {

struct SegmentationChunk {
    std::int64_t chunkIndex = 0;              // window index in the recording, from 0
    double chunkOffsetSeconds = 0.0;          // start of the window in the recording
    double frameDuration = 0.0;               // seconds per model frame
    std::vector<std::vector<float>> logProbs; // [frame][powerset class]
    // [frame][local speaker slot]: numSpeakers values a frame, frame after frame, in one array. Windows wait
    // in the stream to extraction by the thousand on a long recording; rows as vectors of their own would
    // cost several times their values.
    std::vector<float> speakerWeights;
    std::int64_t numSpeakers = 3; // local speaker slots per frame

    bool operator==(const SegmentationChunk&) const = default;
};

} // namespace solvane
