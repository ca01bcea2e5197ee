// Writes uncompiled Core ML models (.mlpackage folders) from C++: the Model protobuf of an ML Program, its weight
// blobs and Manifest.json. Tests use it to feed the package compiler real bytes.
//
//   using namespace ondrel::test::mlpackage;
//   BlobFile blobs;
//   auto w = blobs.addFloats(weights);                                   // offset of the blob record
//   Function f{"main", "CoreML7", {{"x", tensorType(MILType::fp32, {1, 4})}}};
//   f.ops.push_back(constOp("w", blobValue(MILType::fp32, {2, 4}, "@model_path/weights/weight.bin", w)));
//   f.ops.push_back(Operation("linear").input("x", "x").input("weight", "w").output("y", tensorType(...)));
//   f.outputs = {"y"};
//   writePackage(dir, model(7, description({multiArrayFeature("x", ArrayType::float32, {1, 4})}, {...}),
//                           program({f})), {{"weight.bin", blobs.bytes()}});
#pragma once

#include "Support/ProtobufWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::test::mlpackage {

// MILSpec.DataType codes.
enum class MILType : int {
    boolean = 1, string = 2, fp16 = 10, fp32 = 11, fp64 = 12, int8 = 21, int16 = 22, int32 = 23, int64 = 24, int4 = 25,
    uint8 = 31, uint16 = 32, uint32 = 33, uint64 = 34, uint4 = 35, uint2 = 36, uint1 = 37, uint6 = 38, uint3 = 39,
};
// ArrayFeatureType.ArrayDataType codes.
enum class ArrayType : int { float32 = 65568, float64 = 65600, int32 = 131104, int8 = 131080, float16 = 65552 };

// ValueTypes. A dimension of -1 is unknown ("?").
ProtobufWriter tensorType(MILType type, const std::vector<std::int64_t>& dims);
ProtobufWriter stateType(MILType type, const std::vector<std::int64_t>& dims);

// Values (each carries its type). fp32/fp64 floats go to the floats/doubles field, fp16 to bytes.
ProtobufWriter floatsValue(MILType type, const std::vector<std::int64_t>& dims, const std::vector<float>& values);
ProtobufWriter intsValue(const std::vector<std::int64_t>& dims, const std::vector<std::int32_t>& values,
                         MILType type = MILType::int32);
ProtobufWriter boolsValue(const std::vector<std::int64_t>& dims, const std::vector<bool>& values);
ProtobufWriter stringValue(const std::string& value);
ProtobufWriter bytesValue(MILType type, const std::vector<std::int64_t>& dims, const std::vector<std::uint8_t>& bytes);
ProtobufWriter blobValue(MILType type, const std::vector<std::int64_t>& dims, const std::string& path,
                         std::uint64_t offset);

class Operation {
public:
    explicit Operation(std::string type) : type_(std::move(type)) {}
    Operation& input(const std::string& name, const std::string& variable);
    Operation& input(const std::string& name, const std::vector<std::string>& variables); // variadic
    Operation& inputValue(const std::string& name, const ProtobufWriter& value);             // literal binding
    Operation& attribute(const std::string& name, const ProtobufWriter& value);
    Operation& output(const std::string& name, const ProtobufWriter& valueType);
    // A nested block of a control-flow op (cond: the true block, then the false one; while_loop: the
    // condition, then the body).
    Operation& block(const std::vector<std::pair<std::string, ProtobufWriter>>& inputs, const std::vector<Operation>& ops,
                     const std::vector<std::string>& outputs);
    ProtobufWriter build() const;

private:
    std::string type_;
    std::vector<std::pair<std::string, ProtobufWriter>> inputs_;
    std::vector<std::pair<std::string, ProtobufWriter>> attributes_;
    std::vector<ProtobufWriter> outputs_;
    std::vector<ProtobufWriter> blocks_;
};

// const()[name = NAME, val = VALUE] with output NAME of `type`.
Operation constOp(const std::string& name, const ProtobufWriter& value, const ProtobufWriter& type);

struct Function {
    Function(std::string name = "main", std::string opset = "CoreML7",
             std::vector<std::pair<std::string, ProtobufWriter>> inputs = {})
        : name(std::move(name)), opset(std::move(opset)), inputs(std::move(inputs)) {}
    std::string name;
    std::string opset;
    std::vector<std::pair<std::string, ProtobufWriter>> inputs; // name, ValueType
    std::vector<Operation> ops;
    std::vector<std::string> outputs;
};

ProtobufWriter program(const std::vector<Function>& functions, const std::map<std::string, std::string>& buildInfo = {});

// FeatureDescriptions.
ProtobufWriter multiArrayFeature(const std::string& name, ArrayType type, const std::vector<std::int64_t>& shape,
                                 const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges = {},
                                 const std::vector<std::vector<std::int64_t>>& enumerated = {}, bool optional = false);
ProtobufWriter stateFeature(const std::string& name, ArrayType type, const std::vector<std::int64_t>& shape);

struct FunctionFeatures {
    std::string name;
    std::vector<ProtobufWriter> inputs, outputs, states;
};

// A ModelDescription. With `functions`, the top-level lists should stay empty (multi-function form).
ProtobufWriter description(const std::vector<ProtobufWriter>& inputs, const std::vector<ProtobufWriter>& outputs,
                           const std::vector<ProtobufWriter>& states = {},
                           const std::map<std::string, std::string>& userDefined = {},
                           const std::vector<FunctionFeatures>& functions = {}, const std::string& defaultFunction = {});

ProtobufWriter model(int formatVersion, const ProtobufWriter& description, const ProtobufWriter& program);

// A blob storage v2 file. add() returns the offset of the blob's metadata record (what BLOBFILE refers to).
class BlobFile {
public:
    BlobFile();
    std::uint64_t add(std::uint32_t typeCode, const std::vector<std::uint8_t>& data, std::uint64_t paddingBits = 0);
    std::uint64_t addFloats(const std::vector<float>& values);
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Writes X.mlpackage: Manifest.json, Data/com.apple.CoreML/model.mlmodel and weights/<name> for each file.
void writePackage(const std::filesystem::path& package, const ProtobufWriter& model,
                  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& weightFiles = {});

} // namespace ondrel::test::mlpackage
