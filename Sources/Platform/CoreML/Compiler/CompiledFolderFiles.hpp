// The two description files of a compiled folder, written from a decoded model:
//
// metadata.json: a JSON array holding one object; nearly all values are strings ("0"/"1", "[1, 10]").
//   metadataOutputVersion "3.0", "specificationVersion" (number), modelType {"name": "MLModelType_mlProgram"},
//   inputSchema / outputSchema / stateSchema (feature records), functions + defaultFunctionName (multi-function
//   descriptions only), userDefinedMetadata, shortDescription / author / license / version when set,
//   mlProgramOperationTypeHistogram ("Ios16.mul": count), isUpdatable, modelParameters [], method "predict".
//   A multi-array record: name, shortDescription, type "MultiArray", isOptional, dataType ("Float32", "Float16",
//   "Double", "Int32", "Int8"), shape "[1, 10]" (the default shape), formattedType, hasShapeFlexibility and, when
//   flexible, shapeRange "[[1, 4]]" + shapeFlexibility "1...4" or enumeratedShapes "[[1], [2]]" +
//   shapeFlexibility "1 | 2". A state record: type "State", dataType, shape.
//
// coremldata.bin (little-endian), the layout Apple's compiler writes:
//   0x00 u32 502 (the ML Program model type)   0x04 u32 format version   0x08 20 zero bytes
//   0x1C u64 7, "generic"   then u8 format version, 31 zero bytes
//   u64 N, N bytes of the serialized ModelDescription   then per function: u32 502 + 12 zero bytes
#pragma once

#include "Platform/CoreML/Compiler/ModelProto.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace coreml::compiler {

std::string compiledMetadataJson(const ModelProto& model, const std::string& defaultFunction,
                                 const std::string& modelName);

std::vector<std::uint8_t> compiledCoreMLData(const ModelProto& model);

} // namespace coreml::compiler
