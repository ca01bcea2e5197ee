// Where the PocketTTS models run: the step-by-step pipeline on the GPU or the Neural Engine, or the
// stateful pipeline (one model with internal key-value state).
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace solvane {

enum class PocketTtsModelPlacement { gpu, ane, aneState };

inline constexpr std::array<PocketTtsModelPlacement, 3> allPocketTtsModelPlacements{
    PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState};

inline constexpr std::string_view rawValue(PocketTtsModelPlacement p) {
    switch (p) {
    case PocketTtsModelPlacement::gpu: return "gpu";
    case PocketTtsModelPlacement::ane: return "ane";
    case PocketTtsModelPlacement::aneState: return "ane-state";
    }
    return "gpu";
}

inline constexpr std::optional<PocketTtsModelPlacement> PocketTtsModelPlacementFromRawValue(std::string_view raw) {
    for (const auto p : allPocketTtsModelPlacements)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

} // namespace solvane
