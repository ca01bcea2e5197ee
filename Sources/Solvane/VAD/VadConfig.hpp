// The voice activity manager's configuration: the threshold at which a chunk counts as voice and the compute
// units the model is loaded with.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"

namespace solvane {

struct VadConfig {
    float defaultThreshold = 0.85f;
    bool debugMode = false; // carried along; nothing here reads it
    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;

    static const VadConfig& defaultConfig() {
        static const VadConfig config{};
        return config;
    }
};

} // namespace solvane
