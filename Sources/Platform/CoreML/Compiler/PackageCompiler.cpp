/*
 * Turns an ML Program model, given as a package folder or as a bare model file, into a compiled
 * folder. compileModelPackage normalises the input path and hands it to compileInto. compileInto
 * finds the model file through the manifest, decodes the protobuf and renders the program as MIL
 * text. It then walks every BLOBFILE value and checks each referenced weight file against the
 * value's declared type and shape. Only after every check passes does it create the destination
 * and write model.mil, the copied blobs, metadata.json and coremldata.bin. On any exception the
 * caller removes the partial destination, or the whole temporary folder, and rethrows.
 */
#include "Platform/CoreML/Compiler/PackageCompiler.hpp"

#include "Platform/CoreML/Compiler/CompileError.hpp"
#include "Platform/CoreML/Compiler/CompiledFolderFiles.hpp"
#include "Platform/CoreML/Compiler/MILTextWriter.hpp"
#include "Platform/CoreML/Compiler/ModelProto.hpp"
#include "Platform/CoreML/Compiler/ProtobufReader.hpp"
#include "Platform/Foundation/BoundedFile.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>

namespace coreml::compiler {

namespace fs = std::filesystem;

namespace {

// Protobuf field number of the mlProgram case of the model's type. compileInto compares the
// decoded modelTypeField against it and reports any other type as unsupported.
constexpr std::uint32_t mlProgramField = 502;
constexpr std::uint32_t blobSentinel = 0xDEADBEEF;
// A blob file opens with a 64-byte header, and each blob has a 64-byte metadata record. Record
// offsets must lie past the header and be multiples of 64.
constexpr std::uint64_t blobHeaderSize = 64;
constexpr std::uint64_t blobRecordSize = 64;

// Turns every failure into a CompileError carrying the kind, the package file concerned and a
// reason. It never returns.
[[noreturn]] void fail(CompileError::Kind kind, const std::string& file, const std::string& reason) {
    throw CompileError(kind, file, reason);
}

// ---- Manifest.json -------------------------------------------------------------------------------------------

// A path of the manifest or of a BLOBFILE, relative and without "..", or nothing.
std::optional<fs::path> safeRelative(const std::string& text) {
    // Empty text is refused. So is text with an embedded NUL, because an OS path built from it
    // would end at the NUL.
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    const fs::path p(text);
    // has_root_name also catches drive-qualified forms that is_absolute alone does not reject on
    // Windows.
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return std::nullopt;
    // Any ".." component is rejected before normalising. So "a/../b" is refused rather than folded
    // into "b", and the result cannot climb above the folder it is joined to.
    for (const auto& part : p)
        if (part == "..") return std::nullopt;
    return p.lexically_normal();
}

// Reads Manifest.json to find the root model file. It checks the format version, then resolves
// rootModelIdentifier through itemInfoEntries to a path under Data. If either key is missing or
// has the wrong type, it falls back to Data/com.apple.CoreML/model.mlmodel. Once both keys are
// present, an identifier that names no item, or an item without a usable path, is an error.
fs::path locateModelFile(const fs::path& package) {
    const fs::path manifestPath = package / "Manifest.json";
    std::error_code ec;
    if (!fs::is_regular_file(manifestPath, ec))
        fail(CompileError::Kind::malformedPackage, "Manifest.json", "missing from " + package.string());
    std::string text;
    try {
        // The 16 MiB cap makes an oversized manifest fail with FileReadError instead of being read
        // whole.
        text = foundation::readFile(manifestPath, 16 * 1024 * 1024); // a few hundred bytes in a real package
    } catch (const foundation::FileReadError& e) {
        fail(CompileError::Kind::malformedPackage, "Manifest.json", e.what());
    }
    foundation::Json manifest;
    try {
        manifest = foundation::json::parse(text, "Manifest.json");
    } catch (const foundation::json::ParseError& e) {
        fail(CompileError::Kind::malformedPackage, "Manifest.json", e.reason());
    }
    if (!manifest.is_object()) fail(CompileError::Kind::malformedPackage, "Manifest.json", "not a JSON object");

    // The version is optional, but when present it must parse as three integers and be at most
    // 1.0.0 under tuple order. For example, 1.0.0 passes, 1.0.1 is unsupported, and "1.0" is
    // malformed because sscanf fills only two fields.
    if (auto v = manifest.find("fileFormatVersion"); v != manifest.end()) {
        if (!v->is_string()) fail(CompileError::Kind::malformedPackage, "Manifest.json", "fileFormatVersion is not a string");
        int major = 0, minor = 0, patch = 0;
        if (std::sscanf(v->get<std::string>().c_str(), "%d.%d.%d", &major, &minor, &patch) != 3)
            fail(CompileError::Kind::malformedPackage, "Manifest.json", "invalid fileFormatVersion \"" + v->get<std::string>() + "\"");
        if (std::tie(major, minor, patch) > std::tuple(1, 0, 0))
            fail(CompileError::Kind::unsupportedModel, "Manifest.json",
                 "package format " + v->get<std::string>() + " is newer than 1.0.0");
    }

    const fs::path fallback = package / "Data" / "com.apple.CoreML" / "model.mlmodel";
    const auto root = manifest.find("rootModelIdentifier");
    const auto entries = manifest.find("itemInfoEntries");
    if (root == manifest.end() || !root->is_string() || entries == manifest.end() || !entries->is_object())
        return fallback;
    const auto entry = entries->find(root->get<std::string>());
    if (entry == entries->end() || !entry->is_object())
        fail(CompileError::Kind::malformedPackage, "Manifest.json",
             "rootModelIdentifier " + root->get<std::string>() + " names no item");
    const auto path = entry->find("path");
    if (path == entry->end() || !path->is_string())
        fail(CompileError::Kind::malformedPackage, "Manifest.json", "the root model item has no path");
    const auto rel = safeRelative(path->get<std::string>());
    if (!rel) fail(CompileError::Kind::malformedPackage, "Manifest.json", "unsafe item path \"" + path->get<std::string>() + "\"");
    // Item paths are taken relative to the package's Data folder.
    return package / "Data" / *rel;
}

// ---- Blob references --------------------------------------------------------------------------------------------

struct BlobReference {
    // Declared element type and shape of the BLOBFILE value, used to check the record's type code
    // and byte count.
    MILValueType type;
    // Offset of the blob's metadata record inside the blob file, exactly as the program states it.
    std::uint64_t offset = 0;
};

// Gathers BLOBFILE values recursively, including those inside list elements and in both the keys
// and the values of dictionary entries. Results are grouped by file name. Duplicates are kept, so
// an offset referenced twice is checked twice.
void collectBlobs(const MILValue& v, std::map<std::string, std::vector<BlobReference>>& out) {
    if (v.kind == MILValue::Kind::blobFile) out[v.blobFileName].push_back({v.type, v.blobOffset});
    for (const auto& e : v.elements) collectBlobs(e, out);
    for (const auto& [k, val] : v.entries) {
        collectBlobs(k, out);
        collectBlobs(val, out);
    }
}

// Visits each operation's attributes and input bindings and descends into nested blocks. Bindings
// that carry no value are skipped.
void collectBlobs(const MILBlock& block, std::map<std::string, std::vector<BlobReference>>& out) {
    for (const auto& op : block.operations) {
        for (const auto& [name, value] : op.attributes) collectBlobs(value, out);
        for (const auto& [name, bindings] : op.inputs)
            for (const auto& b : bindings)
                if (b.value) collectBlobs(*b.value, out);
        for (const auto& nested : op.blocks) collectBlobs(nested, out);
    }
}

// std::map keeps file names sorted, so files are checked and copied in a stable order.
std::map<std::string, std::vector<BlobReference>> blobReferences(const MILProgram& program) {
    std::map<std::string, std::vector<BlobReference>> out;
    for (const auto& fn : program.functions) collectBlobs(fn.block, out);
    return out;
}

// Blob storage data type code and element width in bits, or {0, 0} for types a blob cannot hold.
std::pair<std::uint32_t, int> blobType(MILDataType t) {
    // Each code must equal the type field stored in the blob's record. The bit width gives the
    // packed byte count, for example 3 bits per uint3 value.
    switch (t) {
    case MILDataType::float16: return {1, 16};
    case MILDataType::float32: return {2, 32};
    case MILDataType::uint8: return {3, 8};
    case MILDataType::int8: return {4, 8};
    case MILDataType::bfloat16: return {5, 16};
    case MILDataType::int16: return {6, 16};
    case MILDataType::uint16: return {7, 16};
    case MILDataType::int4: return {8, 4};
    case MILDataType::uint1: return {9, 1};
    case MILDataType::uint2: return {10, 2};
    case MILDataType::uint4: return {11, 4};
    case MILDataType::uint3: return {12, 3};
    case MILDataType::uint6: return {13, 6};
    case MILDataType::int32: return {14, 32};
    case MILDataType::uint32: return {15, 32};
    default: return {0, 0};
    }
}

// Little-endian read of n bytes (n at most 8), assembled from the highest address down. Bytes 01
// 02 at p give 0x0201.
std::uint64_t load(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// Maps the blob file and requires header version 2. For each reference it then checks four things:
// the offset names a 64-aligned record inside the file; the record carries the sentinel and the
// type code of the declared MIL type; its data range lies inside the file; and its data size
// equals the element count times the type width, rounded up to whole bytes.
void checkBlobFile(const fs::path& file, const std::string& name, const std::vector<BlobReference>& refs) {
    foundation::MappedFile map;
    try {
        map = foundation::MappedFile(file);
    } catch (const std::system_error& e) {
        fail(CompileError::Kind::malformedPackage, name, e.what());
    }
    const auto bytes = map.bytes();
    const std::uint64_t size = bytes.size();
    if (size < blobHeaderSize) fail(CompileError::Kind::malformedPackage, name, "shorter than the 64-byte header");
    if (load(bytes.data() + 4, 4) != 2)
        fail(CompileError::Kind::malformedPackage, name, "blob storage version " + std::to_string(load(bytes.data() + 4, 4)) + ", expected 2");
    for (const auto& ref : refs) {
        const std::string at = "blob at offset " + std::to_string(ref.offset);
        // offset > size is tested before size - offset, so the unsigned subtraction cannot wrap.
        if (ref.offset < blobHeaderSize || ref.offset % 64 != 0 || ref.offset > size || size - ref.offset < blobRecordSize)
            fail(CompileError::Kind::malformedPackage, name, at + ": no metadata record there (file has " + std::to_string(size) + " bytes)");
        const std::uint8_t* rec = bytes.data() + ref.offset;
        if (load(rec, 4) != blobSentinel) fail(CompileError::Kind::malformedPackage, name, at + ": wrong sentinel");
        const auto [code, bits] = blobType(ref.type.dataType);
        if (code == 0)
            fail(CompileError::Kind::malformedPackage, name, at + ": " + milTypeName(ref.type.dataType) + " values cannot be stored in a blob");
        if (load(rec + 4, 4) != code)
            fail(CompileError::Kind::malformedPackage, name, at + ": blob type " + std::to_string(load(rec + 4, 4)) +
                 " does not match " + milTypeName(ref.type.dataType));
        // The record holds the sentinel at byte 0, the type code at 4, the data size at 8 and the
        // data offset at 16. The data offset is treated as a position within the whole file.
        const std::uint64_t dataSize = load(rec + 8, 8), dataOffset = load(rec + 16, 8);
        // Written as dataSize > size - dataOffset so that dataOffset + dataSize is never computed
        // and cannot overflow.
        if (dataOffset > size || dataSize > size - dataOffset)
            fail(CompileError::Kind::malformedPackage, name, at + ": data runs past the end of the file");
        std::uint64_t count = 1;
        for (const auto& d : ref.type.dimensions) {
            if (!d.known) fail(CompileError::Kind::malformedPackage, name, at + ": a blob value needs a fixed shape");
            // Each step keeps count at or below 2^40, so count * bits cannot overflow 64 bits. A
            // zero dimension skips the test and makes count zero.
            if (d.size != 0 && count > (std::uint64_t{1} << 40) / d.size)
                fail(CompileError::Kind::malformedPackage, name, at + ": declared shape too large");
            count *= d.size;
        }
        // For example, a float16 shape [3, 5] holds 15 values × 16 bits = 240 bits, so dataSize
        // must be 30. Five uint3 values need (15 + 7) / 8 = 2 bytes.
        if ((count * static_cast<std::uint64_t>(bits) + 7) / 8 != dataSize)
            fail(CompileError::Kind::malformedPackage, name, at + ": holds " + std::to_string(dataSize) + " bytes, the declared " +
                 std::to_string(count) + " values need " + std::to_string((count * static_cast<std::uint64_t>(bits) + 7) / 8));
    }
}

// Uses the default function named in the model description. If that name is empty, it uses "main"
// when present and otherwise the first function. Whichever name results must exist in the program.
std::string defaultFunctionOf(const ModelProto& model) {
    const auto& fns = model.program.functions;
    if (fns.empty()) fail(CompileError::Kind::malformedPackage, "model.mlmodel", "the ML Program has no function");
    std::string name = model.description.defaultFunctionName;
    if (name.empty()) {
        const bool hasMain = std::any_of(fns.begin(), fns.end(), [](const auto& f) { return f.name == "main"; });
        name = hasMain ? "main" : fns.front().name;
    }
    if (std::none_of(fns.begin(), fns.end(), [&](const auto& f) { return f.name == name; }))
        fail(CompileError::Kind::malformedPackage, "model.mlmodel", "default function \"" + name + "\" is not in the program");
    return name;
}

// The stream state is tested after close, so a failure while flushing is reported as well as one
// while writing.
void writeFile(const fs::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) fail(CompileError::Kind::ioFailure, path.filename().string(), "cannot write " + path.string());
}

// Every check and conversion runs before the destination is created, so a failure up to that point
// writes nothing.
void compileInto(const fs::path& at, const fs::path& destination) {
    std::error_code ec;
    if (!fs::exists(at, ec)) fail(CompileError::Kind::notFound, "", "no model at " + at.string());
    // A folder is treated as a package and resolved through its manifest; anything else is taken
    // as the model file itself. Either way, the model file's parent folder becomes the base for
    // weight paths.
    const fs::path modelFile = fs::is_directory(at, ec) ? locateModelFile(at) : at;
    const fs::path modelDir = modelFile.parent_path();
    if (!fs::is_regular_file(modelFile, ec))
        fail(CompileError::Kind::malformedPackage, "model.mlmodel", "missing: " + modelFile.string());

    ModelProto model;
    try {
        foundation::MappedFile bytes(modelFile);
        model = decodeModelProto(bytes.bytes());
    } catch (const ProtobufError& e) {
        fail(CompileError::Kind::malformedPackage, "model.mlmodel", e.what());
    } catch (const std::system_error& e) {
        fail(CompileError::Kind::ioFailure, "model.mlmodel", e.what());
    }
    // Zero means the decoder found no model-type field at all, which is kept apart from a type
    // that is present but not a program.
    if (model.modelTypeField == 0) fail(CompileError::Kind::malformedPackage, "model.mlmodel", "the file holds no model");
    if (model.modelTypeField != mlProgramField)
        fail(CompileError::Kind::unsupportedModel, "model.mlmodel",
             "not an ML Program (model type field " + std::to_string(model.modelTypeField) + ")");

    const std::string defaultFunction = defaultFunctionOf(model);
    const std::string text = writeMILText(model.program, model.formatVersion, defaultFunction);

    // Check every referenced blob before writing anything.
    const std::string prefix = "@model_path/";
    std::vector<std::pair<fs::path, fs::path>> copies; // source, relative target
    for (const auto& [name, refs] : blobReferences(model.program)) {
        // A weight name must start with @model_path/, and the rest is resolved against the model
        // file's folder. For example, "@model_path/weights/weight.bin" becomes
        // modelDir/weights/weight.bin.
        if (name.rfind(prefix, 0) != 0)
            fail(CompileError::Kind::malformedPackage, "model.mlmodel", "weight path \"" + name + "\" does not start with " + prefix);
        const auto rel = safeRelative(name.substr(prefix.size()));
        if (!rel) fail(CompileError::Kind::malformedPackage, "model.mlmodel", "unsafe weight path \"" + name + "\"");
        const fs::path source = modelDir / *rel;
        // is_symlink looks at the link itself, while is_regular_file follows it. So a link is
        // refused even when its target is a regular file.
        if (fs::is_symlink(source, ec) || !fs::is_regular_file(source, ec))
            fail(CompileError::Kind::malformedPackage, rel->string(), "missing or not a regular file");
        checkBlobFile(source, rel->string(), refs);
        copies.emplace_back(source, *rel);
    }

    // create_directory requires the parent folder to exist already. Any failure is reported
    // through ec.
    fs::create_directory(destination, ec);
    if (ec) fail(CompileError::Kind::ioFailure, "", "cannot create " + destination.string() + ": " + ec.message());
    try {
        writeFile(destination / "model.mil", text.data(), text.size());
        for (const auto& [source, rel] : copies) {
            // Blob files may sit in subfolders, so the target folders are created before each
            // copy.
            fs::create_directories((destination / rel).parent_path());
            fs::copy_file(source, destination / rel, fs::copy_options::overwrite_existing);
        }
        // The model's name is the input path's stem, so "Foo.mlpackage" gives "Foo".
        const std::string name = at.stem().string();
        const std::string metadata = compiledMetadataJson(model, defaultFunction, name);
        writeFile(destination / "metadata.json", metadata.data(), metadata.size());
        const auto coremldata = compiledCoreMLData(model);
        writeFile(destination / "coremldata.bin", coremldata.data(), coremldata.size());
    } catch (const fs::filesystem_error& e) {
        fail(CompileError::Kind::ioFailure, "", e.what());
    }
}

} // namespace

// Trailing separators are dropped first. A normalised "X.mlpackage/" has an empty filename, and
// parent_path turns it back into "X.mlpackage".
void compileModelPackage(const fs::path& given, const fs::path& destination) {
    fs::path at = given.lexically_normal();
    if (at.filename().empty()) at = at.parent_path();
    std::error_code ec;
    // The destination is refused if it exists, so the remove_all below deletes only a folder this
    // call created.
    if (fs::exists(destination, ec))
        fail(CompileError::Kind::ioFailure, "", "destination " + destination.string() + " already exists");
    try {
        compileInto(at, destination);
    } catch (...) {
        // The error-code overload keeps cleanup from throwing over the original exception, which
        // throw; then rethrows unchanged.
        fs::remove_all(destination, ec);
        throw;
    }
}

// Names the compiled folder after the input minus its last extension, so "Foo.mlpackage" gives
// "Foo.mlmodelc". A leading dot does not count as an extension start, and an empty stem becomes
// "model".
fs::path compileModelPackage(const fs::path& given) {
    fs::path at = given.lexically_normal();
    if (at.filename().empty()) at = at.parent_path();
    fs::path folder;
    try {
        folder = foundation::makeTemporaryDirectory("ondrel-compiled-");
    } catch (const std::system_error& e) {
        fail(CompileError::Kind::ioFailure, "", std::string("cannot create a temporary folder: ") + e.what());
    }
    std::string stem = at.filename().string();
    if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
    if (stem.empty()) stem = "model";
    const fs::path destination = folder / (stem + ".mlmodelc");
    try {
        compileModelPackage(at, destination);
    } catch (...) {
        std::error_code ec;
        // The whole temporary folder is removed, not just the destination inside it.
        fs::remove_all(folder, ec);
        throw;
    }
    return destination;
}

} // namespace coreml::compiler
