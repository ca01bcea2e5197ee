// The one writer of the helper's standard output. Audio chunks go through the ring to the writer thread;
// status events are written by whichever thread produced them. One lock covers every write, so frames
// never interleave. A failed write ends the process (exit 0), since the host has gone.
#pragma once

#include "OndrelAudioCore/AudioRing.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <thread>
#include <vector>

namespace ondrelaudio {

class FrameSink {
public:
    static constexpr std::int64_t ringCapacity = 32000; // two seconds of 16 kHz audio

    struct Options {
        int outputFd = 1;
        // Called (holding the write lock) after the "stdout write failed" line; the default _exits with 0.
        // A replacement that returns makes the failing writer give up instead.
        std::function<void()> exitProcess;
        // At most one "stdout stalled" line per interval; each line counts the samples dropped since the
        // previous one.
        std::chrono::steady_clock::duration stallLineInterval = std::chrono::seconds(1);
    };

    FrameSink();
    explicit FrameSink(Options options);
    // Stops the writer thread (the process itself never destroys its sink).
    ~FrameSink();
    FrameSink(const FrameSink&) = delete;
    FrameSink& operator=(const FrameSink&) = delete;

    void startWriter();

    // Audio thread: queues a converted chunk; never waits for standard output.
    void pushAudio(std::vector<float> chunk);
    // Audio thread: counts output samples lost before they reached the ring.
    void noteLostSamples(std::int64_t samples);
    // Samples dropped since start: by the ring and lost before it.
    std::int64_t droppedSamples() const;

    // Serialises `event` (compact, keys sorted) and writes it as one status frame. An event that cannot
    // be serialised is not written.
    void emitStatus(const nlohmann::json& event);

    AudioRing& ring() { return ring_; }

private:
    // Writes all of `bytes` to the output; the caller holds writeLock_. False when the output is gone.
    bool write(std::span<const std::uint8_t> bytes);
    void writerLoop();

    // Taken in arrival order, so that a writer streaming audio into a slow pipe cannot starve the status
    // emitters waiting behind it.
    class FairLock {
    public:
        void lock();
        void unlock();

    private:
        std::mutex mutex_;
        std::condition_variable turn_;
        std::uint64_t next_ = 0;
        std::uint64_t serving_ = 0;
    };

    AudioRing ring_{ringCapacity};
    FairLock writeLock_;
    Options options_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> outputGone_{false};
    std::atomic<std::int64_t> lost_{0};
    std::thread writer_;
    // Producer-only state of the stall line.
    std::int64_t unreportedDrops_ = 0;
    std::chrono::steady_clock::time_point lastStallLine_{};
    bool stallLineWritten_ = false;
};

} // namespace ondrelaudio
