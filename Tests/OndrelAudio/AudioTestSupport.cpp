/*
 * Test support for the OndrelAudio executable: a virtual clock that runs queued work items only
 * when a test advances it, a parser for length-prefixed frames, pipes that capture frames or
 * standard error, and a wrapper that spawns the executable with piped standard streams. A frame is
 * a type byte, a four-byte little-endian length and a payload; FrameParser keeps an unfinished
 * tail across feed calls. The readers drain non-blocking descriptors until empty and keep what
 * they read, so later calls see everything so far.
 */
#include "AudioTestSupport.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace ondrelaudio::test {

DispatchQueue::TimePoint VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

double VirtualClock::seconds() const { return std::chrono::duration<double>(now()).count(); }

std::size_t VirtualClock::pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, item] : items_) n += item->isCancelled() ? 0 : 1;
    return n;
}

void VirtualClock::clear() {
    decltype(items_) dropped;
    {
        std::lock_guard lock(mutex_);
        // The dropped items are destroyed after the lock is released, so a destructor that
        // re-enters the clock cannot deadlock on the mutex.
        dropped.swap(items_);
    }
}

void VirtualClock::enqueue(DispatchQueue::TimePoint due, std::shared_ptr<DispatchWorkItem> item) {
    std::lock_guard lock(mutex_);
    // A deadline in the past is clamped to now, and the sequence number keeps equal deadlines in
    // enqueue order.
    items_.emplace(std::make_pair(std::max(due, now_), sequence_++), std::move(item));
}

void VirtualClock::advance(double s) {
    DispatchQueue::TimePoint target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + ondrelaudio::seconds(s);
    }
    for (;;) {
        std::shared_ptr<DispatchWorkItem> item;
        {
            std::lock_guard lock(mutex_);
            // Stops at the target even when nothing is due, so advance(0.5) always moves the clock
            // by exactly 0.5 s.
            if (items_.empty() || items_.begin()->first.first > target) {
                now_ = target;
                return;
            }
            auto first = items_.begin();
            // The clock jumps to each item's deadline before it runs, so work it schedules is
            // measured from then: an item due at 1 s that queues another 2 s later has that one
            // run at 3 s within the same advance(5).
            now_ = std::max(now_, first->first.first);
            item = std::move(first->second);
            items_.erase(first);
        }
        item->perform();
    }
}

void VirtualQueue::asyncAt(TimePoint deadline, std::shared_ptr<DispatchWorkItem> item) {
    clock_.enqueue(deadline, std::move(item));
}

nlohmann::json Frame::status() const { return nlohmann::json::parse(payload.begin(), payload.end()); }

std::vector<float> Frame::samples() const {
    std::vector<float> out(payload.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), payload.data(), out.size() * 4);
    return out;
}

void FrameParser::feed(const std::uint8_t* data, std::size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
    std::size_t offset = 0;
    while (buffer_.size() - offset >= 5) {
        const std::uint8_t type = buffer_[offset];
        if (type != 0x41 && type != 0x53) throw std::runtime_error("unknown frame type " + std::to_string(type));
        std::uint32_t length = 0;
        // The length is little-endian: bytes 10 00 00 00 give 16.
        for (int i = 0; i < 4; ++i) length |= std::uint32_t(buffer_[offset + 1 + i]) << (8 * i);
        // An incomplete frame waits for more bytes; its header stays in buffer_, because only
        // consumed bytes are erased below.
        if (buffer_.size() - offset - 5 < length) break;
        Frame frame;
        frame.type = type;
        frame.payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(offset + 5),
                             buffer_.begin() + static_cast<std::ptrdiff_t>(offset + 5 + length));
        if (type == 0x41 && length % 4 != 0) throw std::runtime_error("audio payload not whole samples");
        if (type == 0x53) {
            const std::string text(frame.payload.begin(), frame.payload.end());
            const auto json = nlohmann::json::parse(text); // throws on a torn or interleaved payload
            // A status must be a JSON object already in nlohmann's compact dump form, so dumping
            // the parsed value must give back the same text byte for byte.
            if (!json.is_object() || json.dump() != text) throw std::runtime_error("status not compact/sorted: " + text);
        }
        frames_.push_back(std::move(frame));
        offset += 5 + length;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::vector<Frame> FrameParser::take() { return std::exchange(frames_, {}); }

FramePipe::FramePipe() {
    // The read end is non-blocking so frames() can drain without hanging; the write end gets a 1
    // MiB buffer, so writes up to that size do not block while nothing reads.
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
}

FramePipe::~FramePipe() {
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void FramePipe::closeWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
}

// Reads until the pipe is empty or closed, then appends the new frames to all_, so each call
// returns every frame seen so far.
const std::vector<Frame>& FramePipe::frames() {
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
        if (n <= 0) break;
        parser_.feed(buffer, static_cast<std::size_t>(n));
    }
    for (auto& f : parser_.take()) all_.push_back(std::move(f));
    return all_;
}

std::vector<nlohmann::json> FramePipe::statuses(const std::string& event) {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames()) {
        if (f.type != 0x53) continue;
        auto json = f.status();
        // An empty event selects every status; a status without an event field compares as empty
        // and matches only then.
        if (event.empty() || json.value("event", "") == event) out.push_back(std::move(json));
    }
    return out;
}

StderrLines::StderrLines() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Keeps the original standard error and points descriptor 2 at the pipe; the destructor puts
    // the saved descriptor back.
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    readFd_ = fds[0];
}

StderrLines::~StderrLines() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(readFd_);
}

std::vector<std::string> StderrLines::lines() {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t pos;
    // Only complete lines move to lines_; a trailing fragment waits in pending_ for its newline.
    while ((pos = pending_.find('\n')) != std::string::npos) {
        lines_.push_back(pending_.substr(0, pos));
        pending_.erase(0, pos + 1);
    }
    return lines_;
}

bool StderrLines::contains(const std::string& line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

} // namespace ondrelaudio::test

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace ondrelaudio::test {

HelperProcess::HelperProcess(const std::string& fakeScript, const std::vector<std::string>& extraEnv) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // Drops inherited OD_AUDIO_ variables, so the child sees only the fake-hardware script and
        // extraEnv given here.
        if (entry.rfind("OD_AUDIO_", 0) == 0) continue;
        env.push_back(entry);
    }
    if (!fakeScript.empty()) env.push_back("OD_AUDIO_FAKE_HARDWARE=" + fakeScript);
    for (const auto& e : extraEnv) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = std::string(ONDREL_BIN_DIR) + "/OndrelAudio";
    char* argv[] = {path.data(), nullptr};
    start_ = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    // The child's ends are closed in the parent whatever spawn returned, so closing in_ gives the
    // child end-of-file and out_ and err_ reach end-of-file once the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " + path);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
}

HelperProcess::~HelperProcess() {
    // A child not yet reaped by waitExit is killed and reaped, so no helper process outlives the
    // test.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) ::close(fd);
    }
}

void HelperProcess::closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void HelperProcess::closeStdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

void HelperProcess::writeStdin(const std::string& text) {
    [[maybe_unused]] auto n = ::write(in_, text.data(), text.size());
}

const std::vector<Frame>& HelperProcess::readFor(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + ondrelaudio::seconds(seconds);
    std::vector<std::uint8_t> buffer(1 << 16);
    while (out_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out_, POLLIN, 0};
        // A poll timeout or interrupt goes back to the deadline check rather than reading.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(out_, buffer.data(), buffer.size());
        if (n <= 0) {
            // End-of-file means the child closed its output; other read errors, such as EAGAIN,
            // retry until the deadline.
            if (n == 0) break;
            continue;
        }
        parser_.feed(buffer.data(), static_cast<std::size_t>(n));
        const auto now = std::chrono::steady_clock::now();
        for (auto& f : parser_.take()) {
            frames_.push_back(std::move(f));
            arrivals_.push_back(now);
        }
    }
    return frames_;
}

nlohmann::json HelperProcess::waitForEvent(const std::string& event, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + ondrelaudio::seconds(seconds);
    std::size_t seen = 0;
    for (;;) {
        // seen starts at 0 on each call, so frames read before the call can match too; it only
        // advances, so each frame is parsed once per call.
        for (; seen < frames_.size(); ++seen) {
            if (frames_[seen].type != 0x53) continue;
            auto json = frames_[seen].status();
            if (json.value("event", "") == event) return json;
        }
        // Returns null on timeout, or at once when closeStdout has closed the output.
        if (std::chrono::steady_clock::now() >= deadline || out_ < 0) return nullptr;
        readFor(0.05);
    }
}

std::optional<int> HelperProcess::waitExit(double seconds) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + ondrelaudio::seconds(seconds);
    for (;;) {
        int st = 0;
        // WNOHANG checks without blocking; status_ keeps the raw wait status, so a later call
        // returns it at once and the destructor skips the kill.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        stderrText(); // keep the child's standard error drained
        ::usleep(10000);
    }
}

std::string HelperProcess::stderrText() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(err_, buffer, sizeof buffer);
        if (n <= 0) break;
        stderr_.append(buffer, static_cast<std::size_t>(n));
    }
    return stderr_;
}

bool HelperProcess::waitForStderr(const std::string& text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Searches all standard error captured so far, so text printed before this call also counts.
    while (stderrText().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(10000);
    }
    return true;
}

} // namespace ondrelaudio::test
