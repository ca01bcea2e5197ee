// The time grid of one chunk's segmentation frames: frame f starts at start + step x f. The duration of a
// frame's receptive window is kept for callers; segment building reads only the start and the step.
#pragma once

namespace solvane {

struct SlidingWindow {
    double start = 0.0;    // seconds, the chunk's offset in the recording
    double duration = 0.0; // seconds
    double step = 0.0;     // seconds between frames

    double time(long long frame) const { return start + step * static_cast<double>(frame); }

    bool operator==(const SlidingWindow&) const = default;
};

} // namespace solvane
