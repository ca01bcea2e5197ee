#include "Platform/Foundation/BoundedFile.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace foundation {
namespace {

// "3.0 GB, more than the 64.0 MB such a file may hold"; in bytes where rounding would show the two alike.
std::string sizeAboveLimitText(std::uint64_t size, std::uint64_t limit) {
    std::string sizeText = byteCountText(size), limitText = byteCountText(limit);
    if (sizeText == limitText) {
        sizeText = std::to_string(size) + " bytes";
        limitText = std::to_string(limit) + " bytes";
    }
    return sizeText + ", more than the " + limitText + " such a file may hold";
}

[[noreturn]] void fail(const std::filesystem::path& path, int error, const std::string& reason) {
    throw FileReadError(path, std::error_code(error, std::generic_category()),
                        "cannot read " + path.string() + ": " + reason);
}

// Opens without waiting (a pipe would block open() until a writer came) and checks what the descriptor is.
class CheckedFile {
public:
    CheckedFile(const std::filesystem::path& path, std::uint64_t maxBytes) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd_ < 0) {
            const int e = errno;
            fail(path, e, std::generic_category().message(e));
        }
        try {
            size_ = checkOpenFile(fd_, path, maxBytes);
        } catch (...) {
            ::close(fd_);
            throw;
        }
        maxBytes_ = maxBytes;
    }
    ~CheckedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    std::uint64_t size() const { return size_; }

    // The bytes, stopping at the limit even if the file grows while it is read.
    template <class Container>
    Container readAll() const {
        Container out;
        out.resize(static_cast<std::size_t>(size_));
        std::size_t done = 0;
        for (;;) {
            if (done == out.size()) {
                if (out.size() >= maxBytes_) {
                    char probe;
                    const ssize_t more = ::read(fd_, &probe, 1);
                    if (more > 0) fail(path_, EFBIG, "grew past the " + byteCountText(maxBytes_) + " such a file may hold");
                    if (more < 0 && errno == EINTR) continue;
                    break;
                }
                out.resize(std::min<std::uint64_t>(maxBytes_, out.size() + 64 * 1024));
            }
            const ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int e = errno;
                fail(path_, e, std::generic_category().message(e));
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
        return out;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t maxBytes_ = 0;
};

} // namespace

FileReadError::FileReadError(std::filesystem::path path, std::error_code code, std::string message)
    : std::system_error(code, message), path_(std::move(path)), message_(std::move(message)) {}

std::string readFile(const std::filesystem::path& path, std::uint64_t maxBytes) {
    return CheckedFile(path, maxBytes).readAll<std::string>();
}

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path, std::uint64_t maxBytes) {
    return CheckedFile(path, maxBytes).readAll<std::vector<std::uint8_t>>();
}

std::uint64_t checkOpenFile(int fd, const std::filesystem::path& path, std::uint64_t maxBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        fail(path, e, std::generic_category().message(e));
    }
    if (!S_ISREG(st.st_mode)) fail(path, EINVAL, "not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > maxBytes)
        fail(path, EFBIG, sizeAboveLimitText(size, maxBytes));
    return size;
}

std::uint64_t checkedFileSize(const std::filesystem::path& path, std::uint64_t maxBytes) {
    return CheckedFile(path, maxBytes).size();
}

std::string byteCountText(std::uint64_t bytes) {
    char text[32];
    if (bytes >= 1024ULL * 1024ULL * 1024ULL)
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    else if (bytes >= 1024ULL * 1024ULL)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    else if (bytes >= 1024ULL)
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

} // namespace foundation
