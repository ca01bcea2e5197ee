// Removing what MLModel::compileModel made: the compiled folder and the temporary folder made for it.
#pragma once

#include <filesystem>

namespace coreml {

// Removes a folder that MLModel::compileModel returned, with the temporary folder it was made in; never throws.
void removeCompiledModel(const std::filesystem::path& compiled) noexcept;

// Removes a compiled copy when the scope ends, whether the load that used it succeeded or failed.
struct CompiledModelGuard {
    std::filesystem::path path;
    ~CompiledModelGuard() { removeCompiledModel(path); }
};

} // namespace coreml
