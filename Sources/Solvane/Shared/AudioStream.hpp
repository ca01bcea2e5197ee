// A thread-safe buffer that turns audio arriving in blocks of any size into fixed-length, possibly
// overlapping chunks with their start times. Writers push samples, PCM buffers or sample buffers
// (converted to mono float at the stream's rate), optionally stamped with a time; a consumer binds a
// callback that the writer calls with every completed chunk, or pulls chunks itself.
//
// Any number of threads may write, read and bind; writes and chunk takes are serialised by one lock.
// A synchronous callback runs on the writing thread outside the lock; an asynchronous one runs on the
// stream's single worker thread, chunk after chunk in the order they were taken. The worker finishes
// the chunks already handed to it before the stream is destroyed. Built for one consumer at a time.
#pragma once

#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/SolvaneError.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

namespace avf {
class AVAudioPCMBuffer;
class CMSampleBuffer;
} // namespace avf

namespace solvane {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public SolvaneError {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    explicit AudioStreamError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class AudioStream {
public:
    using Callback = std::function<void(std::vector<float> chunk, double chunkStartTime)>; // may throw
    using AsyncCallback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;
    // Accepted and kept for callers; the worker runs at the process's own scheduling priority.
    enum class TaskPriority { background, utility, low, medium, high, userInitiated };

    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime;
    };

    // Throws AudioStreamError. chunkSkip absent: equal to chunkDuration; bufferCapacitySeconds absent:
    // chunkDuration + chunkSkip.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                double sampleRate = 16000.0, std::optional<double> bufferCapacitySeconds = std::nullopt);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    std::int64_t bufferCapacity() const { return static_cast<std::int64_t>(buffer_.size()); }
    bool hasNewChunk() const;

    // Conversion errors (AudioConverterError) and errors of the bound callback come out of write.
    // An empty block changes nothing.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    template <std::ranges::input_range R>
        requires(!std::convertible_to<const R&, std::span<const float>>)
    void write(const R& samples, std::optional<double> atTime = std::nullopt) {
        std::vector<float> copy(std::ranges::begin(samples), std::ranges::end(samples));
        write(std::span<const float>(copy), atTime);
    }
    void write(const avf::AVAudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const avf::CMSampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

    // Each bind replaces any earlier callback.
    void bind(Callback callback);
    template <typename Collection>
    void bind(std::function<void(Collection, double)> callback) {
        bind(Callback([cb = std::move(callback)](std::vector<float> chunk, double time) {
            cb(Collection(chunk.begin(), chunk.end()), time);
        }));
    }
    void bindAsync(AsyncCallback callback, std::optional<TaskPriority> priority = std::nullopt);
    template <typename Collection>
    void bindAsync(std::function<void(Collection, double)> callback, std::optional<TaskPriority> priority = std::nullopt) {
        bindAsync(AsyncCallback([cb = std::move(callback)](std::vector<float> chunk, double time) {
                      cb(Collection(chunk.begin(), chunk.end()), time);
                  }),
                  priority);
    }
    void unbind();
    std::optional<TaskPriority> boundPriority() const;

    std::optional<Chunk> readChunkIfAvailable();
    // Calls the body with the chunk converted into Collection, or returns absent when none is ready.
    template <typename Collection, typename Body>
    auto withChunkIfAvailable(Body body) -> std::optional<decltype(body(std::declval<Collection>(), 0.0))> {
        auto taken = readChunkIfAvailable();
        if (!taken) return std::nullopt;
        return body(Collection(taken->chunk.begin(), taken->chunk.end()), taken->chunkStartTime);
    }

private:
    class OrderedWorker;

    std::int64_t prepareToAppend(std::int64_t count, std::int64_t capacity, std::int64_t keep);
    void forgetOldest(std::int64_t count);
    void append(const float* samples, std::int64_t count);
    void appendZeros(std::int64_t count, std::int64_t beforeAdding);
    std::int64_t keepSize() const;
    void deliverReadyChunks();

    const double sampleRate_;
    const double chunkDuration_;
    double chunkSkip_;
    std::int64_t chunkSize_;
    std::int64_t skipSize_;
    const AudioStreamChunkingStrategy chunkingStrategy_;

    mutable std::shared_mutex lock_;
    std::int64_t writeIndex_ = 0;
    Callback callback_;
    std::optional<TaskPriority> priority_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    AudioConverter converter_;
    std::unique_ptr<OrderedWorker> worker_; // last: joined before anything else ends
};

} // namespace solvane
