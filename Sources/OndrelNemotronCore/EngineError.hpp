// The engine's own failures: errors of the domain "OndrelNemotron" with an integer code. Only the
// message travels on the wire, as the "error" of an error event.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace ondrel_nemotron {

class EngineError : public std::runtime_error {
public:
    static constexpr const char* domain = "OndrelNemotron";

    EngineError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

    static EngineError payloadNotAligned() { return {1, "Audio payload is not Float32 aligned"}; }
    static EngineError bufferAllocationFailed() { return {2, "Could not allocate an audio buffer"}; }
    static EngineError startRequiresSession() { return {3, "Start requires a session"}; }
    static EngineError audioSessionNotActive() { return {4, "Audio session is not active"}; }
    static EngineError finishSessionNotActive() { return {5, "Finish session is not active"}; }
    static EngineError unknownCommand(const std::string& type) { return {6, "Unknown command " + type}; }
    static EngineError payloadNotFinite() {
        return {7, "Audio payload holds a sample that is not a finite number"};
    }
    static EngineError commandLineTooLong() { return {8, "Command line is longer than 16 MiB"}; }
    static EngineError payloadTooLoud() {
        return {9, "Audio payload holds a sample above 1000 in magnitude (broken audio)"};
    }

private:
    int code_;
};

// The text of any error: its description when that is not empty, otherwise the name of its type.
std::string errorMessage(const std::exception& error);
// The text of the error being handled in a catch block (for errors that are not std::exception).
std::string currentErrorMessage();

} // namespace ondrel_nemotron
