// Turns audio arriving in pieces of any length and rate into LS-EEND model inputs, one chunk at a time:
// resamples to the model's rate, computes base-10 log-mel frames incrementally so that they equal one
// short-time transform over the whole stream (nFFT / 2 zeros in front), normalises them with the running
// mean of every frame so far, and cuts padded chunks (context, chunk, context) into its one model input with
// the validity mask and warm-up count of the stream's first frames. Also appends the trailing silence that
// ends a stream, takes and restores snapshots, and resets. Every operation holds the provider's lock.
#pragma once

#include "Solvane/Diarizer/LS-EEND/LSEENDInput.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Solvane/Diarizer/LS-EEND/LSEENDState.hpp"
#include "Solvane/Diarizer/LS-EEND/StreamingChunkQueue.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include <bit>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace solvane {

class LSEENDFeatureProvider {
  public:
    // The base-10 logarithm of e as the 32-bit float the features are scaled with.
    static constexpr float log10Scale = std::bit_cast<float>(0x3EDE5BD9u);

    // Everything a rollback restores. Move-only: it owns a deep copy of the model state.
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    // Refuses metadata it cannot stream (LSEENDError::initializationFailed) before allocating anything.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                   std::optional<Snapshot> restoringFrom = std::nullopt);
    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // Chunks that can be emitted without computing further features.
    std::int64_t readyChunks() const;

    // Samples at `sampleRate` (the model's rate when absent) are resampled when the rate differs; with
    // eager preprocessing their features are computed at once. A resampling error appends nothing.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // The whole file at the model's rate; returns the samples enqueued.
    std::int64_t enqueueAudioFile(const std::filesystem::path& url);
    // Appends the silence that lets the last real frames through the model's context and delay, rounded up
    // to whole chunks; with `flush` their features are computed at once.
    void drainRightContextWithSilence(bool flush);

    // The model input filled with the next chunk, or null when no chunk is complete. Always the same
    // object: run the prediction on it before asking for the next chunk.
    LSEENDInput* emitNextChunk();

    Snapshot takeSnapshot() const;
    // Restores the queues and the running mean, and the model state unless `keepingState`.
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();

    const AudioConverter& converter() const { return converter_; }
    std::int64_t flushSampleCount() const { return flushSampleCount_; }
    // Copies, for inspection.
    StreamingChunkQueue audioQueue() const;
    StreamingChunkQueue melQueue() const;
    const LSEENDState& state() const { return input_->state(); }

  private:
    void featureStepLocked();

    const LSEENDMetadata metadata_;
    const std::int64_t nMels_;
    const std::int64_t chunkFrames_;
    const std::int64_t flushSampleCount_;
    std::vector<float> decoderMask_; // convDelay zeros, then chunkSize ones
    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    std::unique_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    mutable std::mutex lock_;
};

} // namespace solvane
