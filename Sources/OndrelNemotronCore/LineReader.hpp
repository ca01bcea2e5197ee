// Reads a descriptor line by line with no limit on the length of a line beyond memory. A line ends at
// a line feed, which is removed together with a carriage return right before it; the last line may
// end at the end of input instead. Blocks until a whole line or the end of input is there.
#pragma once

#include <optional>
#include <string>

namespace ondrel_nemotron {

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line, or none at the end of input (a read error counts as the end).
    std::optional<std::string> readLine();

private:
    bool fill();

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;   // first byte of buffer_ not yet returned
    std::size_t scanned_ = 0; // bytes from start_ already known to hold no line feed
    bool ended_ = false;
};

} // namespace ondrel_nemotron
