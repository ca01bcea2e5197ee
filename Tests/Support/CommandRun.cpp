/*
 * Runs shell command lines through popen and keeps their exit status and standard output. It also
 * reads whole files and streams, and records a folder tree as a map from relative path to content
 * so two snapshots can be compared line by line.
 */
#include "Support/CommandRun.hpp"

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

namespace ondrel::test {

CommandResult runShellCommand(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    // When popen fails, the result keeps status −1 and empty output.
    if (pipe == nullptr) return result;
    char buffer[4096];
    // Reads until fread returns 0, at end of output or on a read error.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A command killed by a signal has no exit status and reports −1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened leaves the stream failed, so nothing is read and the result is
    // "".
    return contents(in);
}

std::string contents(std::istream& in) {
    // Read in blocks: a character at a time through the stream's iterator costs seconds over a test's folders
    // in the sanitizer build.
    std::string text;
    char block[1 << 16];
    // A short final block fails read() but still has gcount() > 0, so it is appended before the
    // loop ends.
    while (in.read(block, sizeof block) || in.gcount() > 0)
        text.append(block, static_cast<std::size_t>(in.gcount()));
    return text;
}

std::map<std::string, std::string> folderSnapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    // symlink_status examines root itself without following a link.
    if (!fs::exists(fs::symlink_status(root))) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).generic_string();
        // Links are recorded by their target text.
        if (entry.is_symlink()) entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else entries[name] = entry.is_directory() ? "/" : contents(entry.path());
    }
    return entries;
}

// Both maps are sorted by name, so the lines come out in name order: removals and changes first,
// then additions.
std::string snapshotDifferences(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
    std::string text;
    for (const auto& [name, content] : before) {
        const auto found = after.find(name);
        if (found == after.end()) text += "removed " + name + "\n";
        else if (found->second != content) text += "changed " + name + "\n";
    }
    for (const auto& [name, content] : after)
        if (!before.count(name)) text += "added " + name + "\n";
    return text;
}

} // namespace ondrel::test
