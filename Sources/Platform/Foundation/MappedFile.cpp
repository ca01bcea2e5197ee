/*
 * Opens or adopts a file descriptor, checks it with checkOpenFile against the byte limit, then
 * maps the whole file read-only and private. The descriptor stays open in fd_ so that copy can
 * pread from it. Each failure path closes the descriptor before throwing, so the object owns it
 * only once fully built. Moves hand over the mapping and the descriptor, leaving null, 0 and -1,
 * which the destructor skips.
 */
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/BoundedFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace foundation {

MappedFile::MappedFile(const std::filesystem::path& path, std::uint64_t maxBytes)
    : MappedFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), path, maxBytes) {} // a pipe would block

MappedFile::MappedFile(int fd, const std::filesystem::path& path, std::uint64_t maxBytes) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    std::uint64_t size = 0;
    try {
        // checkOpenFile returns the size and throws for anything but a regular file of at most
        // maxBytes; the descriptor is closed before rethrowing.
        size = checkOpenFile(fd, path, maxBytes);
    } catch (...) {
        ::close(fd);
        throw;
    }
    size_ = static_cast<std::size_t>(size);
    // mmap refuses a length of 0, so an empty file keeps data_ null and bytes() empty.
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            const int e = errno;
            ::close(fd);
            size_ = 0;
            throw std::system_error(e, std::generic_category(), "cannot map " + path.string());
        }
        data_ = static_cast<const std::uint8_t*>(p);
    }
    // Stored last, so only a fully built object closes the descriptor in its destructor.
    fd_ = fd;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), fd_(std::exchange(other.fd_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // Drops this object's own mapping and descriptor before taking over the other's.
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void MappedFile::copy(std::uint64_t offset, void* into, std::size_t count) const {
    auto* out = static_cast<std::uint8_t*>(into);
    while (count > 0) {
        const ssize_t n = ::pread(fd_, out, count, static_cast<off_t>(offset));
        // A read cut short by a signal is retried with the same offset and count.
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is end of file before count bytes were read, reported as EIO.
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cannot read the mapped file");
        out += n;
        offset += static_cast<std::uint64_t>(n);
        // For count 10 with reads of 6 then 4 bytes, out and offset advance by 6, then by 4, and
        // the loop ends.
        count -= static_cast<std::size_t>(n);
    }
}

} // namespace foundation
