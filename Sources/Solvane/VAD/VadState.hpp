// The recurrent state the voice model carries from one chunk to the next, and the outcome of one chunk.
#pragma once

#include <cstddef>
#include <vector>

namespace solvane {

struct VadState {
    static constexpr std::size_t stateSize = 128;
    static constexpr std::size_t contextLength = 64;

    std::vector<float> hiddenState; // LSTM hidden state, normally 128 values
    std::vector<float> cellState;   // LSTM cell state, normally 128 values
    std::vector<float> context;     // the last 64 samples of the previous chunk

    static VadState initial() {
        return {std::vector<float>(stateSize, 0.0f), std::vector<float>(stateSize, 0.0f),
                std::vector<float>(contextLength, 0.0f)};
    }
};

struct VadResult {
    float probability = 0.0f;
    bool isVoiceActive = false;  // probability >= the manager's defaultThreshold
    double processingTime = 0.0; // seconds
    VadState outputState;        // pass with the next chunk
};

} // namespace solvane
