// MLModel::compileModel: the package compiler behind the runtime's error type.
#include "Platform/CoreML/Compiler/CompileError.hpp"
#include "Platform/CoreML/Compiler/PackageCompiler.hpp"
#include "Platform/CoreML/MLModel.hpp"

namespace coreml {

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

} // namespace coreml
