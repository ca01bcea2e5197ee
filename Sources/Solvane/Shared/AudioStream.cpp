/*
 * Implements AudioStream's chunking over one linear buffer. Samples are appended at writeIndex_;
 * once writeIndex_ reaches temporaryChunkSize_, a chunk can be taken, after which the oldest
 * samples are shifted out and bufferStartTime_ advances by their duration. A write stamped with a
 * time first pads with zeros, or backs writeIndex_ up, so that the block ends at that time. Every
 * write ends by delivering ready chunks to the bound callback outside the lock. bindAsync routes
 * that callback through OrderedWorker, a single thread draining a FIFO queue.
 */
#include "Solvane/Shared/AudioStream.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/AVFAudio/CMSampleBuffer.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace solvane {

namespace {
// This name becomes the error's message; the fallback covers values outside the enum.
const char* describe(AudioStreamError::Kind kind) {
    switch (kind) {
    case AudioStreamError::Kind::bufferTooSmall: return "bufferTooSmall";
    case AudioStreamError::Kind::invalidChunkSkip: return "invalidChunkSkip";
    case AudioStreamError::Kind::invalidChunkDuration: return "invalidChunkDuration";
    }
    return "AudioStreamError";
}

// Rounds to the nearest integer, halves away from zero.
std::int64_t roundToSamples(double value) { return static_cast<std::int64_t>(std::round(value)); }
} // namespace

AudioStreamError::AudioStreamError(Kind kind) : SolvaneError(describe(kind)), kind_(kind) {}

// Runs the asynchronous callback's deliveries one after another, in the order they were queued.
class AudioStream::OrderedWorker {
public:
    // thread_ is declared after the mutex, condition and queue, so they are built before run()
    // uses them.
    OrderedWorker() : thread_([this] { run(); }) {}
    // Setting stopping_ wakes run(), which still drains the queue before returning; join then
    // waits until every queued delivery has run.
    ~OrderedWorker() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void enqueue(std::function<void()> job) {
        {
            std::lock_guard guard(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock guard(mutex_);
        for (;;) {
            wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return; // stopping, and everything handed over is delivered
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // Unlocked while the job runs, so that writers enqueuing are not held up by a slow
            // callback.
            guard.unlock();
            // Exceptions are logged and dropped, so one failing callback does not end the worker
            // thread.
            try {
                job();
            } catch (const std::exception& e) {
                AppLogger("AudioStream").warning(std::string("Chunk callback failed: ") + e.what());
            } catch (...) {
                AppLogger("AudioStream").warning("Chunk callback failed");
            }
            guard.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate), chunkDuration_(chunkDuration), chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy), converter_(sampleRate, false) {
    // For example, chunkDuration 1.5 s and chunkSkip 0.5 s at 16000 Hz give chunkSize_ 24000,
    // skipSize_ 8000 and a default capacity of 32000.
    chunkSize_ = roundToSamples(chunkDuration_ * sampleRate_);
    skipSize_ = roundToSamples(chunkSkip_ * sampleRate_);
    if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    // The skip must be at least one sample and at most one chunk, so consecutive chunks overlap or
    // abut but never leave samples out.
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
    const std::int64_t capacity = roundToSamples(sampleRate_ * bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_));
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);

    // startSilent treats the overlap as already holding silence: writeIndex_ starts at 16000 in
    // the example, so the first chunk is ready after skipSize_ samples and starts one overlap
    // before streamStartTime. rampUpChunkSize first delivers skipSize_ samples, then grows each
    // chunk by skipSize_. waitForFullChunk waits for a whole chunk.
    switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
        writeIndex_ = chunkSize_ - skipSize_;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
        break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
        writeIndex_ = 0;
        temporaryChunkSize_ = skipSize_;
        bufferStartTime_ = streamStartTime;
        break;
    case AudioStreamStartupStrategy::waitForFullChunk:
        writeIndex_ = 0;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime;
        break;
    }
}

AudioStream::~AudioStream() { worker_.reset(); }

bool AudioStream::hasNewChunk() const {
    std::shared_lock guard(lock_);
    return writeIndex_ >= temporaryChunkSize_;
}

// This is how many samples remain once an overflowing write lands. Fixed skip keeps a full buffer;
// most-recent keeps only the newest chunk's worth.
std::int64_t AudioStream::keepSize() const {
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? bufferCapacity() : temporaryChunkSize_;
}

// count may exceed writeIndex_ when a block is larger than the buffer. In that case nothing moves
// and writeIndex_ goes negative, and prepareToAppend then drops that many leading samples of the
// new block.
void AudioStream::forgetOldest(std::int64_t count) {
    if (count < writeIndex_)
        std::memmove(buffer_.data(), buffer_.data() + count, static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
    writeIndex_ -= count;
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

// Returns how many of the newest `count` samples to copy, making room first. Example: capacity
// 32000, writeIndex_ 30000, count 40000, keep 32000 gives end 70000; dropping 38000 makes
// writeIndex_ -8000, so the last 32000 samples are copied at 0.
std::int64_t AudioStream::prepareToAppend(std::int64_t count, std::int64_t capacity, std::int64_t keep) {
    std::int64_t end = writeIndex_ + count;
    if (end > capacity) {
        forgetOldest(end - keep);
        end = keep;
    }
    // A non-positive end, possible for appendZeros whose keep excludes the block that follows,
    // means none of this block survives. writeIndex_ may stay negative, so the next append drops
    // that many of its leading samples.
    if (end <= 0) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    const std::int64_t kept = count + writeIndex_;
    writeIndex_ = 0;
    return kept;
}

void AudioStream::append(const float* samples, std::int64_t count) {
    const std::int64_t kept = prepareToAppend(count, bufferCapacity(), keepSize());
    if (kept > 0)
        std::memcpy(buffer_.data() + writeIndex_, samples + (count - kept), static_cast<std::size_t>(kept) * sizeof(float));
    writeIndex_ += kept;
}

// beforeAdding reserves room for the real samples appended right after, so overflow is judged as
// if they were already there; zeros pushed out entirely are never written.
void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
    const std::int64_t kept = prepareToAppend(count, bufferCapacity() - beforeAdding, keepSize() - beforeAdding);
    if (kept > 0) std::fill_n(buffer_.data() + writeIndex_, kept, 0.0f);
    writeIndex_ += kept;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    if (samples.empty()) return;
    const auto n = static_cast<std::int64_t>(samples.size());
    {
        std::unique_lock guard(lock_);
        if (atTime) {
            // Both values are sample positions since time 0. Example: bufferStartTime_ 2.0 s at
            // 16000 Hz gives start 32000; with writeIndex_ 1000, n 160 and atTime 2.08, end is
            // 33280, so a gap of 120 zeros precedes the block.
            const std::int64_t start = roundToSamples(bufferStartTime_ * sampleRate_);
            const std::int64_t end = roundToSamples(*atTime * sampleRate_);
            const std::int64_t gap = end - (start + writeIndex_ + n);
            if (gap > 0) {
                appendZeros(gap, n);
            } else if (gap < 0) {
                // A negative gap means the block overlaps what is buffered, so the block
                // overwrites the newest samples. Stepping back past the buffer start moves
                // bufferStartTime_ earlier instead.
                writeIndex_ += gap;
                if (writeIndex_ < 0) {
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        append(samples.data(), n);
    }
    // Delivery runs after the lock is released, so a synchronous callback can call back into the
    // stream without deadlocking on the non-recursive lock.
    deliverReadyChunks();
}

void AudioStream::write(const avf::AVAudioPCMBuffer& buffer, std::optional<double> atTime) {
    const std::vector<float> samples = converter_.resampleBuffer(buffer);
    write(std::span<const float>(samples), atTime);
}

void AudioStream::write(const avf::CMSampleBuffer& sampleBuffer, std::optional<double> atTime) {
    const std::vector<float> samples = converter_.resampleSampleBuffer(sampleBuffer);
    write(std::span<const float>(samples), atTime);
}

// Repeats because one write may complete several chunks. The callback is copied under the lock, so
// a concurrent bind cannot change it mid-call; readChunkIfAvailable repeats the readiness test.
void AudioStream::deliverReadyChunks() {
    for (;;) {
        Callback callback;
        {
            std::shared_lock guard(lock_);
            if (!callback_ || writeIndex_ < temporaryChunkSize_) return;
            callback = callback_;
        }
        auto chunk = readChunkIfAvailable();
        if (!chunk) return;
        // A synchronous callback's exception leaves write here; any chunks still ready wait for
        // the next write or read.
        callback(std::move(chunk->chunk), chunk->chunkStartTime);
    }
}

void AudioStream::bind(Callback callback) {
    std::unique_lock guard(lock_);
    callback_ = std::move(callback);
    priority_.reset();
}

// The worker is created once and reused by later binds. callback_ only enqueues the chunk, so the
// writer is not held up by the async callback, and the priority is merely stored.
void AudioStream::bindAsync(AsyncCallback callback, std::optional<TaskPriority> priority) {
    std::unique_lock guard(lock_);
    if (!worker_) worker_ = std::make_unique<OrderedWorker>();
    OrderedWorker* worker = worker_.get();
    auto shared = std::make_shared<AsyncCallback>(std::move(callback));
    // The raw pointer stays valid because worker_ is created only here and released only in the
    // destructor.
    callback_ = [worker, shared](std::vector<float> chunk, double time) {
        worker->enqueue([shared, chunk = std::move(chunk), time]() mutable { (*shared)(std::move(chunk), time); });
    };
    priority_ = priority;
}

void AudioStream::unbind() {
    std::unique_lock guard(lock_);
    callback_ = nullptr;
    priority_.reset();
}

std::optional<AudioStream::TaskPriority> AudioStream::boundPriority() const {
    std::shared_lock guard(lock_);
    return priority_;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    std::unique_lock guard(lock_);
    // Tested again under the exclusive lock: a second consumer may have taken the chunk meanwhile.
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    Chunk result;
    // Fixed skip takes the buffer's first temporaryChunkSize_ samples and, after a full chunk,
    // drops the oldest skipSize_. While ramping up, nothing is dropped and the size grows 8000,
    // 16000, 24000 in the example.
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        result.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
        result.chunkStartTime = bufferStartTime_;
        if (temporaryChunkSize_ == chunkSize_) forgetOldest(skipSize_);
        else temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    } else {
        // Most recent takes the newest temporaryChunkSize_ samples, skipping any older backlog.
        // After a full chunk, only the last overlapSize() samples stay, so the next chunk is ready
        // after skipSize_ more.
        const std::int64_t first = writeIndex_ - temporaryChunkSize_;
        result.chunk.assign(buffer_.begin() + first, buffer_.begin() + writeIndex_);
        result.chunkStartTime = bufferStartTime_ + static_cast<double>(first) / sampleRate_;
        if (temporaryChunkSize_ == chunkSize_) forgetOldest(writeIndex_ - (chunkSize_ - skipSize_));
        else temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return result;
}

} // namespace solvane
