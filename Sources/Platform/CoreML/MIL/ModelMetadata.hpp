// metadata.json of a compiled folder: a JSON array holding one object. Nearly every value is a string
// ("0"/"1" for booleans, "[1, 10]" for shapes). Only what the runtime uses is kept.
#pragma once

#include "Platform/CoreML/MLModelDescription.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace coreml::mil {

struct FeatureSchema {
    std::string name;
    std::string type;     // "MultiArray", "State", ...
    std::string dataType; // "Float32", "Float16", "Double", "Int32"
    std::string shortDescription;
    bool isOptional = false;
    std::vector<std::int64_t> shape;
    std::vector<std::pair<std::int64_t, std::int64_t>> shapeRange;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
};

struct FunctionSchema {
    std::vector<FeatureSchema> inputs, outputs, states;
};

struct ModelMetadata {
    int formatVersion = 0;
    std::map<std::string, std::string> userDefined;
    std::map<std::string, std::string> info; // shortDescription, author, license, version
    FunctionSchema schema;                   // top level (the default function)
    std::string defaultFunctionName;
    std::map<std::string, FunctionSchema> functionSchemas;
};

// Throws MLModelError(malformedModel, file "metadata.json") when the text is not the expected JSON.
ModelMetadata parseModelMetadata(const std::string& text);

// Adds optional flags, descriptions and shape flexibility of `function` (empty: the top-level schemas).
void applyFeatureMetadata(MLModelDescription& description, const ModelMetadata& meta, const std::string& function);

} // namespace coreml::mil
