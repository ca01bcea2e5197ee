// Temporary files and folders with unique names, created atomically (mkstemp / mkdtemp).
#pragma once

#include <filesystem>
#include <string>

namespace foundation {

// Creates an empty file with a unique name in `folder` (default: the system temporary folder).
// Throws std::system_error on failure.
std::filesystem::path makeTemporaryFile(const std::string& prefix, const std::string& suffix = "",
                                        const std::filesystem::path& folder = {});

// Creates a new, empty folder with a unique name in `folder` (default: the system temporary folder).
std::filesystem::path makeTemporaryDirectory(const std::string& prefix, const std::filesystem::path& folder = {});

// A temporary folder removed with everything in it when the object ends.
class ScopedTemporaryDirectory {
public:
    explicit ScopedTemporaryDirectory(const std::string& prefix = "ondrel");
    ~ScopedTemporaryDirectory();
    ScopedTemporaryDirectory(const ScopedTemporaryDirectory&) = delete;
    ScopedTemporaryDirectory& operator=(const ScopedTemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace foundation
