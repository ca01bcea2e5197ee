/*
 * Runs the command loop in-process for tests. A `ScriptedRecognizer` is handed to an `Engine`, and
 * an event writer writes into a pipe. `send` passes one line to `loop.handleLine` and then reads
 * back every event that line produced. The helpers at the end build the base64 audio lines and
 * command lines that the tests feed in.
 */
#include "OndrelNemotron/Support/LoopHarness.hpp"

#include "Platform/Foundation/Base64.hpp"

#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace ondrel_nemotron::test {

// The write end is enlarged to 1 MiB so that one line's events fit without a reader. The read end
// is made nonblocking so that `drainEvents` stops at an empty pipe instead of waiting.
LoopHarness::Pipe::Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    read = fds[0];
    write = fds[1];
}

LoopHarness::Pipe::~Pipe() {
    ::close(read);
    ::close(write);
}

// The recognizer is made with `new` and handed to the engine's `unique_ptr`, which owns and
// deletes it. The `recognizer` reference stays usable for as long as `engine` lives.
LoopHarness::LoopHarness(LanguageRequest request, std::set<std::string> allowedRoots)
    : recognizer(*new ScriptedRecognizer),
      engine(request.usesMultilingualModel() ? Engine::Kind::multilingual : Engine::Kind::english,
             std::unique_ptr<DictationRecognizer>(&recognizer)),
      events(pipe_.write), loop(engine, request, std::move(allowedRoots), events) {
    // Marks the recognizer as loaded without any `loadModels` call.
    recognizer.loaded = true;
}

std::vector<foundation::Json> LoopHarness::send(const std::string& line) {
    // Keeps what `handleLine` returned for later checks, then collects the events the line wrote.
    lastNext_ = loop.handleLine(line);
    return drainEvents(pipe_.read);
}

std::vector<foundation::Json> drainEvents(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        // On the nonblocking pipe, a read returns -1 once it is empty, and that ends the loop just
        // as end of file does.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::vector<foundation::Json> out;
    std::size_t start = 0;
    for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
        out.push_back(foundation::Json::parse(text.substr(start, feed - start)));
    // Each event must end with its line feed; leftover text throws instead of being dropped.
    if (start != text.size()) throw std::runtime_error("event without its line feed: " + text.substr(start));
    return out;
}

std::vector<std::uint8_t> samplesBytes(float value, std::size_t frames) {
    // Each frame is one native-order `float` of 4 bytes, so 320 frames give 1280 bytes.
    std::vector<std::uint8_t> bytes(frames * 4);
    for (std::size_t i = 0; i < frames; ++i) std::memcpy(bytes.data() + i * 4, &value, 4);
    return bytes;
}

std::string audioLine(const std::string& session, const std::vector<std::uint8_t>& bytes) {
    return foundation::Json{{"type", "audio"}, {"session", session}, {"audio", foundation::base64::encode(bytes)}}
        .dump();
}

std::string audioLine(const std::string& session, float value, std::size_t frames) {
    return audioLine(session, samplesBytes(value, frames));
}

std::string commandLine(const std::string& type, const std::string& session) {
    // The session member is always written, even when it is empty.
    return foundation::Json{{"type", type}, {"session", session}}.dump();
}

} // namespace ondrel_nemotron::test
