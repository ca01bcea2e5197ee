// The error of the package compiler. `kind` tells a package whose files are broken (malformedPackage) from a
// valid model this runtime cannot compile (unsupportedModel: another model type, an unknown opset, ...).
// MLModel::compileModel turns it into the runtime's MLModelError.
#pragma once

#include <stdexcept>
#include <string>

namespace coreml::compiler {

class CompileError : public std::runtime_error {
public:
    enum class Kind { malformedPackage, unsupportedModel, notFound, ioFailure };

    CompileError(Kind kind, std::string file, const std::string& reason)
        : std::runtime_error(file.empty() ? reason : file + ": " + reason), kind_(kind), file_(std::move(file)),
          reason_(reason) {}

    Kind kind() const { return kind_; }
    const std::string& file() const { return file_; } // the file of the package at fault, when known
    const std::string& reason() const { return reason_; }

private:
    Kind kind_;
    std::string file_;
    std::string reason_;
};

} // namespace coreml::compiler
