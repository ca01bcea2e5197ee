// A file-system error of the model cache, with the platform's file error codes and the path.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <filesystem>
#include <string>

namespace solvane {

class FileError : public SolvaneError {
public:
    enum class Code : int { fileNoSuchFile = 4, fileReadCorruptFile = 259 };

    FileError(Code code, std::filesystem::path path, const std::string& description)
        : SolvaneError(description), code_(code), path_(std::move(path)) {}

    Code code() const { return code_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Code code_;
    std::filesystem::path path_;
};

} // namespace solvane
