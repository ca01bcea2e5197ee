// The helper's two output channels: JSON event lines on standard output and "holdkey: " diagnostics on
// standard error. Each line goes out in one write, so lines never mix. Main thread only.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace holdkey {

class EventOutput {
public:
    explicit EventOutput(int outFd = 1, int errFd = 2) : outFd_(outFd), errFd_(errFd) {}

    // One compact JSON object and a newline on standard output; nothing when it cannot be serialised.
    void emitJSON(const nlohmann::json& object);
    // "holdkey: " + message + newline on standard error.
    void diagnostic(std::string_view message);
    // A raw line (newline added) on standard output.
    void outputLine(std::string_view line);

private:
    int outFd_;
    int errFd_;
};

// Writes all bytes with as few writes as the descriptor allows (one for a line on a pipe or terminal).
void writeAll(int fd, std::string_view bytes);

} // namespace holdkey
