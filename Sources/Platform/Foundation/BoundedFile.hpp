// The one way to read a file that comes from outside (a model folder, a download, a path on the command line)
// into memory: only a regular file (a link is followed, but a link to a device, a pipe or a folder is refused),
// and only up to the most bytes a file of its kind may hold. A parser states that limit where it reads, so a
// damaged folder or a link to /dev/zero ends in an error naming the file instead of reading until memory runs out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace foundation {

// A file that is not a regular file, is larger than its limit, or cannot be opened or read. what() names the
// file and the reason; code() is EINVAL (not a regular file), EFBIG (above the limit) or the system's error.
class FileReadError : public std::system_error {
public:
    FileReadError(std::filesystem::path path, std::error_code code, std::string message);
    const std::filesystem::path& path() const { return path_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::filesystem::path path_;
    std::string message_;
};

inline constexpr std::uint64_t operator""_KiB(unsigned long long n) { return n * 1024ULL; }
inline constexpr std::uint64_t operator""_MiB(unsigned long long n) { return n * 1024ULL * 1024ULL; }

// The limit of a file whose reader states none of its own.
inline constexpr std::uint64_t kDefaultMaxFileBytes = 64_MiB;

// The whole file. Throws FileReadError.
std::string readFile(const std::filesystem::path& path, std::uint64_t maxBytes = kDefaultMaxFileBytes);
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path,
                                        std::uint64_t maxBytes = kDefaultMaxFileBytes);

// Throws FileReadError unless `path` is a regular file of at most `maxBytes` bytes; returns its size.
std::uint64_t checkedFileSize(const std::filesystem::path& path, std::uint64_t maxBytes);

// For a reader that opens the file itself: throws FileReadError unless the open descriptor `fd` of `path` is a
// regular file of at most `maxBytes` bytes; returns its size.
std::uint64_t checkOpenFile(int fd, const std::filesystem::path& path, std::uint64_t maxBytes);

// "12.5 MB", "300 KB", "17 bytes": sizes in messages.
std::string byteCountText(std::uint64_t bytes);

} // namespace foundation
