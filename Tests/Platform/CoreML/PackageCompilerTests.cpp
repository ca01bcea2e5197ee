// The package compiler: .mlpackage (protobuf written by the test) to a compiled folder.
#include "Platform/CoreML/Compiler/CompileError.hpp"
#include "Platform/CoreML/Compiler/CompiledFolderFiles.hpp"
#include "Platform/CoreML/Compiler/MILTextWriter.hpp"
#include "Platform/CoreML/Compiler/ModelProto.hpp"
#include "Platform/CoreML/Compiler/PackageCompiler.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"
#include "Support/MLPackageWriter.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

using namespace coreml::compiler;
using namespace ondrel::test::mlpackage;
using ondrel::test::ProtobufWriter;
namespace fs = std::filesystem;

namespace {

// Precompiled folder from the platform compiler for the x*y model; the tests compare output
// against its model.mil and coremldata.bin byte for byte.
const fs::path fixture = fs::path(ONDREL_SOURCE_DIR) / "Tests/Fixtures/coreml/add_model.mlmodelc";

// Reads the whole file in binary mode so that bytes and line endings come back unchanged. A
// missing file gives an empty string rather than an error, so a missing fixture shows up as a
// mismatch.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> readBytes(const fs::path& p) {
    const auto s = readText(p);
    return {s.begin(), s.end()};
}

// Turns the writer's bytes back into a ModelProto through the real decoder, so every MIL text test
// also runs the protobuf parser.
ModelProto decode(const ProtobufWriter& model) { return decodeModelProto(model.toBytes()); }

std::string milText(const ProtobufWriter& model) {
    const auto m = decode(model);
    // The first function's name is passed as the one to print, and at(0) throws std::out_of_range
    // if the program has no functions. The second test instead passes "main" and format version 9
    // directly.
    return writeMILText(m.program, m.formatVersion, m.program.functions.at(0).name);
}

// The add_model fixture as a package: main<ios16>(x, y) -> x * y, fp16 [1, 10].
ProtobufWriter addModel() {
    // CoreML6 with format version 7 selects the old dialect; the expected text is the fixture's
    // model.mil.
    Function f{"main", "CoreML6", {{"x", tensorType(MILType::fp16, {1, 10})}, {"y", tensorType(MILType::fp16, {1, 10})}}};
    // The inputs are added y before x, and the op carries an explicit name attribute, so the
    // comparison also checks that argument order and the name attribute come out exactly as in the
    // fixture.
    f.ops.push_back(Operation("mul").input("y", "y").input("x", "x").attribute("name", stringValue("op_3_cast_fp16"))
                        .output("var_3", tensorType(MILType::fp16, {1, 10})));
    f.outputs = {"var_3"};
    // Build-info strings are copied into the program so the printed header matches the fixture;
    // the test compares them as plain text only.
    const std::map<std::string, std::string> buildInfo{{"coremlc-component-MIL", "3402.3.2"},
                                                       {"coremlc-version", "3402.4.1"},
                                                       {"coremltools-component-torch", "2.5.1"},
                                                       {"coremltools-source-dialect", "TorchScript"},
                                                       {"coremltools-version", "8.1"}};
    auto d = description({multiArrayFeature("x", ArrayType::float16, {1, 10}), multiArrayFeature("y", ArrayType::float16, {1, 10})},
                         {multiArrayFeature("var_3", ArrayType::float16, {1, 10})});
    // The 7 is the specification version stored in the model, and the description lists x, y and
    // var_3 as fp16 [1, 10] features.
    return model(7, d, program({f}, buildInfo));
}

// Returns the thrown CompileError so callers can check its kind and message. If no error is
// thrown, a placeholder ioFailure with the text "(no error)" comes back, which makes the kind and
// text checks fail with a readable message instead of crashing.
CompileError compileError(const fs::path& at) {
    try {
        compileModelPackage(at);
    } catch (const CompileError& e) {
        return e;
    }
    return CompileError(CompileError::Kind::ioFailure, "", "(no error)");
}

} // namespace

TEST(MILTextWriter, PrintsWhatApplesCompilerPrintsForTheOldDialect) {
    // Checks that the old dialect is printed exactly like the fixture's model.mil, whitespace
    // included.
    EXPECT_EQ(milText(addModel()), readText(fixture / "model.mil"));
}

TEST(MILTextWriter, PrintsTheNewDialectWithStatesLiteralsAndSubByteValues) {
    // Dimension -1 is printed as "?", and a stateType input is printed as state<tensor<...>> in
    // the signature.
    Function f{"prefill", "CoreML8",
               {{"x", tensorType(MILType::fp32, {1, -1})}, {"cache", stateType(MILType::fp16, {2, 2})}}};
    // The expected line pins both the byte order used to read fp16 values and their hex-float
    // printing, where infinity is written as -inf.
    f.ops.push_back(constOp("half", bytesValue(MILType::fp16, {3}, {0x01, 0x00, 0x00, 0x3C, 0x00, 0xFC}),
                            tensorType(MILType::fp16, {3})));
    // Two bytes hold three int4 values, and the expected [7, -1, -8] pins the nibble order and the
    // sign extension. The leftover nibble is ignored.
    f.ops.push_back(constOp("nib", bytesValue(MILType::int4, {3}, {0xF7, 0x08}), tensorType(MILType::int4, {3})));
    // One byte holds four uint2 values, printed nested by the [2, 2] shape.
    f.ops.push_back(constOp("two", bytesValue(MILType::uint2, {2, 2}, {0xE4}), tensorType(MILType::uint2, {2, 2})));
    // A blob reference is printed in the new dialect as string(...) and uint64(...). The old
    // dialect wraps the same values in tensor<...> instead, as the package test further down
    // expects.
    f.ops.push_back(constOp("w", blobValue(MILType::fp32, {4}, "@model_path/weights/weight.bin", 64),
                            tensorType(MILType::fp32, {4})));
    // Embedded quotes and the trailing backslash must come out escaped so that the string literal
    // stays closed.
    f.ops.push_back(constOp("t", stringValue("say \"hi\"\\"), tensorType(MILType::string, {})));
    f.ops.push_back(constOp("flags", boolsValue({2}, {true, false}), tensorType(MILType::boolean, {2})));
    f.ops.push_back(constOp("axes", intsValue({2, 1}, {-1, 7}), tensorType(MILType::int32, {2, 1})));
    f.ops.push_back(Operation("read_state").input("input", "cache").output("c", tensorType(MILType::fp16, {2, 2})));
    // The expected text lists arguments in name order (axis before values, data before input), not
    // in the order they were added. A literal input is printed inline as int32(-1), and a list
    // input as (x, x).
    f.ops.push_back(Operation("concat").input("values", std::vector<std::string>{"x", "x"})
                        .inputValue("axis", intsValue({}, {-1}))
                        .output("y", tensorType(MILType::fp32, {1, -1})));
    // An op with no outputs is printed without a left-hand side.
    f.ops.push_back(Operation("write_state").input("input", "cache").input("data", "c"));
    f.ops.push_back(Operation("split").input("x", "y").output("a", tensorType(MILType::fp32, {1, -1}))
                        .output("b", tensorType(MILType::fp32, {1, -1})));
    // 0.1f must print as the exact hex float, so the text reads back to the same bits.
    f.ops.push_back(constOp("big", floatsValue(MILType::fp32, {2}, {0.1f, -INFINITY}), tensorType(MILType::fp32, {2})));
    f.outputs = {"a", "b"};
    // Although g comes after f in the program, the expected text prints main first.
    Function g{"main", "CoreML8", {}};
    // A zero-length tensor with no values prints as ([]).
    g.ops.push_back(constOp("z", floatsValue(MILType::fp32, {0}, {}), tensorType(MILType::fp32, {0})));
    g.outputs = {"z"};
    const auto text = [&] {
        const auto m = decode(model(9, description({}, {}), program({f, g})));
        // Format version 9 gives the program(1.3) header and the ios18 function suffix.
        return writeMILText(m.program, 9, "main");
    }();
    EXPECT_EQ(text, R"(program(1.3)
{
    func main<ios18>() {
            tensor<fp32, [0]> z = const()[name = string("z"), val = tensor<fp32, [0]>([])];
        } -> (z);
    func prefill<ios18>(tensor<fp32, [1, ?]> x, state<tensor<fp16, [2, 2]>> cache) {
            tensor<fp16, [3]> half = const()[name = string("half"), val = tensor<fp16, [3]>([0x1p-24, 0x1p+0, -inf])];
            tensor<int4, [3]> nib = const()[name = string("nib"), val = tensor<int4, [3]>([7, -1, -8])];
            tensor<uint2, [2, 2]> two = const()[name = string("two"), val = tensor<uint2, [2, 2]>([[0, 1], [2, 3]])];
            tensor<fp32, [4]> w = const()[name = string("w"), val = tensor<fp32, [4]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            string t = const()[name = string("t"), val = string("say \"hi\"\\")];
            tensor<bool, [2]> flags = const()[name = string("flags"), val = tensor<bool, [2]>([true, false])];
            tensor<int32, [2, 1]> axes = const()[name = string("axes"), val = tensor<int32, [2, 1]>([[-1], [7]])];
            tensor<fp16, [2, 2]> c = read_state(input = cache);
            tensor<fp32, [1, ?]> y = concat(axis = int32(-1), values = (x, x));
            write_state(data = c, input = cache);
            tensor<fp32, [1, ?]> a, tensor<fp32, [1, ?]> b = split(x = y);
            tensor<fp32, [2]> big = const()[name = string("big"), val = tensor<fp32, [2]>([0x1.99999ap-4, -inf])];
        } -> (a, b);
}
)");
}

// Each case must throw a CompileError whose kind matches and whose message contains the given
// text. If nothing is thrown, the case is reported as a failure.
TEST(MILTextWriter, RefusesWhatTheTextCannotSayOrWouldMisread) {
    const auto tt = tensorType(MILType::fp32, {1});
    ProtobufWriter blockMsg, nested;
    nested.message(4, blockMsg);
    struct Case {
        const char* what;
        Operation op;
        CompileError::Kind kind;
        const char* error;
    };
    Operation withBlock("cond");
    // The variable-name cases reject names that the text format would misread: a space, or a
    // closing parenthesis and a semicolon, either of which would split or end the statement.
    std::vector<Case> cases{
        {"name with a space", Operation("relu").input("x", "x").output("y z", tt), CompileError::Kind::malformedPackage,
         "invalid variable name \"y z\""},
        {"name that would end the statement", Operation("relu").input("x", "x);evil").output("y", tt),
         CompileError::Kind::malformedPackage, "invalid variable name"},
        {"bytes that do not fill the shape", constOp("c", bytesValue(MILType::fp16, {2}, {0, 0, 0}), tensorType(MILType::fp16, {2})),
         CompileError::Kind::malformedPackage, "3 bytes do not hold 2 fp16 values"},
        {"too few values", constOp("c", floatsValue(MILType::fp32, {3}, {1, 2}), tensorType(MILType::fp32, {3})),
         CompileError::Kind::malformedPackage, "holds 2 values"},
        {"fp8 type", Operation("relu").input("x", "x").output("y", tensorType(static_cast<MILType>(40), {1})),
         CompileError::Kind::unsupportedModel, "data type code 40"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh one-input function, so the only thing that differs between runs
        // is the op under test.
        Function f{"main", "CoreML7", {{"x", tt}}};
        f.ops.push_back(c.op);
        f.outputs = {"x"};
        try {
            // The message for each case includes its counts, for example "3 bytes do not hold 2
            // fp16 values": two fp16 values need 4 bytes.
            milText(model(7, description({}, {}), program({f})));
            ADD_FAILURE() << c.what << ": no error";
        } catch (const CompileError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what;
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // Unknown opsets are runtime gaps, not broken files.
    Function odd{"main", "Other1", {}};
    // Only the exception type is checked here, not its kind.
    EXPECT_THROW(milText(model(7, description({}, {}), program({odd}))), CompileError);
}

TEST(CompiledFolderFiles, CoreMLDataMatchesTheLayoutOfApplesCompiler) {
    const auto apple = readBytes(fixture / "coremldata.bin");
    // The fixture's size is checked first so that the slice below cannot run past its end.
    ASSERT_EQ(apple.size(), 319u);
    ModelProto m;
    m.formatVersion = 7;
    // Copies the 0xDC bytes starting at 0x53 of the fixture into descriptionBytes. The generated
    // file then has to reproduce everything around that slice exactly, and its total length must
    // still come out at 319.
    m.descriptionBytes.assign(apple.begin() + 0x53, apple.begin() + 0x53 + 0xDC);
    // A single empty function is enough for this layout check; no ops are needed.
    m.program.functions.resize(1);
    auto ours = compiledCoreMLData(m);
    ASSERT_EQ(ours.size(), apple.size());
    // Bytes 4..7 hold a number Apple's compiler sets on its own (5 here); everything else is the same.
    ours[4] = apple[4];
    EXPECT_EQ(ours, apple);
}

TEST(CompiledFolderFiles, MetadataDescribesFlexibleShapesStatesAndFunctions) {
    // In the second feature the fourth argument is the ranges and the fifth the enumerated shapes,
    // with true marking the input optional, as the expectations below show.
    const auto fnFeatures = [](const std::string& name) {
        return FunctionFeatures{name,
                                {multiArrayFeature("x", ArrayType::float32, {}, {{1, 4}, {8, 8}, {2, -1}}),
                                 multiArrayFeature("e", ArrayType::int32, {}, {}, {{1}, {2}, {4}}, true)},
                                {multiArrayFeature("y", ArrayType::float16, {1, 8})},
                                {stateFeature("cache", ArrayType::float16, {2, 3})}};
    };
    Function a{"generate", "CoreML8", {}}, b{"prefill", "CoreML8", {}};
    a.ops.push_back(Operation("relu").input("x", "x").output("y", tensorType(MILType::fp32, {1})));
    a.ops.push_back(Operation("relu").input("x", "y").output("z", tensorType(MILType::fp32, {1})));
    a.ops.push_back(Operation("read_state").input("input", "x").output("r", tensorType(MILType::fp32, {1})));
    // Two functions are described, and generate is chosen as the default function.
    const auto d = description({}, {}, {}, {{"com.example.k", "v"}}, {fnFeatures("prefill"), fnFeatures("generate")}, "generate");
    // Functions are stored as b, a; the histogram below counts only ops that are present, all of
    // them in a.
    const auto m = decode(model(9, d, program({b, a})));
    // The JSON comes back as an array with a single object for the model.
    const auto j = foundation::Json::parse(compiledMetadataJson(m, "generate", "pocket"));
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 1u);
    const auto& top = j[0];
    EXPECT_EQ(top["specificationVersion"], 9);
    EXPECT_EQ(top["modelType"]["name"], "MLModelType_mlProgram");
    EXPECT_EQ(top["defaultFunctionName"], "generate");
    EXPECT_EQ(top["functions"].size(), 2u);
    EXPECT_EQ(top["userDefinedMetadata"]["com.example.k"], "v");
    // Generate has two relu ops and one read_state; op names get the ios18 prefix in camel case,
    // and prefill adds nothing.
    EXPECT_EQ(top["mlProgramOperationTypeHistogram"], (foundation::Json{{"Ios18.readState", 1}, {"Ios18.relu", 2}}));
    const auto& x = top["inputSchema"][0];
    EXPECT_EQ(x["shape"], "[1, 8, 2]");
    // Flags in this JSON are the strings "1" and "0", not JSON booleans.
    EXPECT_EQ(x["hasShapeFlexibility"], "1");
    EXPECT_EQ(x["shapeRange"], "[[1, 4], [8, 8], [2, -1]]");
    EXPECT_EQ(x["shapeFlexibility"], "1...4 × 8 × 2...");
    EXPECT_EQ(x["formattedType"], "MultiArray (Float32 1...4 × 8 × 2...)");
    const auto& e = top["inputSchema"][1];
    // An enumerated input reports its first listed shape, [1], as its shape.
    EXPECT_EQ(e["shape"], "[1]");
    EXPECT_EQ(e["isOptional"], "1");
    EXPECT_EQ(e["dataType"], "Int32");
    EXPECT_EQ(e["enumeratedShapes"], "[[1], [2], [4]]");
    // Enumerated shapes are joined with " | ", while ranges use "..." and the dimension separator
    // "×".
    EXPECT_EQ(e["shapeFlexibility"], "1 | 2 | 4");
    const auto& y = top["outputSchema"][0];
    EXPECT_EQ(y["formattedType"], "MultiArray (Float16 1 × 8)");
    EXPECT_EQ(y["hasShapeFlexibility"], "0");
    const auto& s = top["stateSchema"][0];
    EXPECT_EQ(s["type"], "State");
    EXPECT_EQ(s["dataType"], "Float16");
    EXPECT_EQ(s["shape"], "[2, 3]");
    EXPECT_EQ(s["formattedType"], "State (Float16 2 × 3)");
    // State entries carry no flexibility keys at all.
    EXPECT_FALSE(s.contains("hasShapeFlexibility"));
}

TEST(PackageCompiler, WritesACompiledFolderAtAFreshTemporaryLocation) {
    foundation::ScopedTemporaryDirectory tmp;
    BlobFile blobs;
    // The test later expects this first blob to sit at offset 64.
    const auto offset = blobs.addFloats({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Function f{"main", "CoreML7", {{"x", tensorType(MILType::fp32, {10})}}};
    f.ops.push_back(constOp("w", blobValue(MILType::fp32, {10}, "@model_path/weights/weight.bin", offset),
                            tensorType(MILType::fp32, {10})));
    f.ops.push_back(Operation("add").input("x", "x").input("y", "w").output("y", tensorType(MILType::fp32, {10})));
    f.outputs = {"y"};
    const fs::path package = tmp.path() / "encoder.mlpackage";
    // The extra unused.bin is written into the package's weights, and the compiled folder below
    // must not contain it.
    writePackage(package, model(7, description({multiArrayFeature("x", ArrayType::float32, {10})},
                                               {multiArrayFeature("y", ArrayType::float32, {10})}),
                                program({f})),
                 {{"weight.bin", blobs.bytes()}, {"unused.bin", {1, 2, 3}}});

    // Each compile must write into a new temporary parent directory, not next to the package, and
    // the output folder takes its name from the package.
    const fs::path first = compileModelPackage(package);
    const fs::path second = compileModelPackage(package);
    EXPECT_NE(first.parent_path(), second.parent_path());
    EXPECT_EQ(first.filename(), "encoder.mlmodelc");
    EXPECT_FALSE(fs::equivalent(first.parent_path(), package.parent_path()));
    // The weight file referenced by the program is copied into the output unchanged.
    EXPECT_EQ(readBytes(first / "weights/weight.bin"), blobs.bytes());
    EXPECT_FALSE(fs::exists(first / "weights/unused.bin"));
    EXPECT_TRUE(fs::is_regular_file(first / "coremldata.bin"));
    // The old dialect wraps blob paths and offsets in tensor<string, []> and tensor<uint64, []>;
    // compare the new dialect's form in the second test.
    EXPECT_NE(readText(first / "model.mil").find("BLOBFILE(path = tensor<string, []>(\"@model_path/weights/weight.bin\"), offset = tensor<uint64, []>(64))"),
              std::string::npos);
    const auto meta = foundation::Json::parse(readText(first / "metadata.json"));
    EXPECT_EQ(meta[0]["inputSchema"][0]["name"], "x");
    // The generated class name comes from the package name without its extension.
    EXPECT_EQ(meta[0]["generatedClassName"], "encoder");
    // A bare .mlmodel next to its weights compiles too.
    const fs::path bare = compileModelPackage(package / "Data/com.apple.CoreML/model.mlmodel");
    EXPECT_EQ(bare.filename(), "model.mlmodelc");
    EXPECT_EQ(readText(bare / "model.mil"), readText(first / "model.mil"));
    // Compiled folders live outside tmp, so their parent directories are removed here.
    for (const auto& p : {first, second, bare}) fs::remove_all(p.parent_path());
}

TEST(PackageCompiler, BrokenPackagesFailCleanlyAndLeaveNothingBehind) {
    foundation::ScopedTemporaryDirectory tmp;
    // Builds a model whose only op is a constant loaded from a blob. The path, offset, type and
    // shape can each be broken on their own for a test case.
    const auto weighted = [](const std::string& path, std::uint64_t offset, MILType type = MILType::fp32,
                             std::vector<std::int64_t> dims = {4}) {
        Function f{"main", "CoreML7", {}};
        f.ops.push_back(constOp("w", blobValue(type, dims, path, offset), tensorType(type, dims)));
        f.outputs = {"w"};
        return model(7, description({}, {}), program({f}));
    };
    BlobFile blobs;
    const auto at = blobs.addFloats({1, 2, 3, 4});
    auto wrongSentinel = blobs.bytes();
    // Inverts every bit of the first byte at the blob's offset; the compiler reports this as
    // "wrong sentinel".
    wrongSentinel[at] ^= 0xFF;
    auto truncated = blobs.bytes();
    // Removing the last byte leaves the record intact but makes its data run past the end of the
    // file.
    truncated.resize(truncated.size() - 1);
    ProtobufWriter neuralNetwork;
    // Field 1 set to 4 with a model body in field 500 and no ML program; the compiler must name
    // field 500 in its refusal.
    neuralNetwork.varint(1, 4).message(2, description({}, {})).message(500, ProtobufWriter{});

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        CompileError::Kind kind;
        const char* error;
    };
    const std::vector<Case> cases{
        {"missing", [](const fs::path&) {}, CompileError::Kind::notFound, "no model at"},
        {"no manifest", [&](const fs::path& p) { writePackage(p, addModel()); fs::remove(p / "Manifest.json"); },
         CompileError::Kind::malformedPackage, "Manifest.json: missing"},
        {"manifest over 16 MB",
         [&](const fs::path& p) {
             writePackage(p, addModel());
             // (16 << 20) + 1 = 16777217 bytes, one over the 16777216-byte limit, and both numbers
             // appear in the expected message.
             fs::resize_file(p / "Manifest.json", (16u << 20) + 1);
         },
         CompileError::Kind::malformedPackage, "Manifest.json: 16777217 bytes, more than the 16777216 bytes"},
        {"newer package format",
         [&](const fs::path& p) {
             writePackage(p, addModel());
             // Replacing the manifest with a higher fileFormatVersion must be reported as
             // unsupported, not malformed.
             std::ofstream(p / "Manifest.json") << R"({"fileFormatVersion": "2.0.0"})";
         },
         CompileError::Kind::unsupportedModel, "newer than 1.0.0"},
        {"manifest path leaves the package",
         [&](const fs::path& p) {
             writePackage(p, addModel());
             // A relative item path that climbs out of the package must be refused before any file
             // is read.
             std::ofstream(p / "Manifest.json")
                 << R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "A", "itemInfoEntries": {"A": {"path": "../../etc/passwd"}}})";
         },
         CompileError::Kind::malformedPackage, "unsafe item path"},
        {"truncated protobuf",
         [&](const fs::path& p) {
             auto bytes = addModel().data();
             // Cutting 3 bytes from the end leaves the last field claiming more data than remains;
             // the message names field 502.
             bytes.resize(bytes.size() - 3);
             writePackage(p, ProtobufWriter().raw(bytes));
         },
         CompileError::Kind::malformedPackage, "model.mlmodel: malformed protobuf in Model: field 502 claims"},
        {"a feature name that is not UTF-8", // found by fuzzing: once escaped as the JSON library's error
         [&](const fs::path& p) {
             auto bytes = addModel().data();
             // Overwrites one byte inside the output name "var_3" (index 4 is its last character)
             // with a byte that is not valid UTF-8 on its own.
             bytes[bytes.find("var_3") + 4] = '\xd8';
             writePackage(p, ProtobufWriter().raw(bytes));
         },
         CompileError::Kind::malformedPackage, "model.mlmodel: a name or text of the model is not valid UTF-8"},
        {"neural network model", [&](const fs::path& p) { writePackage(p, neuralNetwork); },
         CompileError::Kind::unsupportedModel, "not an ML Program (model type field 500)"},
        {"weight path leaving the model folder",
         [&](const fs::path& p) { writePackage(p, weighted("@model_path/../../secret.bin", at), {{"weight.bin", blobs.bytes()}}); },
         CompileError::Kind::malformedPackage, "unsafe weight path"},
        {"weight path without @model_path",
         [&](const fs::path& p) { writePackage(p, weighted("/etc/passwd", at)); },
         CompileError::Kind::malformedPackage, "does not start with @model_path/"},
        {"missing weight file", [&](const fs::path& p) { writePackage(p, weighted("@model_path/weights/weight.bin", at)); },
         CompileError::Kind::malformedPackage, "weights/weight.bin: missing"},
        {"wrong sentinel",
         [&](const fs::path& p) { writePackage(p, weighted("@model_path/weights/weight.bin", at), {{"weight.bin", wrongSentinel}}); },
         CompileError::Kind::malformedPackage, "wrong sentinel"},
        {"offset past the end",
         [&](const fs::path& p) { writePackage(p, weighted("@model_path/weights/weight.bin", 4096), {{"weight.bin", blobs.bytes()}}); },
         CompileError::Kind::malformedPackage, "no metadata record there"},
        {"data past the end",
         [&](const fs::path& p) { writePackage(p, weighted("@model_path/weights/weight.bin", at), {{"weight.bin", truncated}}); },
         CompileError::Kind::malformedPackage, "runs past the end"},
        {"type differs from the blob",
         [&](const fs::path& p) {
             // fp16 {8} takes the same 16 bytes as the stored fp32 {4}, so only the type differs
             // from the blob's record.
             writePackage(p, weighted("@model_path/weights/weight.bin", at, MILType::fp16, {8}), {{"weight.bin", blobs.bytes()}});
         },
         CompileError::Kind::malformedPackage, "does not match fp16"},
        {"shape larger than the blob",
         [&](const fs::path& p) {
             // Five fp32 values need 20 bytes, but the record holds the four floats written above
             // (16 bytes).
             writePackage(p, weighted("@model_path/weights/weight.bin", at, MILType::fp32, {5}), {{"weight.bin", blobs.bytes()}});
         },
         CompileError::Kind::malformedPackage, "the declared 5 values need 20"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own package path, so leftovers from one case cannot affect the next.
        const fs::path package = tmp.path() / ("case" + std::to_string(n++) + ".mlpackage");
        c.make(package);
        // The first compile goes to a fresh temporary location, and its error kind and text are
        // checked.
        const auto e = compileError(package);
        EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
        // n has already been incremented here, so case 0 writes to out1. The names are still
        // unique for each case.
        const fs::path destination = tmp.path() / ("out" + std::to_string(n) + ".mlmodelc");
        // Compiling a second time with an explicit destination must also fail and must not leave a
        // partial folder there.
        EXPECT_THROW(compileModelPackage(package, destination), CompileError) << c.what;
        EXPECT_FALSE(fs::exists(destination)) << c.what;
    }
}

TEST(PackageCompiler, ACompiledPackagePredictsWhatTheDirectlyBuiltFolderPredicts) {
    // x[1, 4] -> linear(w: 6x4 in the blob file, b: immediate) -> sigmoid -> softmax, in both dialects.
    foundation::ScopedTemporaryDirectory tmp;
    // Weights and bias are fixed values from sin and a linear ramp, so both routes build the same
    // numbers.
    std::vector<float> w(24), b(6), x{0.5f, -1.25f, 2.0f, 0.75f};
    for (int i = 0; i < 24; ++i) w[i] = std::sin(0.37f * static_cast<float>(i));
    for (int i = 0; i < 6; ++i) b[i] = 0.1f * static_cast<float>(i) - 0.2f;

    // Spec 7 uses the CoreML6 opset and program 1.0, and spec 9 uses CoreML8 and program 1.3, for
    // both the package and the builder.
    for (int spec : {7, 9}) {
        BlobFile blobs;
        const auto offset = blobs.addFloats(w);
        Function f{"main", spec >= 9 ? "CoreML8" : "CoreML6", {{"x", tensorType(MILType::fp32, {1, 4})}}};
        f.ops.push_back(constOp("w", blobValue(MILType::fp32, {6, 4}, "@model_path/weights/weight.bin", offset),
                                tensorType(MILType::fp32, {6, 4})));
        f.ops.push_back(constOp("b", floatsValue(MILType::fp32, {6}, b), tensorType(MILType::fp32, {6})));
        f.ops.push_back(Operation("linear").input("x", "x").input("weight", "w").input("bias", "b")
                            .attribute("name", stringValue("linear_0")).output("h", tensorType(MILType::fp32, {1, 6})));
        f.ops.push_back(Operation("sigmoid").input("x", "h").output("s", tensorType(MILType::fp32, {1, 6})));
        f.ops.push_back(Operation("softmax").input("x", "s").inputValue("axis", intsValue({}, {-1}))
                            .output("probs", tensorType(MILType::fp32, {1, 6})));
        f.outputs = {"probs"};
        const fs::path package = tmp.path() / ("net" + std::to_string(spec) + ".mlpackage");
        writePackage(package,
                     model(spec, description({multiArrayFeature("x", ArrayType::float32, {1, 4})},
                                             {multiArrayFeature("probs", ArrayType::float32, {1, 6})}, {},
                                             {{"origin", "package"}}),
                           program({f})),
                     {{"weight.bin", blobs.bytes()}});

        // The builder writes the compiled folder directly, so it serves as the reference for the
        // compiled package.
        ondrel::test::MILModelBuilder direct(spec >= 9 ? ondrel::test::MILModelBuilder::Dialect::program13
                                                       : ondrel::test::MILModelBuilder::Dialect::program10);
        auto X = direct.input("x", "fp32", {1, 4});
        auto W = direct.constant("w", "fp32", {6, 4}, w);
        auto B = direct.constant("b", "fp32", {6}, b);
        auto h = direct.op("linear", "h", {{"x", X}, {"weight", W}, {"bias", B}}, "fp32", {1, 6});
        auto s = direct.op("sigmoid", "s", {{"x", h}}, "fp32", {1, 6});
        direct.output(direct.op("softmax", "probs", {{"x", s}, {"axis", direct.i(-1)}}, "fp32", {1, 6}));

        // Goes through the runtime's compileModel instead of compileModelPackage, so the error
        // mapping and loading path are tested together.
        const fs::path compiled = coreml::MLModel::compileModel(package);
        auto fromPackage = coreml::MLModel::load(compiled);
        auto fromBuilder = coreml::MLModel::load(direct.write(tmp.path() / ("direct" + std::to_string(spec) + ".mlmodelc")));
        // User metadata in the package description must survive into the loaded model.
        EXPECT_EQ(fromPackage->modelDescription().userDefinedMetadata.at("origin"), "package");
        const coreml::MLDictionaryFeatureProvider in(
            {{"x", coreml::MLFeatureValue(coreml::makeArray({1, 4}, coreml::MLMultiArrayDataType::float32, x))}});
        const auto got = coreml::readFloats(*coreml::multiArrayFeature(*fromPackage->prediction(in), "probs"));
        const auto want = coreml::readFloats(*coreml::multiArrayFeature(*fromBuilder->prediction(in), "probs"));
        ASSERT_EQ(got.size(), 6u);
        // Exact equality, not a tolerance: both routes must run the same program on the same
        // weights.
        EXPECT_EQ(got, want) << "spec " << spec;
        // Deletes the compiled folder's parent directory, since it lies outside tmp.
        fs::remove_all(compiled.parent_path());
    }
}

// A while_loop whose condition and body blocks read their inputs and an outer value, in both dialects.
TEST(PackageCompiler, ControlFlowBlocksCompileAndRun) {
    foundation::ScopedTemporaryDirectory tmp;
    const auto scalar = tensorType(MILType::int32, {}), vec = tensorType(MILType::fp32, {2});
    // The condition block reads the outer limit; the body adds 1 to the counter and doubles the
    // vector. Each block declares its own input names.
    Operation loop("while_loop");
    loop.input("loop_vars", std::vector<std::string>{"i0", "x"})
        .block({{"i_c", scalar}, {"a_c", vec}},
               {Operation("less").input("x", "i_c").input("y", "limit").output("go", tensorType(MILType::boolean, {}))}, {"go"})
        .block({{"i_b", scalar}, {"a_b", vec}},
               {Operation("add").input("x", "i_b").inputValue("y", intsValue({}, {1})).output("i_n", scalar),
                Operation("mul").input("x", "a_b").inputValue("y", floatsValue(MILType::fp32, {}, {2})).output("a_n", vec)},
               {"i_n", "a_n"})
        .output("i_out", scalar)
        .output("y", vec);
    for (int spec : {7, 9}) {
        Function f{"main", spec == 9 ? "CoreML8" : "CoreML6", {{"x", vec}}};
        // Starting from i = 0 with limit 3, the body runs three times, so x is multiplied by 8:
        // [1.5, -2] becomes [12, -16].
        f.ops.push_back(constOp("i0", intsValue({}, {0}), scalar));
        f.ops.push_back(constOp("limit", intsValue({}, {3}), scalar));
        f.ops.push_back(loop);
        f.outputs = {"y"};
        const fs::path package = tmp.path() / ("loop" + std::to_string(spec) + ".mlpackage");
        writePackage(package, model(spec, description({multiArrayFeature("x", ArrayType::float32, {2})}, {multiArrayFeature("y", ArrayType::float32, {2})}),
                                    program({f})));
        const fs::path compiled = coreml::MLModel::compileModel(package);
        auto m = coreml::MLModel::load(compiled);
        const coreml::MLDictionaryFeatureProvider in({{"x", coreml::MLFeatureValue(coreml::makeArray({2}, coreml::MLMultiArrayDataType::float32, std::vector<float>{1.5f, -2}))}});
        // The expected [12, -16] is the traced result above, and it must match in both dialects.
        EXPECT_EQ(coreml::readFloats(*coreml::multiArrayFeature(*m->prediction(in), "y")), (std::vector<float>{12, -16})) << "spec " << spec;
        fs::remove_all(compiled.parent_path());
    }
}

TEST(PackageCompiler, CompileModelReportsRuntimeErrors) {
    foundation::ScopedTemporaryDirectory tmp;
    try {
        // A missing package must reach the caller as MLModelError notFound, not as a CompileError.
        coreml::MLModel::compileModel(tmp.path() / "absent.mlpackage");
        ADD_FAILURE() << "no error";
    } catch (const coreml::MLModelError& e) {
        EXPECT_EQ(e.kind(), coreml::MLModelError::Kind::notFound);
    }
    ProtobufWriter neuralNetwork;
    // Unlike the earlier neural-network model, this one has no description field; the refusal is
    // still about the model type.
    neuralNetwork.varint(1, 4).message(500, ProtobufWriter{});
    writePackage(tmp.path() / "nn.mlpackage", neuralNetwork);
    try {
        coreml::MLModel::compileModel(tmp.path() / "nn.mlpackage");
        ADD_FAILURE() << "no error";
    } catch (const coreml::MLModelError& e) {
        // unsupportedModel from the compiler is reported as unsupportedOperation and must not
        // count as a malformed model.
        EXPECT_EQ(e.kind(), coreml::MLModelError::Kind::unsupportedOperation);
        EXPECT_FALSE(e.isMalformedModel());
        EXPECT_NE(std::string(e.what()).find("not an ML Program"), std::string::npos) << e.what();
    }
}

TEST(PackageCompiler, FlexibleShapesOfAPackageAreCheckedAtPrediction) {
    // x: [1, ?] with enumerated shapes [1, 2] | [1, 4]; z: [?, 3] with range 1...2 on the first dimension.
    foundation::ScopedTemporaryDirectory tmp;
    // The function's own types use -1 for flexible dimensions, while the description below gives
    // the allowed shapes.
    Function f{"main", "CoreML7", {{"x", tensorType(MILType::fp32, {1, -1})}, {"z", tensorType(MILType::fp32, {-1, 3})}}};
    f.ops.push_back(Operation("relu").input("x", "x").output("y", tensorType(MILType::fp32, {1, -1})));
    f.ops.push_back(Operation("relu").input("x", "z").output("w", tensorType(MILType::fp32, {-1, 3})));
    f.outputs = {"y", "w"};
    const fs::path package = tmp.path() / "flex.mlpackage";
    // x lists two enumerated shapes, [1, 2] and [1, 4]; z has default shape [1, 3] with ranges
    // 1..2 and 3..3.
    writePackage(package, model(7, description({multiArrayFeature("x", ArrayType::float32, {}, {}, {{1, 2}, {1, 4}}),
                                                multiArrayFeature("z", ArrayType::float32, {1, 3}, {{1, 2}, {3, 3}})},
                                               {multiArrayFeature("y", ArrayType::float32, {1, 2}), multiArrayFeature("w", ArrayType::float32, {1, 3})}),
                                 program({f})));
    const fs::path compiled = coreml::MLModel::compileModel(package);
    auto m = coreml::MLModel::load(compiled);
    const auto& x = *m->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint;
    EXPECT_EQ(x.shapeConstraint.type, coreml::MLMultiArrayShapeConstraint::Type::enumerated);
    EXPECT_EQ(x.shapeConstraint.enumeratedShapes, (std::vector<std::vector<std::int64_t>>{{1, 2}, {1, 4}}));
    const auto& z = *m->modelDescription().inputDescriptionsByName.at("z").multiArrayConstraint;
    EXPECT_EQ(z.shapeConstraint.type, coreml::MLMultiArrayShapeConstraint::Type::range);
    // Builds inputs of shape [1, xn] and [zn, 3], so each call below varies one dimension of each
    // input.
    const auto in = [](std::int64_t xn, std::int64_t zn) {
        return coreml::MLDictionaryFeatureProvider(
            {{"x", coreml::MLFeatureValue(coreml::MLMultiArray::make({1, xn}, coreml::MLMultiArrayDataType::float32))},
             {"z", coreml::MLFeatureValue(coreml::MLMultiArray::make({zn, 3}, coreml::MLMultiArrayDataType::float32))}});
    };
    // xn = 4 matches the enumerated [1, 4], and zn = 2 is inside 1..2, so the prediction succeeds
    // and y keeps shape [1, 4].
    EXPECT_EQ(coreml::multiArrayFeature(*m->prediction(in(4, 2)), "y")->shape(), (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(coreml::multiArrayFeature(*m->prediction(in(2, 1)), "w")->shape(), (std::vector<std::int64_t>{1, 3}));
    // In this case z = [1, 3] is valid, so the throw comes only from x = [1, 3], which is not one
    // of the enumerated shapes.
    EXPECT_THROW(m->prediction(in(3, 1)), coreml::MLModelError); // not an enumerated shape
    // Here x = [1, 2] is allowed, so the throw comes only from z's first dimension, 3, which is
    // above its upper bound of 2.
    EXPECT_THROW(m->prediction(in(2, 3)), coreml::MLModelError); // outside the range
    fs::remove_all(compiled.parent_path());
}
