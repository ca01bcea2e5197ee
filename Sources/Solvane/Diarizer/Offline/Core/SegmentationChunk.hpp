// The powerset segmentation of one analysis window, streamed from the segmentation stage to embedding
// extraction.
#pragma once

#include <cstdint>
#include <vector>

namespace solvane {

struct SegmentationChunk {
    std::int64_t chunkIndex = 0;     // window index in the recording, from 0
    double chunkOffsetSeconds = 0.0; // start of the window in the recording
    double frameDuration = 0.0;      // seconds per model frame
    // The tables hold their frames one after the other in one array each: windows wait in the stream to
    // extraction by the thousand on a long recording, and rows as vectors of their own would cost several
    // times their values and an allocation per frame.
    std::vector<float> logProbs;       // [frame][powerset class], numClasses values a frame
    std::vector<float> speakerWeights; // [frame][local speaker slot], numSpeakers values a frame
    std::int64_t numSpeakers = 3;      // local speaker slots per frame
    std::int64_t numClasses = 8;       // powerset classes per frame

    bool operator==(const SegmentationChunk&) const = default;
};

} // namespace solvane
