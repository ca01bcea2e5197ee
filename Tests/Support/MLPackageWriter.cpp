/*
 * Serializes Core ML model parts as protobuf messages through ProtobufWriter and writes them as an
 * .mlpackage folder. Value helpers wrap typed tensors, Operation collects inputs, outputs, nested
 * blocks and attributes, and program() nests operations into functions. multiArrayFeature,
 * stateFeature and description build the interface, and model() joins description and program.
 * BlobFile builds a 64-byte-aligned weight file whose record offsets go into blobValue.
 * writePackage writes the model, the weight files and a fixed manifest.
 */
#include "Support/MLPackageWriter.hpp"
#include "Support/FixtureFile.hpp"

#include <bit>
#include <fstream>
#include <stdexcept>

namespace ondrel::test::mlpackage {

namespace fs = std::filesystem;

namespace {

// The element type goes first, then the rank, then one message per dim. A known dim puts its size
// in sub-field 1, an unknown (negative) dim puts 0 in sub-field 2. For {1, -1} that gives rank 2,
// one fixed dim of 1 and one unknown dim.
ProtobufWriter tensorTypeMessage(MILType type, const std::vector<std::int64_t>& dims) {
    ProtobufWriter t;
    t.varint(1, static_cast<std::uint64_t>(type)).int64(2, static_cast<std::int64_t>(dims.size()));
    for (auto d : dims) {
        ProtobufWriter dim, inner;
        if (d >= 0) {
            inner.varint(1, static_cast<std::uint64_t>(d));
            dim.message(1, inner);
        } else {
            inner.varint(1, 0);
            dim.message(2, inner);
        }
        t.message(3, dim);
    }
    return t;
}

// The caller picks `field` by element kind. The values sit in a tensor, inside an immediate, next
// to the value type.
ProtobufWriter tensorValue(const ProtobufWriter& type, std::uint32_t field, const ProtobufWriter& values) {
    ProtobufWriter tensor, immediate, value;
    tensor.message(field, values);
    immediate.message(1, tensor);
    value.message(2, type).message(3, immediate);
    return value;
}

// Writes the low n bytes, least significant first: v = 0x0102 with n = 2 appends 0x02, 0x01.
void putLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void writeBytes(const fs::path& path, const std::string& data) {
    ondrel::test::writeFixtureFile(path, data);
}

} // namespace

ProtobufWriter tensorType(MILType type, const std::vector<std::int64_t>& dims) {
    ProtobufWriter v;
    v.message(1, tensorTypeMessage(type, dims));
    return v;
}

ProtobufWriter stateType(MILType type, const std::vector<std::int64_t>& dims) {
    ProtobufWriter state, v;
    // A state type is a tensor type wrapped once more.
    state.message(1, tensorType(type, dims));
    v.message(5, state);
    return v;
}

ProtobufWriter floatsValue(MILType type, const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
    ProtobufWriter inner;
    if (type == MILType::fp16) {
        std::vector<std::uint8_t> bytes;
        // fp16 values are converted through _Float16 and stored as little-endian byte pairs.
        for (float f : values) putLittleEndian(bytes, std::bit_cast<std::uint16_t>(static_cast<_Float16>(f)), 2);
        inner.bytes(1, bytes);
        return tensorValue(tensorType(type, dims), 7, inner);
    }
    if (type == MILType::fp64) {
        std::string payload;
        for (float f : values) {
            // fp64 values are widened from float, so they carry only float precision.
            const auto u = std::bit_cast<std::uint64_t>(static_cast<double>(f));
            for (int i = 0; i < 8; ++i) payload += static_cast<char>(u >> (8 * i));
        }
        inner.bytes(1, payload);
        return tensorValue(tensorType(type, dims), 6, inner);
    }
    // Every other type, fp32 included, goes out as packed floats.
    inner.packedFloats(1, values);
    return tensorValue(tensorType(type, dims), 1, inner);
}

ProtobufWriter intsValue(const std::vector<std::int64_t>& dims, const std::vector<std::int32_t>& values, MILType type) {
    ProtobufWriter inner;
    if (type == MILType::int8 || type == MILType::uint8) {
        std::vector<std::uint8_t> bytes;
        // int8 and uint8 keep only the low byte of each value, stored as raw bytes.
        for (auto v : values) bytes.push_back(static_cast<std::uint8_t>(v));
        inner.bytes(1, bytes);
        return tensorValue(tensorType(type, dims), 7, inner);
    }
    // Widening to int64 sign-extends, so negative int32 values become 10-byte varints. 64-bit
    // types use field 5 and all others field 2.
    std::vector<std::int64_t> wide(values.begin(), values.end());
    inner.packedVarints(1, wide);
    return tensorValue(tensorType(type, dims), type == MILType::int64 || type == MILType::uint64 ? 5 : 2, inner);
}

ProtobufWriter boolsValue(const std::vector<std::int64_t>& dims, const std::vector<bool>& values) {
    ProtobufWriter inner;
    // Each bool becomes a 0 or 1 varint.
    std::vector<std::int64_t> v(values.begin(), values.end());
    inner.packedVarints(1, v);
    return tensorValue(tensorType(MILType::boolean, dims), 3, inner);
}

ProtobufWriter stringValue(const std::string& value) {
    ProtobufWriter inner;
    inner.string(1, value);
    // Strings are always rank-0 values.
    return tensorValue(tensorType(MILType::string, {}), 4, inner);
}

// The bytes are stored as given; the caller must encode them to match `type`.
ProtobufWriter bytesValue(MILType type, const std::vector<std::int64_t>& dims, const std::vector<std::uint8_t>& bytes) {
    ProtobufWriter inner;
    inner.bytes(1, bytes);
    return tensorValue(tensorType(type, dims), 7, inner);
}

// A blob value carries no immediate data, only the file path and the record offset that
// BlobFile::add returns.
ProtobufWriter blobValue(MILType type, const std::vector<std::int64_t>& dims, const std::string& path,
                         std::uint64_t offset) {
    ProtobufWriter blob, value;
    blob.string(1, path).varint(2, offset);
    value.message(2, tensorType(type, dims)).message(5, blob);
    return value;
}

Operation& Operation::input(const std::string& name, const std::string& variable) {
    return input(name, std::vector<std::string>{variable});
}

// Each variable becomes its own binding within one argument, so several names form a list
// argument.
Operation& Operation::input(const std::string& name, const std::vector<std::string>& variables) {
    ProtobufWriter argument;
    for (const auto& v : variables) {
        ProtobufWriter binding;
        binding.string(1, v);
        argument.message(1, binding);
    }
    inputs_.emplace_back(name, argument);
    return *this;
}

// This binding carries the value in field 2 instead of a variable name in field 1.
Operation& Operation::inputValue(const std::string& name, const ProtobufWriter& value) {
    ProtobufWriter binding, argument;
    binding.message(2, value);
    argument.message(1, binding);
    inputs_.emplace_back(name, argument);
    return *this;
}

Operation& Operation::attribute(const std::string& name, const ProtobufWriter& value) {
    attributes_.emplace_back(name, value);
    return *this;
}

Operation& Operation::output(const std::string& name, const ProtobufWriter& valueType) {
    ProtobufWriter named;
    named.string(1, name).message(2, valueType);
    outputs_.push_back(named);
    return *this;
}

// Nested operations are serialized when block() is called, so changes made to them afterwards do
// not appear.
Operation& Operation::block(const std::vector<std::pair<std::string, ProtobufWriter>>& inputs, const std::vector<Operation>& ops,
                            const std::vector<std::string>& outputs) {
    ProtobufWriter b;
    for (const auto& [name, type] : inputs) {
        ProtobufWriter named;
        named.string(1, name).message(2, type);
        b.message(1, named);
    }
    for (const auto& out : outputs) b.string(2, out);
    for (const auto& op : ops) b.message(3, op.build());
    blocks_.push_back(b);
    return *this;
}

// Inputs and attributes become map entries in the order they were added; a repeated name produces
// a repeated entry.
ProtobufWriter Operation::build() const {
    ProtobufWriter op;
    op.string(1, type_);
    for (const auto& [name, arg] : inputs_) op.mapEntry(2, name, arg);
    for (const auto& out : outputs_) op.message(3, out);
    for (const auto& block : blocks_) op.message(4, block);
    for (const auto& [name, value] : attributes_) op.mapEntry(5, name, value);
    return op;
}

// The const's output name and its name attribute are the same string, so other ops can refer to it
// by that name.
Operation constOp(const std::string& name, const ProtobufWriter& value, const ProtobufWriter& type) {
    Operation op("const");
    op.attribute("name", stringValue(name)).attribute("val", value).output(name, type);
    return op;
}

// Each function keeps one block, keyed by its opset name, and the program maps function names to
// functions. Buildinfo is added only when non-empty, as a string-to-string dict value.
ProtobufWriter program(const std::vector<Function>& functions, const std::map<std::string, std::string>& buildInfo) {
    ProtobufWriter p;
    p.varint(1, 1);
    for (const auto& f : functions) {
        ProtobufWriter block;
        for (const auto& out : f.outputs) block.string(2, out);
        for (const auto& op : f.ops) block.message(3, op.build());
        ProtobufWriter fn;
        for (const auto& [name, type] : f.inputs) {
            ProtobufWriter named;
            named.string(1, name).message(2, type);
            fn.message(1, named);
        }
        fn.string(2, f.opset).mapEntry(3, f.opset, block);
        p.mapEntry(2, f.name, fn);
    }
    if (!buildInfo.empty()) {
        ProtobufWriter dict;
        for (const auto& [k, v] : buildInfo) {
            ProtobufWriter kv;
            kv.message(1, stringValue(k)).message(2, stringValue(v));
            dict.message(1, kv);
        }
        ProtobufWriter dictType, keyValue, immediate, value;
        dictType.message(1, tensorType(MILType::string, {})).message(2, tensorType(MILType::string, {}));
        keyValue.message(4, dictType);
        immediate.message(4, dict);
        value.message(2, keyValue).message(3, immediate);
        p.mapEntry(4, "buildInfo", value);
    }
    return p;
}

ProtobufWriter multiArrayFeature(const std::string& name, ArrayType type, const std::vector<std::int64_t>& shape,
                                 const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                                 const std::vector<std::vector<std::int64_t>>& enumerated, bool optional) {
    ProtobufWriter array;
    // The declared shape is written as given, so a negative dim is packed as a large unsigned
    // varint.
    array.packedVarints(1, shape).varint(2, static_cast<std::uint64_t>(type));
    if (!enumerated.empty()) {
        ProtobufWriter en;
        for (const auto& s : enumerated) {
            ProtobufWriter shapeMsg;
            shapeMsg.packedVarints(1, s);
            en.message(1, shapeMsg);
        }
        array.message(21, en);
    }
    if (!ranges.empty()) {
        ProtobufWriter r;
        for (const auto& [lower, upper] : ranges) {
            ProtobufWriter size;
            // The lower bound is written unsigned and the upper bound as int64, so an upper of -1
            // stays negative.
            size.varint(1, static_cast<std::uint64_t>(lower)).int64(2, upper);
            r.message(1, size);
        }
        array.message(31, r);
    }
    ProtobufWriter featureType, feature;
    featureType.message(5, array);
    // The optional flag is set only when true; leaving it out means required.
    if (optional) featureType.varint(1000, 1);
    feature.string(1, name).message(3, featureType);
    return feature;
}

ProtobufWriter stateFeature(const std::string& name, ArrayType type, const std::vector<std::int64_t>& shape) {
    ProtobufWriter array, state, featureType, feature;
    array.packedVarints(1, shape).varint(2, static_cast<std::uint64_t>(type));
    state.message(1, array);
    featureType.message(8, state);
    feature.string(1, name).message(3, featureType);
    return feature;
}

ProtobufWriter description(const std::vector<ProtobufWriter>& inputs, const std::vector<ProtobufWriter>& outputs,
                           const std::vector<ProtobufWriter>& states,
                           const std::map<std::string, std::string>& userDefined,
                           const std::vector<FunctionFeatures>& functions, const std::string& defaultFunction) {
    // Top-level features describe the default interface. Per-function features are written only
    // for the entries in `functions`.
    ProtobufWriter d;
    for (const auto& f : inputs) d.message(1, f);
    for (const auto& f : outputs) d.message(10, f);
    for (const auto& f : states) d.message(13, f);
    for (const auto& fn : functions) {
        ProtobufWriter m;
        m.string(1, fn.name);
        for (const auto& f : fn.inputs) m.message(2, f);
        for (const auto& f : fn.outputs) m.message(3, f);
        for (const auto& f : fn.states) m.message(6, f);
        d.message(20, m);
    }
    // The default function name and the user metadata are written only when non-empty.
    if (!defaultFunction.empty()) d.string(21, defaultFunction);
    if (!userDefined.empty()) {
        ProtobufWriter meta;
        for (const auto& [k, v] : userDefined) {
            ProtobufWriter entry;
            entry.string(1, k).string(2, v);
            meta.message(100, entry);
        }
        d.message(100, meta);
    }
    return d;
}

ProtobufWriter model(int formatVersion, const ProtobufWriter& description, const ProtobufWriter& program) {
    ProtobufWriter m;
    // The description and the program are nested whole into the top-level model message.
    m.varint(1, static_cast<std::uint64_t>(formatVersion)).message(2, description).message(502, program);
    return m;
}

// A 64-byte header: the blob count at byte 0 starts at 0 and is raised by each add.
BlobFile::BlobFile() : bytes_(64, 0) {
    bytes_[4] = 2; // version
}

std::uint64_t BlobFile::add(std::uint32_t typeCode, const std::vector<std::uint8_t>& data, std::uint64_t paddingBits) {
    while (bytes_.size() % 64 != 0) bytes_.push_back(0);
    const std::uint64_t record = bytes_.size();
    std::vector<std::uint8_t> meta;
    putLittleEndian(meta, 0xDEADBEEF, 4);
    putLittleEndian(meta, typeCode, 4);
    putLittleEndian(meta, data.size(), 8);
    // Data starts right after the 64-byte record. The first add on a fresh file puts its record at
    // 64 and its data at 128.
    putLittleEndian(meta, record + 64, 8);
    putLittleEndian(meta, paddingBits, 8);
    meta.resize(64, 0);
    bytes_.insert(bytes_.end(), meta.begin(), meta.end());
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    std::uint32_t count = 0;
    // The count is read back from the header in little-endian order, incremented and written back,
    // so the header stays right after every add.
    for (int i = 0; i < 4; ++i) count |= static_cast<std::uint32_t>(bytes_[static_cast<std::size_t>(i)]) << (8 * i);
    ++count;
    for (int i = 0; i < 4; ++i) bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count >> (8 * i));
    return record;
}

std::uint64_t BlobFile::addFloats(const std::vector<float>& values) {
    std::vector<std::uint8_t> data;
    for (float f : values) putLittleEndian(data, std::bit_cast<std::uint32_t>(f), 4);
    // Type code 2 with 4 little-endian bytes per float, the same code MILModelBuilder uses for
    // fp32.
    return add(2, data);
}

// Creates the package folders, writes the model message and each named weight file under weights,
// then writes the manifest.
void writePackage(const fs::path& package, const ProtobufWriter& model,
                  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& weightFiles) {
    const fs::path data = package / "Data" / "com.apple.CoreML";
    fs::create_directories(data / "weights");
    writeBytes(data / "model.mlmodel", model.data());
    for (const auto& [name, bytes] : weightFiles)
        writeBytes(data / "weights" / name, std::string(bytes.begin(), bytes.end()));
    // The manifest is fixed text with one entry for the weights folder and one for the model.
    // rootModelIdentifier repeats the model entry's key.
    const std::string manifest = R"({
  "fileFormatVersion": "1.0.0",
  "itemInfoEntries": {
    "0C8A4B52-6B9E-4F5A-9D8E-3B2C1A0F9E7D": {
      "author": "com.apple.CoreML",
      "description": "CoreML Model Weights",
      "name": "weights",
      "path": "com.apple.CoreML/weights"
    },
    "6A1F0D3E-2C4B-4E8A-B7D9-5F6E7A8B9C0D": {
      "author": "com.apple.CoreML",
      "description": "CoreML Model",
      "name": "model.mlmodel",
      "path": "com.apple.CoreML/model.mlmodel"
    }
  },
  "rootModelIdentifier": "6A1F0D3E-2C4B-4E8A-B7D9-5F6E7A8B9C0D"
}
)";
    writeBytes(package / "Manifest.json", manifest);
}

} // namespace ondrel::test::mlpackage
