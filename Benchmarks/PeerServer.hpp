#pragma once
// What the peer rows of make bench-peer share (bench_coreml_weights' PeerPair and PeerBusy, bench_nemotron_size's
// PeerEncoder): ONNX Runtime's side as a server process, and timed windows of our side.
#include "Platform/CoreML/MLMultiArray.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ondrel::bench {

// ONNX Runtime's side of the peer rows: the command in ONDREL_PEER_SERVER (Benchmarks/peer/run.js serve
// GRAPH_DIR, through sh) started once as a child, asked for one thing a line over a pipe, answering a line.
class Peer {
public:
    static Peer& instance() {
        static Peer peer(std::getenv("ONDREL_PEER_SERVER"));
        return peer;
    }
    ~Peer() {
        if (to_) std::fclose(to_); // the end of its input: it exits
        if (from_) std::fclose(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The reply to one request; throws when the child answers with an error or is gone.
    std::string ask(const std::string& request) {
        if (!to_ || std::fputs((request + "\n").c_str(), to_) < 0 || std::fflush(to_) != 0)
            throw std::runtime_error("the ONNX Runtime server is not running");
        std::string line;
        for (int c; (c = std::fgetc(from_)) != '\n';) {
            if (c == EOF) throw std::runtime_error("the ONNX Runtime server stopped");
            line.push_back(static_cast<char>(c));
        }
        if (line.rfind("error", 0) == 0) throw std::runtime_error("ONNX Runtime: " + line);
        return line;
    }

    // The run times in milliseconds that a "time" request is answered with; throws when there are none.
    std::vector<double> times(const std::string& request) {
        std::istringstream reply(ask(request));
        std::vector<double> t;
        for (double ms; reply >> ms;) t.push_back(ms);
        if (t.empty()) throw std::runtime_error("ONNX Runtime: no times");
        return t;
    }

private:
    explicit Peer(const char* command) {
        if (!command) return;
        std::signal(SIGPIPE, SIG_IGN); // a child that died shows as a failed write, not as our end
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]), ::close(toChild[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        char sh[] = "sh", dashC[] = "-c";
        std::string text = command;
        char* argv[] = {sh, dashC, text.data(), nullptr};
        const int failed = ::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        if (failed) {
            pid_ = -1;
            ::close(toChild[1]), ::close(fromChild[0]);
            return;
        }
        to_ = ::fdopen(toChild[1], "w");
        from_ = ::fdopen(fromChild[0], "r");
    }

    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

// Runs of `work` until at least `runs` runs and `seconds` have passed; their wall times in milliseconds.
inline std::vector<double> timeWindow(const std::function<void()>& work, double seconds, int runs) {
    std::vector<double> ms;
    const auto start = std::chrono::steady_clock::now();
    while (static_cast<int>(ms.size()) < runs || std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        const auto t0 = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return ms;
}

// The peer rows' input values, the same on both sides (run.js fills ONNX Runtime's inputs so): element i of a
// float input is sin(0.37 i) / 2 in storage order, every element of an integer input is 1.
inline float peerInputValue(std::size_t i) { return static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 0.5); }

// The relative RMS of ONNX Runtime's first output for `what` ("FORM THREADS T", the peer's dump request) against
// ours; throws when the peer cannot give it or the sizes differ.
inline double peerOutputDifference(const coreml::MLMultiArray& ours, const std::string& what) {
    char path[] = "/tmp/ondrel-peer-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot make a temporary file");
    ::close(fd);
    std::vector<float> theirs;
    try {
        Peer::instance().ask("dump " + what + " " + path);
        std::FILE* in = std::fopen(path, "rb");
        if (!in) throw std::runtime_error("ONNX Runtime wrote no output");
        for (float v; std::fread(&v, sizeof v, 1, in) == 1;) theirs.push_back(v);
        std::fclose(in);
    } catch (...) {
        ::unlink(path);
        throw;
    }
    ::unlink(path);
    const std::vector<float> values = coreml::readFloats(ours);
    if (values.size() != theirs.size())
        throw std::runtime_error("ONNX Runtime's output has " + std::to_string(theirs.size()) + " values, ours " +
                                 std::to_string(values.size()));
    double difference = 0, reference = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        difference += (static_cast<double>(theirs[i]) - values[i]) * (static_cast<double>(theirs[i]) - values[i]);
        reference += static_cast<double>(values[i]) * values[i];
    }
    return std::sqrt(difference / std::max(reference, 1e-30));
}

} // namespace ondrel::bench
