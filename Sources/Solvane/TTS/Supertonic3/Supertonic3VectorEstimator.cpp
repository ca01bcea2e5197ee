/*
 * Maps quantizations to and from their names by ordinal, and derives for each estimator kind the
 * catalogue variant, the model file and the compute units.
 */
#include "Solvane/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"

#include "Solvane/ModelNames.hpp"

#include <array>

namespace solvane {

namespace {
// Indexed by the enum's ordinal, so the order must follow Supertonic3Quantization's declaration.
constexpr std::array<std::string_view, 3> rawValues{"int8", "int6", "int4"};
}

std::string_view rawValue(Supertonic3Quantization quantization) {
    return rawValues[static_cast<std::size_t>(quantization)];
}

// An exact, case-sensitive match, so "INT8" gives none.
std::optional<Supertonic3Quantization> supertonic3Quantization(std::string_view raw) {
    for (std::size_t i = 0; i < rawValues.size(); ++i)
        if (rawValues[i] == raw) return static_cast<Supertonic3Quantization>(i);
    return std::nullopt;
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind) {
    case Kind::dynamic:
        // For example, dynamic(int6) gives "dyn-int6".
        return "dyn-" + std::string(rawValue(quantization));
    case Kind::aneBucketed:
        return "ane-" + std::string(rawValue(quantization));
    case Kind::fp16Dynamic:
        break;
    }
    return std::nullopt;
}

std::string Supertonic3VectorEstimator::modelFile(std::optional<int> bucket) const {
    if (kind == Kind::fp16Dynamic) return std::string(ModelNames::Supertonic3::vectorEstimatorFile);
    // Only aneBucketed passes the bucket on; a dynamic variant ignores it.
    return ModelNames::Supertonic3::vectorEstimatorFileFor(std::string(rawValue(quantization)),
                                                           kind == Kind::aneBucketed ? bucket : std::nullopt);
}

// cpuOnly always wins. Otherwise each quantized kind forces its own units, so a store on all with
// dynamic loads on cpuAndGPU, while fp16Dynamic keeps the store's units.
coreml::MLComputeUnits Supertonic3VectorEstimator::computeUnits(coreml::MLComputeUnits storeUnits) const {
    using Units = coreml::MLComputeUnits;
    switch (kind) {
    case Kind::dynamic:
        return storeUnits == Units::cpuOnly ? Units::cpuOnly : Units::cpuAndGPU;
    case Kind::aneBucketed:
        return storeUnits == Units::cpuOnly ? Units::cpuOnly : Units::cpuAndNeuralEngine;
    case Kind::fp16Dynamic:
        break;
    }
    return storeUnits;
}

} // namespace solvane
