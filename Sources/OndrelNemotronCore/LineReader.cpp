#include "OndrelNemotronCore/LineReader.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace ondrel_nemotron {

namespace {
constexpr std::size_t readSize = 16 * 1024;
}

bool LineReader::fill() {
    if (ended_) return false;
    // Drop the lines already returned once they are most of the buffer (amortised: each byte moves
    // at most once per doubling), so a long session does not keep old lines.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    char chunk[readSize];
    for (;;) {
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

std::optional<std::string> LineReader::readLine() {
    for (;;) {
        const std::size_t from = start_ + scanned_;
        const std::size_t feed = buffer_.find('\n', from);
        if (feed != std::string::npos) {
            std::size_t end = feed;
            if (end > start_ && buffer_[end - 1] == '\r') --end;
            std::string line = buffer_.substr(start_, end - start_);
            start_ = feed + 1;
            scanned_ = 0;
            return line;
        }
        scanned_ = buffer_.size() - start_;
        if (!fill()) {
            if (buffer_.size() == start_) return std::nullopt;
            std::string line = buffer_.substr(start_);
            start_ = buffer_.size();
            scanned_ = 0;
            return line;
        }
    }
}

} // namespace ondrel_nemotron
