// Runs a program as a child process with pipes on its standard streams, feeds it input and collects
// what it writes, for tests of the engine binary itself.
#pragma once

#include "Platform/Foundation/Json.hpp"

#include <string>
#include <vector>

namespace ondrel_nemotron::test {

struct ProgramResult {
    int exitStatus = -1; // -1 when it ended by a signal
    int signal = 0;
    std::string out;
    std::string err;

    // Standard output as events (throws when a line is not JSON or the last line has no line feed).
    std::vector<foundation::Json> events() const;
};

struct ProgramOptions {
    bool closeStdoutAtOnce = false; // the host closes its reading end before writing anything
};

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments, const std::string& input,
                         const ProgramOptions& options = {});

// Where the test build puts its executables.
std::string binaryPath(const std::string& name);

} // namespace ondrel_nemotron::test
