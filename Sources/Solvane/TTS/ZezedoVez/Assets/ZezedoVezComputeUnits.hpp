// Where each of the seven Kokoro stage models runs: one compute-unit choice per stage, with the synthesizer's
// presets. On this runtime the choice is recorded in each model's configuration; every stage runs on the CPU.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/TTS/Shared/TtsComputeUnitPreset.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezStage.hpp"

namespace solvane {

struct ZezedoVezComputeUnits {
    using Units = coreml::MLComputeUnits;
    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::cpuAndNeuralEngine;
    Units noise = Units::cpuAndGPU;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::cpuAndGPU;

    // The main stages (albert, postAlbert, alignment, prosody, vocoder) from one table and noise and tail
    // from another, both indexed by the preset's declaration order: [3, 3, 1, 0, 3] and [1, 3, 1, 0, 1].
    static ZezedoVezComputeUnits fromPreset(TtsComputeUnitPreset preset);

    static const ZezedoVezComputeUnits aneTailGpu;
    static const ZezedoVezComputeUnits default_; // equal to aneTailGpu
    static const ZezedoVezComputeUnits allAne;
    static const ZezedoVezComputeUnits cpuAndGpu;
    static const ZezedoVezComputeUnits cpuOnly;

    Units units(ZezedoVezStage stage) const;

    bool operator==(const ZezedoVezComputeUnits&) const = default;
};

} // namespace solvane
