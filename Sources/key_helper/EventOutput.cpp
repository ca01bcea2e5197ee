/*
 * Writes newline-terminated lines to the output and error descriptors. Each line is built in full
 * before a single writeAll call.
 */
#include "key_helper/EventOutput.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace holdkey {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any write error other than EINTR silently drops the rest of the line; a partial
            // write loops to send the remainder.
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void EventOutput::emitJSON(const nlohmann::json& object) {
    std::string line;
    try {
        // dump throws on strings that are not valid UTF-8. Such an event is dropped instead of
        // ending the process.
        line = object.dump();
    } catch (const nlohmann::json::exception&) {
        return;
    }
    line += '\n';
    writeAll(outFd_, line);
}

void EventOutput::diagnostic(std::string_view message) {
    std::string line = "holdkey: ";
    line += message;
    line += '\n';
    writeAll(errFd_, line);
}

void EventOutput::outputLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    writeAll(outFd_, text);
}

} // namespace holdkey
