// Writes the engine's events to standard output: one compact JSON object and its line feed per event,
// in a single unbuffered write, so that every event has reached the pipe when `emit` returns and a
// reader never sees half a line. Writing cannot fail from the caller's side: a value that cannot be
// serialised drops that one event, text that is not valid UTF-8 is written with U+FFFD in its place,
// and once the reader has closed the pipe the writer reports `closed()` and writes nothing more.
// Not thread-safe: the engine has one command task and so one writer.
#pragma once

#include "Platform/Foundation/Json.hpp"

namespace ondrel_nemotron {

class EventWriter {
public:
    explicit EventWriter(int fd) : fd_(fd) {}

    void emit(const foundation::Json& event) noexcept;

    // True once a write failed because the reading end is gone (or the descriptor is unusable).
    bool closed() const { return closed_; }

private:
    int fd_;
    bool closed_ = false;
};

} // namespace ondrel_nemotron
