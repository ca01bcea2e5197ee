/*
 * Converts compute units to and from their raw integers and gives each a name.
 */
#include "Platform/CoreML/MLModelConfiguration.hpp"

namespace coreml {

// This searches the known units, so a raw value outside 0 to 3 gives none rather than an unnamed
// enum value.
std::optional<MLComputeUnits> MLComputeUnitsFromRawValue(int raw) {
    for (auto u : allMLComputeUnits)
        if (rawValue(u) == raw) return u;
    return std::nullopt;
}

std::string_view toString(MLComputeUnits u) {
    switch (u) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

} // namespace coreml
