#include "Support/StderrCapture.hpp"

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace ondrel::test {

StderrCapture::StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A pipe keeps write boundaries for writes below PIPE_BUF when the reader drains it packet-wise;
    // O_DIRECT gives packet mode, so every read returns exactly one write.
    ::fcntl(fds[1], F_SETFL, O_DIRECT);
    ::fcntl(fds[0], F_SETFL, O_DIRECT | O_NONBLOCK);
    savedFd_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    readFd_ = fds[0];
}

std::vector<std::string> StderrCapture::finish() {
    std::vector<std::string> chunks;
    if (finished_) return chunks;
    finished_ = true;
    ::dup2(savedFd_, STDERR_FILENO);
    ::close(savedFd_);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        chunks.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    ::close(readFd_);
    return chunks;
}

StderrCapture::~StderrCapture() { finish(); }

} // namespace ondrel::test
