/*
 * Serialises one event, writes it in full to the descriptor and retries short and interrupted
 * writes. It records the first failure, so every later call returns at once.
 */
#include "OndrelNemotronCore/EventWriter.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace ondrel_nemotron {

void EventWriter::emit(const foundation::Json& event) noexcept {
    if (closed_) return;
    std::string line;
    try {
        if (!event.is_object()) return;
        // Indent -1 keeps the object on a single line, which a line-reading host depends on.
        line = event.dump(-1, ' ', false, foundation::Json::error_handler_t::replace);
        line.push_back('\n');
    } catch (...) {
        return;
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            // An interrupted write wrote nothing, so it is retried with the same pointer and
            // count.
            if (errno == EINTR) continue;
            // EPIPE is kept out of writeError_, so a host that closed the pipe lets main exit with
            // status 0.
            if (errno != EPIPE) writeError_ = errno;
            closed_ = true;
            return;
        }
        if (written == 0) { // a regular file that takes no more bytes
            writeError_ = ENOSPC;
            closed_ = true;
            return;
        }
        data += written;
        // A partial write moves on: 100 bytes with 60 written leaves 40 for the next call.
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace ondrel_nemotron
