// Bounded queue of sample chunks between the capture thread (one producer) and the writer thread (one
// consumer). Overload drops the oldest whole chunks; the producer never waits for the consumer.
// Thread-safe: every member is guarded by one mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace ondrelaudio {

class AudioRing {
public:
    explicit AudioRing(std::int64_t maxSamples);

    // Queues `chunk` (moved in whole) and returns the number of samples this call discarded from the
    // front. An empty chunk, or any chunk after close(), is ignored and returns 0.
    std::int64_t push(std::vector<float> chunk);

    // The oldest chunk, waiting up to `timeout` seconds (monotonic clock) for one; nothing when the
    // time ran out, or at once when the ring is closed and empty.
    std::optional<std::vector<float>> pop(double timeout);

    // Samples discarded over the life of the ring.
    std::int64_t droppedSamples() const;

    // Closes the ring for good and wakes every waiting reader; queued chunks are still handed out.
    void close();

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::vector<float>> chunks_;
    std::int64_t totalSamples_ = 0;
    std::int64_t dropped_ = 0;
    bool closed_ = false;
    const std::int64_t maxSamples_;
};

} // namespace ondrelaudio
