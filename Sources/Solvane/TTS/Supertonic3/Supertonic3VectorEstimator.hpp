// Which vector-estimator model a store uses: a quantized one for any latent length (`dynamic`), quantized
// ones in fixed-length buckets for the Neural Engine (`aneBucketed`), or the half-precision one for any
// length
// (`fp16Dynamic`); with the files, compute units and padded length each implies.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace solvane {

enum class Supertonic3Quantization { int8, int6, int4 };

std::string_view rawValue(Supertonic3Quantization quantization); // "int8", "int6", "int4"
std::optional<Supertonic3Quantization> supertonic3Quantization(std::string_view rawValue);

struct Supertonic3VectorEstimator {
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };
    Kind kind = Kind::aneBucketed;
    Supertonic3Quantization quantization = Supertonic3Quantization::int4; // not used by fp16Dynamic

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) {
        return {Kind::aneBucketed, q};
    }
    static Supertonic3VectorEstimator fp16Dynamic() {
        return {Kind::fp16Dynamic, Supertonic3Quantization::int4};
    }
    // aneBucketed(int4).
    static Supertonic3VectorEstimator default_() { return aneBucketed(Supertonic3Quantization::int4); }

    // The variant named to the catalogue: "dyn-" / "ane-" + the quantization, none for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;
    // The model file of a dynamic variant or of one bucket, relative to the repository folder.
    std::string modelFile(std::optional<int> bucket = std::nullopt) const;
    // The units the vector estimator loads with, for a store running on `storeUnits`.
    coreml::MLComputeUnits computeUnits(coreml::MLComputeUnits storeUnits) const;

    // Same case and, except for fp16Dynamic, same quantization.
    bool operator==(const Supertonic3VectorEstimator& other) const {
        return kind == other.kind && (kind == Kind::fp16Dynamic || quantization == other.quantization);
    }
};

} // namespace solvane
