// What a streaming caller keeps between chunks, the speech boundary events, and the outcome of one chunk.
#pragma once

#include "Solvane/VAD/VadState.hpp"

#include <cstdint>
#include <optional>

namespace solvane {

struct VadStreamState {
    VadState modelState;
    bool triggered = false;                    // a speech region is open
    std::optional<std::int64_t> tempEndSample; // end of the first chunk of the running silence
    std::int64_t processedSamples = 0;         // sum of the caller's chunk lengths

    static VadStreamState initial() { return {VadState::initial(), false, std::nullopt, 0}; }
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0;
    std::optional<double> time; // seconds, when the caller asked for them

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state; // pass with the next chunk
    std::optional<VadStreamEvent> event;
    float probability = 0.0f;
};

} // namespace solvane
