// Compute-unit presets of the speech synthesizers: one compute-unit choice for every stage, or a per-stage
// assignment that the synthesizer's own table decides (default, aneTailGpu).
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace solvane {

enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

inline constexpr std::array<TtsComputeUnitPreset, 5> allTtsComputeUnitPresets{
    TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu};

// The camel-case names: "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu".
std::string_view rawValue(TtsComputeUnitPreset preset);
// Exactly one of the raw values (case-sensitive); no preset for anything else.
std::optional<TtsComputeUnitPreset> TtsComputeUnitPresetFromRawValue(std::string_view raw);

// The hyphenated command-line form: "default", "all-ane", "cpu-and-gpu", "cpu-only", "ane-tail-gpu".
std::string_view cliValue(TtsComputeUnitPreset preset);
// A command-line value in any letter case, with its aliases ("ane", "gpu", "cpu", "m5", ...). Blanks and
// underscores are not accepted.
std::optional<TtsComputeUnitPreset> TtsComputeUnitPresetFromCliValue(std::string_view value);

// The compute units for every stage; none for the presets that assign them per stage.
std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

} // namespace solvane
