// The audio of one Kokoro synthesis (one chain run, or several joined end to end) with what it took.
#pragma once

#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezStageTimings.hpp"

#include <vector>

namespace solvane {

struct ZezedoVezSynthesisResult {
    std::vector<float> samples; // mono
    int sampleRate = 24000;
    int encoderTokens = 0;  // ids fed to the chain, boundary ids included
    int acousticFrames = 0; // sum of the rounded phoneme durations
    ZezedoVezStageTimings timings;

    double durationSeconds() const {
        return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    }
};

} // namespace solvane
