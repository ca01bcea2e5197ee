// Where the streaming recognizer's windows lie. Each window ends one chunk after the previous one (the
// first also takes the right look-ahead), reaches back at most `windowSamples`, and holds back its
// right-context frames for a later window; the final window of a stream holds back nothing.
#pragma once

#include "Solvane/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include <cstdint>
#include <optional>

namespace solvane {

struct UnifiedStreamingWindower {
    struct WindowPlan {
        std::int64_t startSample = 0; // global, a multiple of frameSamples
        std::int64_t endSample = 0;   // global, one past the last sample
        std::int64_t startFrame = 0;  // startSample / frameSamples
        std::int64_t heldRightFrames = 0;
        bool operator==(const WindowPlan&) const = default;
    };

    UnifiedConfig config;
    std::int64_t consumedSamples = 0; // end of the last planned window
    std::int64_t decodedFrames = 0;   // the next global frame to decode; kept by the recognizer
    bool finalFlushEmitted = false;

    explicit UnifiedStreamingWindower(UnifiedConfig c) : config(c) {}

    // The next window once `totalSamples` have arrived, or nothing (more audio needed, or the stream ended).
    std::optional<WindowPlan> nextWindow(std::int64_t totalSamples, bool isFinal);

    void reset() {
        consumedSamples = 0;
        decodedFrames = 0;
        finalFlushEmitted = false;
    }
};

} // namespace solvane
