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

// Returns the bytes from start_ to `end` as the line (or the over-long mark) and moves on to `next`.
std::optional<std::string> LineReader::takeLine(std::size_t end, std::size_t next) {
    const bool tooLong = skipping_ || end - start_ > maxLineBytes_;
    std::string line = tooLong ? std::string() : buffer_.substr(start_, end - start_);
    start_ = next;
    scanned_ = 0;
    skipping_ = false;
    lastLineTooLong_ = tooLong;
    return line;
}

std::optional<std::string> LineReader::readLine() {
    lastLineTooLong_ = false;
    for (;;) {
        const std::size_t from = start_ + scanned_;
        const std::size_t feed = buffer_.find('\n', from);
        if (feed != std::string::npos) {
            std::size_t end = feed;
            if (end > start_ && buffer_[end - 1] == '\r') --end;
            return takeLine(end, feed + 1);
        }
        scanned_ = buffer_.size() - start_;
        // Over the limit with no line feed yet (one byte spared for a carriage return): forget what we
        // hold of this line and read on to its end.
        if (scanned_ > maxLineBytes_ + 1) {
            skipping_ = true;
            buffer_.clear();
            start_ = 0;
            scanned_ = 0;
        }
        if (!fill()) {
            if (buffer_.size() == start_ && !skipping_) return std::nullopt;
            return takeLine(buffer_.size(), buffer_.size());
        }
    }
}

} // namespace ondrel_nemotron
