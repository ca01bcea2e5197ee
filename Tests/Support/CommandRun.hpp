#pragma once
// Runs a shell command line for tests of the command-line tools and collects what it prints.
#include <string>

namespace ondrel::test {

struct CommandResult {
    int status = -1;     // exit status; -1 when the command could not start or ended by a signal
    std::string output; // what the command wrote on standard output (redirect standard error into it with 2>&1)
};

CommandResult runShellCommand(const std::string& command);

} // namespace ondrel::test
