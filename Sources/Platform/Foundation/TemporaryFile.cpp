/*
 * Builds a name pattern of folder, prefix and "-XXXXXX". mkstemps or mkdtemp then replaces the X's
 * and creates the entry atomically, and the resulting path is returned. An empty folder means the
 * system temporary folder. ScopedTemporaryDirectory creates one folder at construction and removes
 * it with its contents at destruction, ignoring errors.
 */
#include "Platform/Foundation/TemporaryFile.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace foundation {
namespace {

std::filesystem::path baseFolder(const std::filesystem::path& folder) {
    return folder.empty() ? std::filesystem::temp_directory_path() : folder;
}

} // namespace

std::filesystem::path makeTemporaryFile(const std::string& prefix, const std::string& suffix,
                                        const std::filesystem::path& folder) {
    std::string pattern = (baseFolder(folder) / (prefix + "-XXXXXX")).string() + suffix;
    // The second argument tells mkstemps how many trailing characters are the suffix: prefix "log"
    // and suffix ".txt" give ".../log-XXXXXX.txt", and only the X's are replaced.
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create temporary file " + pattern);
    ::close(fd);
    return pattern;
}

std::filesystem::path makeTemporaryDirectory(const std::string& prefix, const std::filesystem::path& folder) {
    std::string pattern = (baseFolder(folder) / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "cannot create temporary folder " + pattern);
    return pattern;
}

ScopedTemporaryDirectory::ScopedTemporaryDirectory(const std::string& prefix)
    : path_(makeTemporaryDirectory(prefix)) {}

ScopedTemporaryDirectory::~ScopedTemporaryDirectory() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

} // namespace foundation
