// Writes the engine's events to standard output: one compact JSON object and its line feed per event,
// in a single unbuffered write, so that every event has reached the pipe when `emit` returns and a
// reader never sees half a line. Writing cannot fail from the caller's side: a value that cannot be
// serialised drops that one event, text that is not valid UTF-8 is written with U+FFFD in its place,
// and once a write fails the writer reports `closed()` and writes nothing more. A reader that closed the
// pipe is the host going away; any other failure (a full disk, an I/O error) loses events the host
// expected, and `writeError()` keeps its error number so that the program can say so and fail.
// Not thread-safe: the engine has one command task and so one writer.
#pragma once

#include "Platform/Foundation/Json.hpp"

namespace ondrel_nemotron {

class EventWriter {
public:
    explicit EventWriter(int fd) : fd_(fd) {}

    void emit(const foundation::Json& event) noexcept;

    // True once a write failed: the reading end is gone, or the output cannot take more.
    bool closed() const { return closed_; }
    // The error number of a failed write other than a closed pipe (0: none).
    int writeError() const { return writeError_; }

private:
    int fd_;
    bool closed_ = false;
    int writeError_ = 0;
};

} // namespace ondrel_nemotron
