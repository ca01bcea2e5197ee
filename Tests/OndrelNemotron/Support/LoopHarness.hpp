// Runs the engine's command loop in-process over a scripted recognizer: each line sent returns the
// events it produced, parsed. Also builds audio command lines from sample values.
#pragma once

#include "OndrelNemotron/Support/ScriptedRecognizer.hpp"
#include "OndrelNemotronCore/CommandLoop.hpp"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ondrel_nemotron::test {

// Reads everything available on a non-blocking descriptor and parses each line as JSON.
std::vector<foundation::Json> drainEvents(int fd);

class LoopHarness {
    struct Pipe {
        Pipe();
        ~Pipe();
        int read = -1;
        int write = -1;
    } pipe_; // first, so the writer below can use it

public:
    explicit LoopHarness(LanguageRequest request = LanguageRequest::english(),
                         std::set<std::string> allowedRoots = {"en"});

    // Handles one line and returns the events it wrote.
    std::vector<foundation::Json> send(const std::string& line);
    // Events written since the last send (by calls made on `loop` directly).
    std::vector<foundation::Json> pendingEvents() const { return drainEvents(pipe_.read); }
    CommandLoop::Next lastNext() const { return lastNext_; }

    ScriptedRecognizer& recognizer;
    Engine engine;
    EventWriter events;
    CommandLoop loop;

private:
    CommandLoop::Next lastNext_ = CommandLoop::Next::readLine;
};

// Little-endian float bytes of `frames` samples of `value`.
std::vector<std::uint8_t> samplesBytes(float value, std::size_t frames);
// {"type":"audio","session":session,"audio":base64 of the bytes}
std::string audioLine(const std::string& session, const std::vector<std::uint8_t>& bytes);
std::string audioLine(const std::string& session, float value, std::size_t frames);
std::string commandLine(const std::string& type, const std::string& session);

} // namespace ondrel_nemotron::test
