// Hostile model folders: each fails cleanly, with the kind and the reason.
#include "Platform/CoreML/MIL/BlobStorage.hpp"
#include "Platform/CoreML/MIL/Program.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/MILModelBuilder.hpp"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

using namespace coreml;
using ondrel::test::MILModelBuilder;
namespace fs = std::filesystem;
using Kind = MLModelError::Kind;

namespace {

// Reads the whole file as bytes. A path that cannot be opened gives an empty vector, because the
// stream iterator then starts at end of stream.
std::vector<std::uint8_t> readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file's contents with exactly these bytes, so a longer original is truncated. The
// temporary stream closes at the end of the statement, so the file is complete before the loader
// opens it.
void writeBytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void writeText(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

template <class T>
void put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
    // Writes v's object bytes at offset at in host byte order, with no bounds check. Callers must
    // keep at + sizeof(T) inside b.
    std::memcpy(b.data() + at, &v, sizeof v);
}

// A valid folder: y = x · wᵀ with a 12-element fp16 weight in weights/weight.bin (record at 64, data at 128).
fs::path goodModel(const fs::path& dir) {
    MILModelBuilder b;
    auto x = b.input("x", "fp32", {1, 4});
    std::vector<float> w(12);
    // The weights are 0, 0.25, …, 2.75, twelve values filling the declared [3, 4] shape.
    for (int i = 0; i < 12; ++i) w[i] = 0.25f * static_cast<float>(i);
    auto W = b.constant("w", "fp16", {3, 4}, w);
    auto wf = b.op("cast", "wf", {{"x", W}, {"dtype", b.s("fp32")}}, "fp32", {3, 4});
    b.output(b.op("linear", "y", {{"x", x}, {"weight", wf}}, "fp32", {1, 3}));
    return b.write(dir / "good.mlmodelc");
}

} // namespace

TEST(ModelLoader, GoodFolderLoadsAndHostileFoldersFailWithTheReason) {
    foundation::ScopedTemporaryDirectory dir;
    const fs::path good = goodModel(dir.path());
    // The untouched folder must load. That way each failure below comes only from the single
    // damage its case applies.
    ASSERT_NO_THROW(MLModel::load(good));
    // Snapshots of the good weights and program text. Every case edits a copy of these, so the
    // originals stay intact for the next case.
    const auto weights = readBytes(good / "weights" / "weight.bin");
    const std::string mil = [&] {
        std::ifstream in(good / "model.mil");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    // Each case names itself, damages a fresh copy of the good folder, and gives the error kind
    // expected plus a substring the error text must contain.
    struct Case {
        const char* what;
        // The weight.bin edits use fixed offsets. 4 holds the file version, which is 2 in the good
        // file; 64 the record sentinel; 68 the type code; 72 the 64-bit byte size; 80 the 64-bit
        // data offset. The data itself is at 128.
        std::function<void(const fs::path&)> damage;
        Kind kind;
        // Worked numbers: 12 fp16 values need 12 × 2 = 24 bytes from 128, ending at 152.
        // Truncating to 140 bytes cuts that range short, and declaring 22 quotes the 24 it needs.
        // A size near 2^64 would wrap when added to 128, so the end check must not overflow.
        const char* message;
    } cases[] = {
        {"truncated weight.bin", [&](const fs::path& f) { writeBytes(f / "weights/weight.bin", std::vector<std::uint8_t>(weights.begin(), weights.begin() + 140)); },
         Kind::malformedModel, "runs past the end of the file"},
        {"weight file shorter than its header", [&](const fs::path& f) { writeBytes(f / "weights/weight.bin", std::vector<std::uint8_t>(10, 0)); },
         Kind::malformedModel, "shorter than its 64-byte header"},
        {"wrong version", [&](const fs::path& f) { auto b = weights; put<std::uint32_t>(b, 4, 1); writeBytes(f / "weights/weight.bin", b); },
         Kind::malformedModel, "unsupported weight file version 1"},
        {"wrong sentinel", [&](const fs::path& f) { auto b = weights; put<std::uint32_t>(b, 64, 0xDEADBEEE); writeBytes(f / "weights/weight.bin", b); },
         Kind::malformedModel, "wrong blob sentinel"},
        {"type code differs from declared", [&](const fs::path& f) { auto b = weights; put<std::uint32_t>(b, 68, 2); writeBytes(f / "weights/weight.bin", b); },
         Kind::malformedModel, "does not match declared fp16"},
        {"size differs from the shape", [&](const fs::path& f) { auto b = weights; put<std::uint64_t>(b, 72, 22); writeBytes(f / "weights/weight.bin", b); },
         Kind::malformedModel, "needs 24"},
        {"data offset past the end", [&](const fs::path& f) { auto b = weights; put<std::uint64_t>(b, 80, 1u << 30); writeBytes(f / "weights/weight.bin", b); },
         Kind::malformedModel, "past the end"},
        {"huge size wraps around", [&](const fs::path& f) { auto b = weights; put<std::uint64_t>(b, 72, ~std::uint64_t{0} - 100); writeBytes(f / "weights/weight.bin", b); },
         Kind::malformedModel, "past the end"},
        {"record offset past the end", [&](const fs::path& f) {
             std::string m = mil;
             // "(64)" is the record offset in the program's blob reference. 4096 points past the
             // record and its data, which end at 152.
             m.replace(m.find("(64)"), 4, "(4096)");
             writeText(f / "model.mil", m); },
         Kind::malformedModel, "outside the file"},
        {"BLOBFILE leaving the folder", [&](const fs::path& f) {
             std::string m = mil;
             // The 30-character weight path becomes one whose ".." segments climb out of the model
             // folder. It must be refused as leaving the folder, whatever the target is.
             m.replace(m.find("@model_path/weights/weight.bin"), 30, "@model_path/../../etc/passwd");
             writeText(f / "model.mil", m); },
         Kind::malformedModel, "leaves the model folder"},
        {"missing weight file", [&](const fs::path& f) { fs::remove(f / "weights/weight.bin"); }, Kind::malformedModel, "weight file is missing"},
        {"missing coremldata.bin", [&](const fs::path& f) { fs::remove(f / "coremldata.bin"); }, Kind::malformedModel, "missing coremldata.bin"},
        {"missing model.mil", [&](const fs::path& f) { fs::remove(f / "model.mil"); }, Kind::malformedModel, "missing model.mil"},
        // There but no regular file: said for what it is, never "missing".
        {"model.mil a link to /dev/zero", [&](const fs::path& f) {
             // The file is removed first because create_symlink throws when the name already
             // exists.
             fs::remove(f / "model.mil");
             fs::create_symlink("/dev/zero", f / "model.mil"); },
         Kind::malformedModel, ".mlmodelc/model.mil: not a regular file"},
        {"model.mil a folder", [&](const fs::path& f) {
             // A directory in place of the program file must be reported as not a regular file.
             fs::remove(f / "model.mil");
             fs::create_directory(f / "model.mil"); },
         Kind::malformedModel, ".mlmodelc/model.mil: not a regular file"},
        {"model.mil a dangling link", [&](const fs::path& f) {
             fs::remove(f / "model.mil");
             // The name exists as a link but its target does not. The error therefore carries the
             // system's text for the failed lookup, not the loader's "missing" wording.
             fs::create_symlink(f / "gone", f / "model.mil"); },
         Kind::malformedModel, ".mlmodelc/model.mil: No such file or directory"},
        // A damaged folder's huge or endless file is not read through (sparse: nothing is written).
        {"model.mil over 256 MB", [&](const fs::path& f) { fs::resize_file(f / "model.mil", (256u << 20) + 1); },
         Kind::malformedModel, "model.mil: 268435457 bytes, more than the 268435456 bytes"},
        {"metadata.json a link to /dev/zero", [&](const fs::path& f) {
             // metadata.json gets the same kind check as model.mil: a link to a device is refused,
             // not read.
             fs::remove(f / "metadata.json");
             fs::create_symlink("/dev/zero", f / "metadata.json"); },
         Kind::malformedModel, "metadata.json: not a regular file"},
        {"bad metadata.json", [&](const fs::path& f) { writeText(f / "metadata.json", "[{\"inputSchema\": 3"); }, Kind::malformedModel, "not valid JSON"},
        {"metadata.json of 200,000 nested lists", [&](const fs::path& f) { writeText(f / "metadata.json", std::string(200000, '[') + std::string(200000, ']')); },
         Kind::malformedModel, "metadata.json: JSON nested deeper than 512 levels"},
        {"metadata.json whose first entry nests 511 levels", [&](const fs::path& f) { writeText(f / "metadata.json", std::string(512, '[') + std::string(512, ']')); },
         Kind::malformedModel, "metadata.json: expected an object"},
        {"syntax error", [&](const fs::path& f) {
             std::string m = mil;
             m.replace(m.find("linear("), 7, "linear[");
             writeText(f / "model.mil", m); },
         Kind::malformedModel, "model.mil:7: expected '('"},
        {"unknown op", [&](const fs::path& f) {
             std::string m = mil;
             // frobnicate still parses, so this failure is unsupportedOperation, the one case here
             // whose kind is not malformedModel.
             m.replace(m.find("linear("), 7, "frobnicate(");
             writeText(f / "model.mil", m); },
         Kind::unsupportedOperation, "model.mil:7: op 'frobnicate': unknown operation"},
        {"undefined variable", [&](const fs::path& f) {
             std::string m = mil;
             // The first "x = x" is linear's input binding, since cast binds x to w. Renaming it
             // leaves an undefined 'q'.
             m.replace(m.find("x = x"), 5, "x = q");
             writeText(f / "model.mil", m); },
         Kind::malformedModel, "'q': input 'x' uses undefined variable"},
    };
    // n gives each case its own folder, so no case sees another's damage.
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = dir.path() / ("case" + std::to_string(n++) + ".mlmodelc");
        fs::copy(good, folder, fs::copy_options::recursive);
        c.damage(folder);
        try {
            MLModel::load(folder);
            // Reaching this line means the damage went unnoticed. The loop goes on, so one run
            // reports every case.
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
            // Only a substring is matched, so the text may wrap the reason in path and line
            // context.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // The folder itself: named once, with what is wrong with it.
    const fs::path loop = dir.path() / "loop.mlmodelc";
    // The link's target is its own relative name, so resolving it loops until the system stops
    // with "Too many levels of symbolic links".
    fs::create_symlink(loop.filename(), loop);
    // A regular file carrying a model folder's name.
    std::ofstream(dir.path() / "file.mlmodelc") << "x";
    const struct {
        fs::path folder;
        Kind kind;
        std::string message;
    } folders[] = {
        {dir.path() / "absent.mlmodelc", Kind::notFound, "model folder does not exist"},
        {dir.path() / "file.mlmodelc", Kind::malformedModel, "not a folder"},
        {loop, Kind::malformedModel, "Too many levels of symbolic links"},
    };
    for (const auto& c : folders) {
        try {
            MLModel::load(c.folder);
            ADD_FAILURE() << c.folder;
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            // isMalformedModel is expected true for all three, including the notFound case.
            EXPECT_TRUE(e.isMalformedModel());
            // The context's file is the folder itself. In the text, the path comes right before ":
            // " and the reason.
            EXPECT_EQ(e.context().file, c.folder.string());
            EXPECT_NE(std::string(e.what()).find(c.folder.string() + ": " + c.message), std::string::npos) << e.what();
        }
    }
}

TEST(MILParser, BothDialectsAndLiteralForms) {
    const char* text = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-version", "3600.25.1"}})]
{
    func main<ios18>(tensor<fp32, [?]> input) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>>((("DefaultShapes", {{"input", [4]}})))] {
            int32 g = const()[val = int32(3)];
            tensor<fp16, [5]> half = const()[val = tensor<fp16, [5]>([0x1p-24, 0x1.5p-17, -0x1.ff8p-15, inf, -inf])];
            tensor<fp32, [2, 2]> m = const()[name = tensor<string, []>("m"), val = tensor<fp32, [2, 2]>([[1, -2.5e-1], [0x1.8p+1, 4]])];
            (tensor<fp32, [?]> a, tensor<fp32, [?]> b) = split(x = input, num_splits = int32(2), axis = tensor<int32, []>(0));
            tensor<fp32, [?]> output = concat(values = (b, a), axis = g, interleave = bool(false))[name = string("c")];
        } -> (output);
}
)";
    const auto p = mil::parseProgram(text);
    ASSERT_EQ(p.functions.size(), 1u);
    const auto& f = p.functions[0];
    EXPECT_EQ(f.opset, "ios18");
    // A "?" dimension parses as -1.
    EXPECT_EQ(f.params[0].type.dims, (mil::Shape{-1}));
    ASSERT_EQ(f.operations.size(), 5u);
    // int32(3) is the first attribute of the first op, g.
    EXPECT_EQ(f.operations[0].attributes[0].second.value.i()[0], 3);
    const auto& half = f.operations[1].attributes[0].second.value;
    // 0x1p-24 is the smallest fp16 subnormal, 5.9604645e-08, so it must not be flushed to zero
    // when stored as fp16.
    EXPECT_FLOAT_EQ(half.f()[0], 5.9604645e-08f);
    EXPECT_FLOAT_EQ(half.f()[2], -0x1.ff8p-15f);
    EXPECT_TRUE(std::isinf(half.f()[3]) && half.f()[4] < 0);
    // Attribute 0 of this op is name, so val is attribute 1.
    const auto& m = f.operations[2].attributes[1].second.value;
    // Nested rows flatten row-major, with 0x1.8p+1 = 3 and -2.5e-1 = -0.25.
    EXPECT_EQ(m.toFloats(), (std::vector<float>{1, -0.25f, 3, 4}));
    // The tuple on the left of split gives that op two outputs.
    EXPECT_EQ(f.operations[3].outputs.size(), 2u);
    // values = (b, a) is a list input with two entries, marked isList.
    EXPECT_EQ(f.operations[4].inputs[0].values.size(), 2u);
    EXPECT_TRUE(f.operations[4].inputs[0].isList);
    EXPECT_EQ(f.operations[4].line, 9);
}

TEST(MILParser, HostileTextFailsWithTheLine) {
    struct Case {
        const char* what;
        const char* text;
        const char* message;
    } cases[] = {
        {"empty", "", "model.mil:1: expected 'program'"},
        {"no program", "func main<ios16>() {} -> ();", "expected 'program'"},
        {"unterminated string", "program(1.0)\n{\n func main<ios16>() {\n tensor<string, []> s = const()[val = tensor<string, []>(\"abc)];", "unterminated string"},
        {"unknown type", "program(1.0)\n{\n func main<ios16>(tensor<fp13, [1]> x) {\n } -> (x);\n}", "model.mil:3: unknown element type"},
        {"too few values", "program(1.0)\n{\n func main<ios16>() {\n  tensor<int32, [3]> c = const()[val = tensor<int32, [3]>([1, 2])];\n } -> (c);\n}", "model.mil:4: literal of type tensor<int32, [3]> has 2 values"},
        {"bad number", "program(1.0)\n{\n func main<ios16>() {\n  tensor<fp32, [1]> c = const()[val = tensor<fp32, [1]>([0x1.zp+3])];\n } -> (c);\n}", "model.mil:4"},
        {"deep nesting", "program(1.0)\n{\n func main<ios16>() {\n  tensor<fp32, [1]> c = const()[val = tensor<fp32, [1]>([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])];\n } -> (c);\n}", "nesting too deep"},
        {"missing brace", "program(1.0)\n{\n func main<ios16>() {\n } -> ();\n", "end of file"},
        {"stray character", "program(1.0)\n{ $ }", "model.mil:2: unexpected character '$'"},
        {"huge dimension", "program(1.0)\n{\n func main<ios16>(tensor<fp32, [99999999999999999999]> x) {\n } -> (x);\n}", "invalid dimension"},
    };
    for (const auto& c : cases) {
        try {
            mil::parseProgram(c.text);
            ADD_FAILURE() << c.what;
        } catch (const MLModelError& e) {
            // Every parse failure here, unknown element type included, is malformedModel.
            EXPECT_EQ(e.kind(), Kind::malformedModel) << c.what;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(BlobStorage, ReadsEveryElementType) {
    // One file, three blobs: int8 [3], uint4 [5] (LSB first), int4 [2].
    std::vector<std::uint8_t> b(64 * 7, 0);
    put<std::uint32_t>(b, 0, 3);
    // Version 2 is the one the loader accepts; the loader tests reject 1.
    put<std::uint32_t>(b, 4, 2);
    // Writes a 64-byte record at at whose data offset is at + 64, the slot right after it.
    auto record = [&](std::size_t at, std::uint32_t code, std::uint64_t size, std::uint64_t padding) {
        put<std::uint32_t>(b, at, 0xDEADBEEF);
        put<std::uint32_t>(b, at + 4, code);
        put<std::uint64_t>(b, at + 8, size);
        put<std::uint64_t>(b, at + 16, at + 64);
        put<std::uint64_t>(b, at + 24, padding);
        for (int k = 0; k < 4; ++k) put<std::uint64_t>(b, at + 32 + 8 * k, 0x1234); // old files: garbage here
    };
    record(64, 4, 3, 0);
    // As int8 two's complement, 0xFF, 0x7F and 0x80 read as -1, 127 and -128.
    b[128] = 0xFF, b[129] = 0x7F, b[130] = 0x80;
    // Five 4-bit values need ceil(5 / 2) = 3 bytes.
    record(192, 11, 3, 4);
    // The earlier element sits in the low nibble. 0x21 gives 1, 2; 0x43 gives 3, 4; and 0x05 gives
    // 5, leaving its high nibble unused.
    b[256] = 0x21, b[257] = 0x43, b[258] = 0x05;
    record(320, 8, 1, 0);
    // As signed 4-bit values, the low nibble 0xF is -1 and the high nibble 0x8 is -8.
    b[384] = 0x8F;
    mil::BlobFile file(std::span<const std::uint8_t>(b), "weights/test.bin");
    EXPECT_EQ(file.read(64, mil::DType::int8, {3}).toInts(), (std::vector<std::int64_t>{-1, 127, -128}));
    EXPECT_EQ(file.read(192, mil::DType::uint4, {5}).toInts(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(file.read(320, mil::DType::int4, {2}).toInts(), (std::vector<std::int64_t>{-1, -8}));
    // Shape {4} needs 4 bytes but the record declares only 3.
    EXPECT_THROW(file.read(64, mil::DType::int8, {4}), MLModelError);
    // 65 is not a record start, so no sentinel is found there.
    EXPECT_THROW(file.read(65, mil::DType::int8, {3}), MLModelError);
    // Offset 0 is the file header, not a record.
    EXPECT_THROW(file.read(0, mil::DType::int8, {3}), MLModelError);
    // string elements cannot be read from blob storage.
    EXPECT_THROW(file.read(64, mil::DType::string, {3}), MLModelError);
}

TEST(BlobStorage, EmptyValuesOfEveryWidenedTypeRead) {
    // A record of 0 bytes: an fp16 constant of shape [0] once copied through a null buffer.
    std::vector<std::uint8_t> b(128, 0);
    put<std::uint32_t>(b, 4, 2);
    put<std::uint32_t>(b, 64, 0xDEADBEEF);
    // The size stays 0 and the data offset 128 equals the file length, so the empty range ends
    // exactly at the file's end.
    put<std::uint64_t>(b, 80, 128);
    for (const auto type : {mil::DType::fp16, mil::DType::bf16, mil::DType::fp32, mil::DType::int32, mil::DType::int8}) {
        // The type code is rewritten for each type, so the record always matches the type read.
        put<std::uint32_t>(b, 68, mil::blobTypeCode(type));
        mil::BlobFile file(std::span<const std::uint8_t>(b), "weights/empty.bin");
        // Both shapes hold zero elements; the second has a nonzero leading dimension.
        for (const mil::Shape& shape : {mil::Shape{0}, mil::Shape{3, 0}}) {
            const auto t = file.read(64, type, shape);
            EXPECT_EQ(t.count(), 0) << mil::dtypeName(type);
            // The shape must come back as declared, not collapsed to [0].
            EXPECT_EQ(t.shape, shape);
        }
    }
}
