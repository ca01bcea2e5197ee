/*
 * Starts a program with pipes on its three standard streams and feeds it the given input from a
 * second thread. Meanwhile the calling thread polls standard output and standard error until both
 * reach end of file, then reaps the child and records how it ended. SIGPIPE is ignored for the run
 * and its previous handling is put back before a normal return. ProgramResult::events later splits
 * the collected output at line feeds and parses each line as JSON.
 */
#include "OndrelNemotron/Support/ProgramRun.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace ondrel_nemotron::test {

// Each stretch between line feeds is parsed as one JSON value. A trailing piece with no feed means
// the output was cut, so it throws rather than dropping it. Example: "{}\n{}\n" gives two values
// and leaves start at 6, equal to the size.
std::vector<foundation::Json> ProgramResult::events() const {
    std::vector<foundation::Json> out;
    std::size_t start = 0;
    for (std::size_t feed; (feed = this->out.find('\n', start)) != std::string::npos; start = feed + 1)
        out.push_back(foundation::Json::parse(this->out.substr(start, feed - start)));
    if (start != this->out.size()) throw std::runtime_error("output ends without a line feed");
    return out;
}

std::string binaryPath(const std::string& name) { return std::string(ONDREL_BIN_DIR) + "/" + name; }

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments, const std::string& input,
                         const ProgramOptions& options) {
    // Writing to a child that has ended must not kill the test.
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);

    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions below give the
    // child its own copies as descriptors 0, 1 and 2.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    // After spawning, the parent drops its copies of the child's ends. If it kept them, out and
    // err would never reach end of file and the poll loop below would never end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + path);

    ProgramResult result;
    // The child's writes to standard output then find no reader, and nothing of it is collected.
    if (options.closeStdoutAtOnce) ::close(out[0]);
    // Input goes from its own thread so a child that fills its output pipe before reading all its
    // input cannot deadlock against a parent blocked on write. Closing in[1] gives the child end
    // of file.
    std::thread writer([&] {
        for (std::size_t at = 0; at < input.size();) {
            const ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(in[1]);
    });
    std::vector<pollfd> fds;
    if (!options.closeStdoutAtOnce) fds.push_back({out[0], POLLIN, 0});
    fds.push_back({err[0], POLLIN, 0});
    char buffer[65536];
    while (!fds.empty()) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // i advances only when the entry is kept, because erase shifts the next entry into slot i.
        for (std::size_t i = 0; i < fds.size();) {
            if (fds[i].revents == 0) {
                ++i;
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (fds[i].fd == err[0] ? result.err : result.out).append(buffer, static_cast<std::size_t>(n));
                ++i;
            } else {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // Joined before returning because the thread holds references to input and to the pipe.
    writer.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // When the child neither exited nor was signalled, exitStatus stays -1 and signal stays 0.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    ::sigaction(SIGPIPE, &previous, nullptr);
    return result;
}

} // namespace ondrel_nemotron::test
