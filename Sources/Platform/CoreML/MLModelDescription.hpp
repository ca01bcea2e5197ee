// What a loaded model takes and gives: features by name with their multi-array constraints, states, and the
// model's metadata. Built at load from the function signature in model.mil and metadata.json.
#pragma once

#include "Platform/CoreML/MLFeatureValue.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace coreml {

struct MLMultiArrayShapeConstraint {
    enum class Type { unspecified, enumerated, range };
    Type type = Type::unspecified;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;           // for enumerated
    std::vector<std::pair<std::int64_t, std::int64_t>> sizeRangeForDimension; // for range: [lower, upper], upper -1 = unbounded

    bool operator==(const MLMultiArrayShapeConstraint&) const = default;
};

struct MLMultiArrayConstraint {
    std::vector<std::int64_t> shape; // the default shape; flexible dims hold their default (or -1 when unknown)
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;

    bool operator==(const MLMultiArrayConstraint&) const = default;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::invalid;
    bool isOptional = false;
    std::string shortDescription;
    // For multiArray features, and for states (their buffer's shape and type).
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;
};

struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
    std::vector<std::string> inputNames;  // in signature order
    std::vector<std::string> outputNames; // in signature order
    // metadata.json: "userDefinedMetadata", plus "shortDescription", "author", "license", "version" when present.
    std::map<std::string, std::string> userDefinedMetadata;
    std::map<std::string, std::string> metadata;
    std::string functionName;                // the function this model is bound to
    std::vector<std::string> functionNames;  // every function of the program
    int formatVersion = 0;
};

} // namespace coreml
