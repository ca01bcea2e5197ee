// MLModel::compileModel: the package compiler behind the runtime's error type; and removing what it made.
#include "Platform/CoreML/CompiledModelRemoval.hpp"
#include "Platform/CoreML/Compiler/CompileError.hpp"
#include "Platform/CoreML/Compiler/PackageCompiler.hpp"
#include "Platform/CoreML/MLModel.hpp"

namespace coreml {

namespace fs = std::filesystem;

std::filesystem::path MLModel::compileModel(const std::filesystem::path& at) {
    using compiler::CompileError;
    try {
        return compiler::compileModelPackage(at);
    } catch (const CompileError& e) {
        MLModelError::Kind kind = MLModelError::Kind::malformedModel;
        switch (e.kind()) {
        case CompileError::Kind::malformedPackage: kind = MLModelError::Kind::malformedModel; break;
        case CompileError::Kind::unsupportedModel: kind = MLModelError::Kind::unsupportedOperation; break;
        case CompileError::Kind::notFound: kind = MLModelError::Kind::notFound; break;
        case CompileError::Kind::ioFailure: kind = MLModelError::Kind::allocationFailed; break;
        }
        throw MLModelError(kind, "cannot compile " + at.filename().string() + ": " + e.reason(),
                           MLModelError::Context(e.file()));
    }
}

void removeCompiledModel(const std::filesystem::path& compiled) noexcept {
    std::error_code ignored;
    fs::remove_all(compiled, ignored);
    // The compiler makes one temporary folder per model and puts nothing else in it.
    const fs::path scratch = compiled.parent_path();
    if (scratch.filename().string().rfind("ondrel-compiled-", 0) == 0) fs::remove_all(scratch, ignored);
}

} // namespace coreml
