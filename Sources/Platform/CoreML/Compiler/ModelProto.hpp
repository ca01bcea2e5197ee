// The parts of a serialized Core ML `Model` (model.mlmodel inside an .mlpackage) that compiling an ML Program
// needs, decoded from protobuf by hand. Field numbers of the messages, as the decoder reads them:
//   Model              1 formatVersion  2 description  10 isUpdatable  502 mlProgram (any other model
//                      type: 200-202 pipelines, 500 neuralNetwork, ... is refused)
//   ModelDescription   1 input  10 output  13 state  20 functions  21 defaultFunctionName  100 metadata
//   FunctionDescription 1 name  2 input  3 output  6 state
//   Metadata           1 shortDescription  2 versionString  3 author  4 license  100 userDefined (map)
//   FeatureDescription 1 name  2 shortDescription  3 type
//   FeatureType        1 int64  2 double  3 string  4 image  5 multiArray  6 dictionary  7 sequence  8 state
//                      1000 isOptional
//   ArrayFeatureType   1 shape  2 dataType  21 enumeratedShapes{1 shapes{1 shape}}  31 shapeRange{1 sizeRanges{
//                      1 lowerBound 2 upperBound}}  41 intDefaultValue  51 floatDefaultValue  61 doubleDefaultValue
//   StateFeatureType   1 arrayType
//   MILSpec.Program    1 version  2 functions (map)  4 attributes (map)
//   Function           1 inputs  2 opset  3 block_specializations (map by opset)  4 attributes
//   Block              1 inputs  2 outputs  3 operations
//   Operation          1 type  2 inputs (map name -> Argument{1 arguments: Binding{1 name | 2 value}})
//                      3 outputs  4 blocks  5 attributes (map)
//   NamedValueType     1 name  2 type
//   ValueType          1 tensorType{1 dataType 2 rank 3 dimensions{1 constant{1 size} | 2 unknown}}
//                      2 listType{1 type 2 length}  3 tupleType{1 types}  4 dictionaryType{1 key 2 value}
//                      5 stateType{1 wrappedType}
//   Value              2 type  3 immediateValue{1 tensor 2 tuple 3 list 4 dictionary}  5 blobFileValue{
//                      1 fileName 2 offset}
//   TensorValue        1 floats 2 ints 3 bools 4 strings 5 longInts 6 doubles 7 bytes (each {1 values})
// Maps are repeated entries {1 key, 2 value}; a later duplicate key replaces the earlier one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace coreml::compiler {

// ---- MIL program -------------------------------------------------------------------------------------------

// MILSpec.DataType codes.
enum class MILDataType : std::int32_t {
    unused = 0, boolean = 1, string = 2,
    float16 = 10, float32 = 11, float64 = 12, bfloat16 = 13,
    int8 = 21, int16 = 22, int32 = 23, int64 = 24, int4 = 25,
    uint8 = 31, uint16 = 32, uint32 = 33, uint64 = 34, uint4 = 35, uint2 = 36, uint1 = 37, uint6 = 38, uint3 = 39,
    float8e4m3fn = 40, float8e5m2 = 41,
};

struct MILDimension {
    bool known = true;
    std::uint64_t size = 0;
};

struct MILValueType {
    enum class Kind { none, tensor, list, tuple, dictionary, state };
    Kind kind = Kind::none;
    MILDataType dataType = MILDataType::unused; // tensor
    std::int64_t rank = 0;                      // tensor; -1 = unknown rank
    std::vector<MILDimension> dimensions;       // tensor
    std::vector<MILValueType> elements;         // list: [element]; tuple: members; dictionary: [key, value]; state: [wrapped]
    std::optional<MILDimension> listLength;     // list
};

struct MILTensorValue {
    enum class Field { none, floats, ints, bools, strings, longInts, doubles, bytes };
    Field field = Field::none;
    std::vector<double> reals;          // floats, doubles
    std::vector<std::int64_t> integers; // ints, bools, longInts
    std::vector<std::string> strings;   // strings
    std::vector<std::uint8_t> bytes;    // bytes (fp16, int8, uint8, uint32, sub-byte types: raw little-endian)
};

struct MILDictionaryEntry;

struct MILValue {
    enum class Kind { none, tensor, tuple, list, dictionary, blobFile };
    MILValueType type;
    Kind kind = Kind::none;
    MILTensorValue tensor;                               // tensor
    std::vector<MILValue> elements;                      // tuple, list
    std::vector<MILDictionaryEntry> entries;             // dictionary
    std::string blobFileName;                            // blobFile
    std::uint64_t blobOffset = 0;                        // blobFile: offset of the blob's metadata record
};

// A key and its value (not a std::pair: clang's library checks refuse a pair of a type still being defined).
struct MILDictionaryEntry {
    MILValue first;
    MILValue second;
};

struct MILBinding {
    std::string name; // a variable, or empty when `value` holds a literal
    std::optional<MILValue> value;
};

struct MILNamedValueType {
    std::string name;
    MILValueType type;
};

struct MILBlock;

struct MILOperation {
    std::string type;
    std::vector<std::pair<std::string, std::vector<MILBinding>>> inputs; // in file order
    std::vector<MILNamedValueType> outputs;
    std::vector<MILBlock> blocks;                             // nested blocks of control-flow ops
    std::vector<std::pair<std::string, MILValue>> attributes; // in file order
};

struct MILBlock {
    std::vector<MILNamedValueType> inputs; // nested blocks only
    std::vector<std::string> outputs;
    std::vector<MILOperation> operations;
};

struct MILFunction {
    std::string name;
    std::vector<MILNamedValueType> inputs;
    std::string opset;
    MILBlock block; // the specialization of `opset`
    std::vector<std::pair<std::string, MILValue>> attributes;
};

struct MILProgram {
    std::int64_t version = 0;
    std::vector<MILFunction> functions; // in file order
    std::vector<std::pair<std::string, MILValue>> attributes;
};

// ---- Model description ---------------------------------------------------------------------------------------

// ArrayFeatureType.ArrayDataType codes.
enum class ArrayDataType : std::int32_t {
    invalid = 0, float32 = 65568, float64 = 65600, int32 = 131104, int8 = 131080, float16 = 65552,
};

struct ArrayFeature {
    std::vector<std::int64_t> shape;
    ArrayDataType dataType = ArrayDataType::invalid;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
    std::vector<std::pair<std::int64_t, std::int64_t>> shapeRange; // [lower, upper], upper < 0 = unbounded
    std::optional<double> defaultValue;
};

struct FeatureDescription {
    enum class Kind { unknown, int64, float64, string, image, multiArray, dictionary, sequence, state };
    std::string name;
    std::string shortDescription;
    Kind kind = Kind::unknown;
    bool isOptional = false;
    ArrayFeature array; // multiArray, and the wrapped array of a state
};

struct FunctionDescription {
    std::string name;
    std::vector<FeatureDescription> inputs, outputs, states;
};

struct ModelMetadataSpec {
    std::string shortDescription, versionString, author, license;
    std::map<std::string, std::string> userDefined;
};

struct ModelDescriptionSpec {
    std::vector<FeatureDescription> inputs, outputs, states;
    std::vector<FunctionDescription> functions;
    std::string defaultFunctionName;
    ModelMetadataSpec metadata;
};

struct ModelProto {
    std::int32_t formatVersion = 0;
    bool isUpdatable = false;
    ModelDescriptionSpec description;
    std::vector<std::uint8_t> descriptionBytes; // the serialized ModelDescription, verbatim
    std::uint32_t modelTypeField = 0;           // field number of the model type found (502 = ML Program), 0 = none
    MILProgram program;                         // when modelTypeField is 502
};

// Decodes a serialized Model. Throws ProtobufError for bytes that are not a well-formed Model.
ModelProto decodeModelProto(std::span<const std::uint8_t> bytes);
// Decodes a serialized ModelDescription alone (as held by a compiled folder's coremldata.bin).
ModelDescriptionSpec decodeModelDescription(std::span<const std::uint8_t> bytes);

} // namespace coreml::compiler
