// Test helpers of the capture helper: a virtual clock that drives dispatch queues, a pipe that collects
// and strictly parses the frame stream, and a capture of standard-error lines.
#pragma once

#include "OndrelAudio/DispatchQueue.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

namespace ondrelaudio::test {

class VirtualQueue;

// Time that moves only when a test advances it. Items of every queue on the clock run in order of due
// time, each at its own time, on the advancing thread.
class VirtualClock {
public:
    DispatchQueue::TimePoint now() const;
    double seconds() const;
    void advance(double seconds);
    void runUntilIdle() { advance(0); }
    std::size_t pendingCount() const;
    void clear(); // drops every pending item

private:
    friend class VirtualQueue;
    void enqueue(DispatchQueue::TimePoint due, std::shared_ptr<DispatchWorkItem> item);

    mutable std::mutex mutex_;
    DispatchQueue::TimePoint now_{};
    std::map<std::pair<DispatchQueue::TimePoint, std::uint64_t>, std::shared_ptr<DispatchWorkItem>> items_;
    std::uint64_t sequence_ = 0;
};

class VirtualQueue final : public DispatchQueue {
public:
    VirtualQueue(VirtualClock& clock, std::string label) : DispatchQueue(std::move(label)), clock_(clock) {}
    TimePoint now() const override { return clock_.now(); }
    void asyncAt(TimePoint deadline, std::shared_ptr<DispatchWorkItem> item) override;
    void sync(std::function<void()> work) override { work(); }

private:
    VirtualClock& clock_;
};

struct Frame {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
    nlohmann::json status() const; // the payload parsed as JSON
    std::vector<float> samples() const;
};

// Parses a byte stream strictly into frames: every byte must belong to a frame of a known type, and a
// status payload must be one compact JSON object with sorted keys. Throws std::runtime_error otherwise.
class FrameParser {
public:
    void feed(const std::uint8_t* data, std::size_t size);
    std::vector<Frame> take();
    std::size_t pendingBytes() const { return buffer_.size(); }

private:
    std::vector<std::uint8_t> buffer_;
    std::vector<Frame> frames_;
};

// A pipe whose write end a FrameSink writes to; read() drains what arrived without waiting.
class FramePipe {
public:
    FramePipe();
    ~FramePipe();
    int writeFd() const { return fds_[1]; }
    int readFd() const { return fds_[0]; }
    void closeWrite();
    // Every frame that arrived so far, in order (accumulated over calls).
    const std::vector<Frame>& frames();
    std::vector<nlohmann::json> statuses(const std::string& event = {});

private:
    int fds_[2] = {-1, -1};
    FrameParser parser_;
    std::vector<Frame> all_;
};

// Collects standard-error lines for its lifetime (a large pipe, drained on demand).
class StderrLines {
public:
    StderrLines();
    ~StderrLines();
    std::vector<std::string> lines(); // accumulated, without the trailing newline
    bool contains(const std::string& line);

private:
    int saved_ = -1;
    int readFd_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
};

} // namespace ondrelaudio::test

namespace ondrelaudio::test {

// The helper binary run as a child with pipes on its standard input, output and error.
class HelperProcess {
public:
    // `fakeScript` goes to OD_AUDIO_FAKE_HARDWARE; `extraEnv` entries are "NAME=value".
    explicit HelperProcess(const std::string& fakeScript, const std::vector<std::string>& extraEnv = {});
    ~HelperProcess(); // kills the child if it still runs

    void closeStdin();
    void closeStdout();
    void writeStdin(const std::string& text);
    // Reads standard output for up to `seconds`, feeding the strict parser; returns the frames so far.
    const std::vector<Frame>& readFor(double seconds);
    // Reads until a status frame with this event arrived (or the time ran out); returns it or null.
    nlohmann::json waitForEvent(const std::string& event, double seconds);
    // Waits up to `seconds` for the child to end; the raw wait status, or nothing if it still runs.
    std::optional<int> waitExit(double seconds);
    std::string stderrText(); // everything the child wrote to standard error so far
    // Waits up to `seconds` for `text` on standard error: a line written next to an event may reach its
    // pipe after the event has reached standard output.
    bool waitForStderr(const std::string& text, double seconds = 3.0);
    pid_t pid() const { return pid_; }
    std::chrono::steady_clock::time_point startTime() const { return start_; }
    // Arrival time of each frame, parallel to the frame list.
    const std::vector<std::chrono::steady_clock::time_point>& arrivals() const { return arrivals_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    FrameParser parser_;
    std::vector<Frame> frames_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::string stderr_;
    std::chrono::steady_clock::time_point start_;
    std::optional<int> status_;
};

} // namespace ondrelaudio::test
