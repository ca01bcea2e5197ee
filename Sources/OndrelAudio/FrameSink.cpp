/*
 * Audio from the audio thread goes into ring_. The writer thread pops it, frames it and writes it
 * under writeLock_. Status events are framed and written directly under the same lock, so frames
 * from the two paths never interleave. The first failed write marks output as gone and exits the
 * process.
 */
#include "OndrelAudio/FrameSink.hpp"

#include "OndrelAudio/HelperLog.hpp"
#include "OndrelAudioCore/Framing.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <unistd.h>

namespace ondrelaudio {

// A ticket lock that lets waiters in strictly in arrival order. With tickets 0, 1 and 2 handed
// out, each unlock advances serving_ and wakes every waiter, but only the holder of the matching
// ticket proceeds.
void FrameSink::FairLock::lock() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
}

void FrameSink::FairLock::unlock() {
    {
        std::lock_guard lock(mutex_);
        ++serving_;
    }
    turn_.notify_all();
}

FrameSink::FrameSink() : FrameSink(Options{}) {}

FrameSink::FrameSink(Options options) : options_(std::move(options)) {
    // _exit ends the process without running destructors or atexit handlers.
    if (!options_.exitProcess) options_.exitProcess = [] { ::_exit(0); };
}

FrameSink::~FrameSink() {
    // The flag is set before the ring is closed, so the writer leaves its loop once its current
    // pop returns.
    stopping_.store(true);
    ring_.close();
    if (writer_.joinable()) writer_.join();
}

void FrameSink::startWriter() {
    writer_ = std::thread([this] { writerLoop(); });
}

void FrameSink::writerLoop() {
    pthread_setname_np(pthread_self(), "stdout-writer");
    while (!stopping_.load() && !outputGone_.load()) {
        // The pop timeout lets the loop recheck both flags even when no audio arrives.
        auto chunk = ring_.pop(1.0);
        if (!chunk) continue;
        const auto frame = Framing::encodeAudio(*chunk);
        std::lock_guard lock(writeLock_);
        // A failed write ends the writer thread; at that point outputGone_ is set and exitProcess
        // has run.
        if (!write(frame)) return;
    }
}

void FrameSink::pushAudio(std::vector<float> chunk) {
    const std::int64_t dropped = ring_.push(std::move(chunk));
    if (dropped <= 0) return;
    // Drops accumulate between log lines. The first one is logged at once, and later ones at most
    // once per stallLineInterval, with the total since the last line.
    unreportedDrops_ += dropped;
    // Rate-limited so that a stalled host cannot make the audio thread wait on standard error too.
    const auto now = std::chrono::steady_clock::now();
    if (stallLineWritten_ && now - lastStallLine_ < options_.stallLineInterval) return;
    logLine("stdout stalled; dropped " + std::to_string(unreportedDrops_) + " oldest samples");
    unreportedDrops_ = 0;
    lastStallLine_ = now;
    stallLineWritten_ = true;
}

void FrameSink::noteLostSamples(std::int64_t samples) {
    // Zero and negative counts are ignored.
    if (samples > 0) lost_.fetch_add(samples);
}

// The total combines ring overflow with slices the capture reported lost.
std::int64_t FrameSink::droppedSamples() const { return ring_.droppedSamples() + lost_.load(); }

void FrameSink::emitStatus(const nlohmann::json& event) {
    std::string text;
    try {
        // If dump throws, for example on invalid UTF-8, the event is dropped without a frame.
        text = event.dump();
    } catch (const nlohmann::json::exception&) {
        return;
    }
    const auto frame = Framing::encodeStatus(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::lock_guard lock(writeLock_);
    write(frame);
}

bool FrameSink::write(std::span<const std::uint8_t> bytes) {
    if (outputGone_.load()) return false;
    std::size_t offset = 0;
    // The loop resumes partial writes and retries on EINTR. A zero return or any other error
    // counts as the output being gone, and every later call returns false at once.
    while (offset < bytes.size()) {
        const ssize_t n = ::write(options_.outputFd, bytes.data() + offset, bytes.size() - offset);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        logLine("stdout write failed (backend gone); exiting");
        outputGone_.store(true);
        options_.exitProcess();
        return false;
    }
    return true;
}

} // namespace ondrelaudio
