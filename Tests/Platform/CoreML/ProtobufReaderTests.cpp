// The hand-written protobuf decoding of Core ML models: wire-format edge cases, hostile bytes, and a real
// ModelDescription written by Apple's compiler.
#include "Platform/CoreML/Compiler/ModelProto.hpp"
#include "Platform/CoreML/Compiler/ProtobufReader.hpp"
#include "Support/MLPackageWriter.hpp"
#include "Support/ProtobufWriter.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace coreml::compiler;
using ondrel::test::ProtobufWriter;
namespace pkg = ondrel::test::mlpackage;

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Runs the full Model decoder on the bytes and returns the message of the ProtobufError it throws.
// A successful decode returns "(no error)", so the caller's substring search fails. Any other
// exception type is not caught and fails the test.
std::string decodeError(const std::string& bytes) {
    try {
        decodeModelProto(bytesOf(bytes));
    } catch (const ProtobufError& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(ProtobufReader, ReadsScalarsPackedAndUnpackedAndSkipsUnknownFields) {
    // Model { formatVersion = 9, unknown fields of every wire type, description with a shape given once
    // packed and once unpacked, a negative int32 (10-byte varint) and a later duplicate map key }.
    ProtobufWriter array;
    // Field 1 appears once packed as {1, 3} and once unpacked as 7. The decoder must append both
    // forms to the same repeated list, which yields the shape {1, 3, 7} checked below.
    array.packedVarints(1, {1, 3}).varint(1, 7).varint(2, 65568);
    // Casting -5 to uint64 sets every high bit, so the varint takes the full ten bytes. Reading it
    // back as a signed value must give -5 again.
    array.varint(41, static_cast<std::uint64_t>(std::int64_t{-5})); // intDefaultValue
    ProtobufWriter type, feature, meta, entry1, entry2, desc, model;
    type.message(5, array);
    // Fields 77, 78 and 79 are unknown fixed64, fixed32 and length-delimited fields. The reader
    // has to skip each by its wire type and still find fields 1 and 3.
    feature.string(1, "x").message(3, type).fixed64(77, 1).fixed32(78, 2).string(79, "ignored");
    entry1.string(1, "k").string(2, "old");
    entry2.string(1, "k").string(2, "new");
    // Both map entries use key "k". The later entry must overwrite the earlier one, so the map
    // holds "new".
    meta.message(100, entry1).message(100, entry2).string(3, "me");
    desc.message(1, feature).message(100, meta).varint(999, 5);
    model.varint(1, 9).message(2, desc).varint(12345, 1);

    const auto m = decodeModelProto(model.toBytes());
    EXPECT_EQ(m.formatVersion, 9);
    ASSERT_EQ(m.description.inputs.size(), 1u);
    const auto& x = m.description.inputs[0];
    EXPECT_EQ(x.name, "x");
    EXPECT_EQ(x.kind, FeatureDescription::Kind::multiArray);
    EXPECT_EQ(x.array.shape, (std::vector<std::int64_t>{1, 3, 7}));
    EXPECT_EQ(x.array.dataType, ArrayDataType::float32);
    EXPECT_EQ(x.array.defaultValue, -5.0);
    EXPECT_EQ(m.description.metadata.userDefined.at("k"), "new");
    EXPECT_EQ(m.description.metadata.author, "me");
    // descriptionBytes keeps the exact serialized description sub-message, including its unknown
    // field 999, rather than a re-encoding of it.
    EXPECT_EQ(m.descriptionBytes, bytesOf(desc.data()));
    // No model-type field was written, so the field number recorded is 0.
    EXPECT_EQ(m.modelTypeField, 0u);
}

TEST(ProtobufReader, HostileBytesFailWithTheReason) {
    // A ValueType nested 100 deep (list of list of ...) inside a function input.
    ProtobufWriter deep = pkg::tensorType(pkg::MILType::fp32, {1});
    // Each pass wraps the previous value in two more messages, a list and a value. A hundred
    // passes go far beyond the 64-level depth limit.
    for (int i = 0; i < 100; ++i) {
        ProtobufWriter list, v;
        list.message(1, deep);
        v.message(2, list);
        deep = v;
    }
    ProtobufWriter named, fn, program, model;
    named.string(1, "x").message(2, deep);
    fn.message(1, named).string(2, "CoreML7");
    program.mapEntry(2, "main", fn);
    model.varint(1, 7).message(502, program);

    ProtobufWriter badFloats, tensorValue, immediate, value, op, block, fn2, program2, model2;
    // Three bytes cannot hold a whole 4-byte float.
    badFloats.bytes(1, std::string("\x00\x00\x80", 3)); // packed floats, 3 bytes
    tensorValue.message(1, badFloats);
    immediate.message(1, tensorValue);
    value.message(2, pkg::tensorType(pkg::MILType::fp32, {1})).message(3, immediate);
    op.string(1, "const").mapEntry(5, "val", value);
    block.message(3, op);
    fn2.string(2, "CoreML7").mapEntry(3, "CoreML7", block);
    program2.mapEntry(2, "main", fn2);
    model2.varint(1, 7).message(502, program2);

    ProtobufWriter noBlock, program3, model3;
    // The block map is keyed "CoreML6" while the function names opset "CoreML7", so no block
    // matches.
    noBlock.string(2, "CoreML7").mapEntry(3, "CoreML6", ProtobufWriter{});
    program3.mapEntry(2, "main", noBlock);
    model3.message(502, program3);

    const struct {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"truncated varint", std::string("\x08\x80", 2), "truncated varint at byte 1"},
        {"varint of 11 bytes", "\x08" + std::string(10, '\xff') + "\x01", "varint longer"},
        {"length past the end", std::string("\x12\x05" "ab", 4), "field 2 claims 5 bytes but only 2 remain"},
        {"group wire type", std::string("\x0b", 1), "unsupported wire type 3"},
        {"field number 0", std::string("\x00\x01", 2), "invalid field number 0"},
        {"truncated fixed32", std::string("\x0d\x01\x02", 3), "truncated fixed32"},
        {"truncated fixed64", std::string("\x09\x01", 2), "truncated fixed64"},
        {"known field, wrong wire type", std::string("\x0a\x00", 2), "in Model: field 1 is length-delimited, expected varint"},
        {"sub-message past its end", std::string("\x12\x02\x0a\x05", 4), "in Model.description: field 1 claims 5 bytes"},
        {"nesting bomb", model.data(), "nested deeper than 64"},
        {"packed floats not a multiple of 4", model2.data(), "not a multiple of 4 bytes"},
        {"function without its opset's block", model3.data(), "has no block for its opset \"CoreML7\""},
    };
    // decodeError runs a second time only to print the actual message. Each expected error is
    // matched as a substring, so the messages may carry more text around it.
    for (const auto& c : cases) EXPECT_NE(decodeError(c.bytes).find(c.error), std::string::npos) << c.what << ": " << decodeError(c.bytes);
}

TEST(ProtobufReader, DecodesTheDescriptionAppleWroteIntoCoreMLData) {
    // coremldata.bin of the fixture holds the serialized ModelDescription at 0x53 (length u64 at 0x4B).
    std::ifstream in(std::string(ONDREL_SOURCE_DIR) + "/Tests/Fixtures/coreml/add_model.mlmodelc/coremldata.bin",
                     std::ios::binary);
    // Reads the whole compiled file into memory. A missing fixture yields an empty vector, which
    // the next assertion rejects.
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 0x53u);
    std::uint64_t n = 0;
    // Builds the length as a little-endian u64 by reading from byte 7 down to byte 0. For example,
    // bytes 10 00 00 00 00 00 00 00 give n = 16.
    for (int i = 7; i >= 0; --i) n = (n << 8) | file[0x4B + static_cast<std::size_t>(i)];
    // Checks that the claimed description fits inside the file before taking the subspan.
    ASSERT_LE(0x53 + n, file.size());
    // decodeModelDescription takes the description message on its own, without the surrounding
    // Model wrapper.
    const auto d = decodeModelDescription(std::span(file).subspan(0x53, n));
    ASSERT_EQ(d.inputs.size(), 2u);
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_EQ(d.inputs[0].name, "x");
    EXPECT_EQ(d.inputs[1].name, "y");
    EXPECT_EQ(d.outputs[0].name, "var_3");
    for (const auto* f : {&d.inputs[0], &d.inputs[1], &d.outputs[0]}) {
        EXPECT_EQ(f->kind, FeatureDescription::Kind::multiArray);
        EXPECT_EQ(f->array.dataType, ArrayDataType::float16);
        EXPECT_EQ(f->array.shape, (std::vector<std::int64_t>{1, 10}));
    }
    EXPECT_EQ(d.metadata.userDefined.at("com.github.apple.coremltools.version"), "8.1");
    // Only one of the three user-defined entries has its value checked. The count pins the other
    // two as present.
    EXPECT_EQ(d.metadata.userDefined.size(), 3u);
}
