// model.mlmodel of a package: the compiler must either write a compiled folder that loads, or throw
// MLModelError, never crash, hang or fill memory. The package around the fuzzed bytes is fixed: the manifest
// and weights/weight.bin holding ten fp32 values (blob record at offset 64).
#include "FuzzSupport.hpp"
#include "Platform/CoreML/Compiler/CompileError.hpp"
#include "Platform/CoreML/Compiler/PackageCompiler.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The manifest lists two items, and "rootModelIdentifier" picks "M", so the compiler reads
// model.mlmodel as the root item and the weights folder beside it.
const char* const kManifest = R"({"fileFormatVersion": "1.0.0",
 "itemInfoEntries": {"W": {"name": "weights", "path": "com.apple.CoreML/weights"},
                     "M": {"name": "model.mlmodel", "path": "com.apple.CoreML/model.mlmodel"}},
 "rootModelIdentifier": "M"})";

std::vector<std::uint8_t> weightFile() {
    // 128 bytes of headers and blob record, then 40 bytes of data: ten 4-byte floats.
    std::vector<std::uint8_t> b(128 + 40, 0);
    const auto put = [&](std::size_t at, auto v) { std::memcpy(b.data() + at, &v, sizeof v); };
    put(0, std::uint32_t{1});
    put(4, std::uint32_t{2});
    // The blob record at offset 64 gives its data as 40 bytes starting at offset 128, which is
    // exactly where the loop below writes.
    put(64, std::uint32_t{0xDEADBEEF});
    put(68, std::uint32_t{2});
    put(72, std::uint64_t{40});
    put(80, std::uint64_t{128});
    // The stored values are 0.0 through 9.0, each at 128 + 4i.
    for (int i = 0; i < 10; ++i) put(128 + 4 * static_cast<std::size_t>(i), static_cast<float>(i));
    return b;
}

const fs::path& package() {
    // The static is built once per process, so every later run rewrites only model.mlmodel.
    static const fs::path p = [] {
        const fs::path root = fuzz::workFolder() / "input.mlpackage";
        fs::create_directories(root / "Data/com.apple.CoreML/weights");
        const std::string manifest = kManifest;
        fuzz::writeFile(root / "Manifest.json", reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
        const auto weights = weightFile();
        fuzz::writeFile(root / "Data/com.apple.CoreML/weights/weight.bin", weights.data(), weights.size());
        return root;
    }();
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::writeFile(package() / "Data/com.apple.CoreML/model.mlmodel", data, size);
    const fs::path compiled = fuzz::workFolder() / "output.mlmodelc";
    std::error_code ec;
    // Clears the previous run's output; the error_code overload keeps a missing folder from
    // throwing.
    fs::remove_all(compiled, ec);
    try {
        coreml::compiler::compileModelPackage(package(), compiled);
        coreml::MLModelConfiguration config;
        // 256 << 20 is 268,435,456 bytes (256 MiB).
        config.memoryBudget = std::uint64_t{256} << 20;
        auto model = coreml::MLModel::load(compiled, config);
        (void)model->makeState();
    } catch (const coreml::compiler::CompileError&) {
    } catch (const coreml::MLModelError&) {
    }
    // Removed again so the next run never finds this one's files.
    fs::remove_all(compiled, ec);
    return 0;
}
