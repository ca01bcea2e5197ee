/*
 * Builds the per-stage compute-unit sets: the named presets as constants, fromPreset from two
 * tables, and units() to read the choice for one stage.
 */
#include "Solvane/TTS/ZezedoVez/Assets/ZezedoVezComputeUnits.hpp"

#include <array>

namespace solvane {

namespace {

using Units = coreml::MLComputeUnits;

// Sets every one of the seven stages to the same units.
constexpr ZezedoVezComputeUnits uniform(Units units) {
    return {units, units, units, units, units, units, units};
}

} // namespace

// Default-constructed, so it takes the member initializers; default_ is built the same way.
const ZezedoVezComputeUnits ZezedoVezComputeUnits::aneTailGpu{};
const ZezedoVezComputeUnits ZezedoVezComputeUnits::default_{};
const ZezedoVezComputeUnits ZezedoVezComputeUnits::allAne = uniform(Units::cpuAndNeuralEngine);
const ZezedoVezComputeUnits ZezedoVezComputeUnits::cpuAndGpu = uniform(Units::cpuAndGPU);
const ZezedoVezComputeUnits ZezedoVezComputeUnits::cpuOnly = uniform(Units::cpuOnly);

ZezedoVezComputeUnits ZezedoVezComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    // Indexed by the preset's declaration order: default, allAne, cpuAndGpu, cpuOnly, aneTailGpu.
    static constexpr std::array<int, 5> mainStages{3, 3, 1, 0, 3};
    static constexpr std::array<int, 5> noiseAndTail{1, 3, 1, 0, 1};
    const auto index = static_cast<std::size_t>(preset);
    // Table entries become Units by enum value, so they depend on the declaration order of Units
    // as much as on the preset's order.
    const auto main = static_cast<Units>(mainStages[index]);
    const auto side = static_cast<Units>(noiseAndTail[index]);
    // Argument order follows member order, which puts noise fifth and tail seventh.
    return {main, main, main, main, side, main, side};
}

ZezedoVezComputeUnits::Units ZezedoVezComputeUnits::units(ZezedoVezStage stage) const {
    switch (stage) {
    case ZezedoVezStage::albert:
        return albert;
    case ZezedoVezStage::postAlbert:
        return postAlbert;
    case ZezedoVezStage::alignment:
        return alignment;
    case ZezedoVezStage::prosody:
        return prosody;
    case ZezedoVezStage::noise:
        return noise;
    case ZezedoVezStage::vocoder:
        return vocoder;
    case ZezedoVezStage::tail:
        return tail;
    }
    // Reached only for a stage value outside the enumerators, which falls back to albert's units.
    return albert;
}

} // namespace solvane
