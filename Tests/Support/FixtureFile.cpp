/*
 * Writes whole fixture files with POSIX open, write and close, and turns every failure along the
 * way into the std::runtime_error that throwCannotWrite builds, so a cut-short file is never
 * passed over in silence.
 */
#include "Support/FixtureFile.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace ondrel::test {

void throwCannotWrite(const std::filesystem::path& file, int error) {
    throw std::runtime_error("cannot write " + file.string() +
                             (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
}

void writeFixtureFile(const std::filesystem::path& file, std::string_view bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throwCannotWrite(file, errno);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write interrupted by a signal is retried from the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so ENOSPC is reported as the reason; the
            // descriptor is closed before the throw so it does not leak.
            const int error = n < 0 ? errno : ENOSPC;
            ::close(fd);
            throwCannotWrite(file, error);
        }
        done += static_cast<std::size_t>(n);
    }
    // A failing close counts as a failed write too, so an error that surfaces only at close is not
    // lost.
    if (::close(fd) != 0) throwCannotWrite(file, errno);
}

} // namespace ondrel::test
