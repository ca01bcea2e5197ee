// One speaker embedding: one local speaker slot of one analysis window, with its frame span, its time span
// in the recording and its PLDA features.
#pragma once

#include <cstdint>
#include <vector>

namespace solvane {

struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0; // local speaker slot in the window
    std::int64_t startFrame = 0;   // frame span within the window
    std::int64_t endFrame = 0;
    std::vector<float> frameWeights; // per-frame weights of the slot in the window
    double startTime = 0.0;          // time span in the recording, seconds
    double endTime = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128; // PLDA features

    bool operator==(const TimedEmbedding&) const = default;
};

} // namespace solvane
