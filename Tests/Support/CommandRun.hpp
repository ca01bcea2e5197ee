#pragma once
// Runs a shell command line for tests of the command-line tools and collects what it prints.
#include "Support/BuildPaths.hpp"

#include <filesystem>
#include <istream>
#include <map>
#include <string>

namespace ondrel::test {

struct CommandResult {
    int status = -1;     // exit status; -1 when the command could not start or ended by a signal
    std::string output; // what the command wrote on standard output (redirect standard error into it with 2>&1)
};

CommandResult runShellCommand(const std::string& command);

// The path of one of the built programs (for test programs, which link the build paths).
inline std::string bin(const std::string& command) { return std::string(ONDREL_BIN_DIR) + "/" + command; }

// Runs one of the built programs: `command` is its name and arguments, a shell command line.
inline CommandResult runProgram(const std::string& command) {
    return runShellCommand(bin(command));
}

// A file's whole content ("" when it cannot be read).
std::string contents(const std::filesystem::path& file);
// What is left to read of a stream.
std::string contents(std::istream& in);

// Every entry below `root` by its relative path: a file's bytes, "/" for a folder, "-> target" for a link (not
// followed). Empty when `root` does not exist.
std::map<std::string, std::string> folderSnapshot(const std::filesystem::path& root);

// The entries removed, changed or added between two snapshots, a line each ("" when equal): a readable failure.
std::string snapshotDifferences(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after);

} // namespace ondrel::test
