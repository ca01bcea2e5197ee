/*
 * Maps the compute-unit presets to and from their camel-case and hyphenated command-line
 * spellings, and to a single Core ML compute-unit setting where a preset has one. Parsing loops
 * over fixed lists, so every name that rawValue or cliValue produces parses back to its own
 * preset.
 */
#include "Solvane/TTS/Shared/TtsComputeUnitPreset.hpp"

#include "Platform/Foundation/Text.hpp"

#include <string>
#include <utility>

namespace solvane {

std::string_view rawValue(TtsComputeUnitPreset preset) {
    switch (preset) {
    case TtsComputeUnitPreset::default_:
        return "default";
    case TtsComputeUnitPreset::allAne:
        return "allAne";
    case TtsComputeUnitPreset::cpuAndGpu:
        return "cpuAndGpu";
    case TtsComputeUnitPreset::cpuOnly:
        return "cpuOnly";
    case TtsComputeUnitPreset::aneTailGpu:
        return "aneTailGpu";
    }
    // Reached only for a value outside the enumerators, which then reads as the default preset.
    return "default";
}

std::optional<TtsComputeUnitPreset> TtsComputeUnitPresetFromRawValue(std::string_view raw) {
    // Compares against each preset's own raw value, so the two stay in step when a preset is added
    // to allTtsComputeUnitPresets.
    for (const auto preset : allTtsComputeUnitPresets)
        if (rawValue(preset) == raw) return preset;
    return std::nullopt;
}

std::string_view cliValue(TtsComputeUnitPreset preset) {
    switch (preset) {
    case TtsComputeUnitPreset::default_:
        return "default";
    case TtsComputeUnitPreset::allAne:
        return "all-ane";
    case TtsComputeUnitPreset::cpuAndGpu:
        return "cpu-and-gpu";
    case TtsComputeUnitPreset::cpuOnly:
        return "cpu-only";
    case TtsComputeUnitPreset::aneTailGpu:
        return "ane-tail-gpu";
    }
    return "default";
}

std::optional<TtsComputeUnitPreset> TtsComputeUnitPresetFromCliValue(std::string_view value) {
    // Every alias is lower-case and the input is lower-cased before the comparison, so "CPU-Only"
    // matches while "cpu_only" does not.
    static constexpr std::pair<std::string_view, TtsComputeUnitPreset> aliases[] = {
        {"default", TtsComputeUnitPreset::default_},
        {"all-ane", TtsComputeUnitPreset::allAne},
        {"ane", TtsComputeUnitPreset::allAne},
        {"neural-engine", TtsComputeUnitPreset::allAne},
        {"cpu-and-gpu", TtsComputeUnitPreset::cpuAndGpu},
        {"cpuandgpu", TtsComputeUnitPreset::cpuAndGpu},
        {"gpu", TtsComputeUnitPreset::cpuAndGpu},
        {"cpu-only", TtsComputeUnitPreset::cpuOnly},
        {"cpu", TtsComputeUnitPreset::cpuOnly},
        {"cpuonly", TtsComputeUnitPreset::cpuOnly},
        {"ane-tail-gpu", TtsComputeUnitPreset::aneTailGpu},
        {"anetailgpu", TtsComputeUnitPreset::aneTailGpu},
        {"m5", TtsComputeUnitPreset::aneTailGpu},
    };
    const std::string lowered = foundation::text::lowercased(value);
    for (const auto& [alias, preset] : aliases)
        if (alias == lowered) return preset;
    return std::nullopt;
}

std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) {
    switch (preset) {
    case TtsComputeUnitPreset::allAne:
        // allAne still lists the CPU alongside the Neural Engine.
        return coreml::MLComputeUnits::cpuAndNeuralEngine;
    case TtsComputeUnitPreset::cpuAndGpu:
        return coreml::MLComputeUnits::cpuAndGPU;
    case TtsComputeUnitPreset::cpuOnly:
        return coreml::MLComputeUnits::cpuOnly;
    // These two leave the choice to each synthesizer's per-stage table.
    case TtsComputeUnitPreset::default_:
    case TtsComputeUnitPreset::aneTailGpu:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace solvane
