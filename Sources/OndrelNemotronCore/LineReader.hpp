// Reads a descriptor line by line. A line ends at a line feed, which is removed together with a
// carriage return right before it; the last line may end at the end of input instead. Blocks until a
// whole line or the end of input is there. A line longer than the limit is not kept: its bytes are read
// and dropped up to its line feed, so an endless line costs no more memory than the limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ondrel_nemotron {

class LineReader {
  public:
    // Far above the longest command a host sends (a 20 ms audio command is a few kilobytes).
    static constexpr std::size_t defaultMaxLineBytes = 16 * 1024 * 1024;

    explicit LineReader(int fd, std::size_t maxLineBytes = defaultMaxLineBytes)
        : fd_(fd), maxLineBytes_(maxLineBytes) {}

    // The next line, or none at the end of input (a read error counts as the end). A line over the limit
    // comes back empty, with lastLineTooLong() true.
    std::optional<std::string> readLine();
    // The line readLine() returned last was over the limit and has been skipped.
    bool lastLineTooLong() const { return lastLineTooLong_; }

  private:
    bool fill();
    std::optional<std::string> takeLine(std::size_t end, std::size_t next);

    int fd_;
    std::size_t maxLineBytes_;
    std::string buffer_;
    std::size_t start_ = 0;   // first byte of buffer_ not yet returned
    std::size_t scanned_ = 0; // bytes from start_ already known to hold no line feed
    bool ended_ = false;
    bool skipping_ = false; // dropping the rest of an over-long line up to its line feed
    bool lastLineTooLong_ = false;
};

} // namespace ondrel_nemotron
