/*
 * Implements the streaming front end of LS-EEND. Samples collect in an audio queue; each whole
 * audio chunk, with half a window of context, becomes log-mel frames that are scaled,
 * mean-normalised and appended to a mel queue; each whole mel chunk is loaded into the one reused
 * model input with its slice of the decoder mask. featureStepLocked is the only path from audio to
 * features and expects the lock held, which the public calls take. Snapshots copy both queues, the
 * running mean, the mask position and the model state.
 */
#include "Solvane/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"

#include "Solvane/Diarizer/LS-EEND/LSEENDError.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace solvane {
namespace {

// metadata_ is the first member declared, so this check runs before any other member is built.
const LSEENDMetadata& streamable(const LSEENDMetadata& metadata) {
    metadata.validateForStreaming();
    return metadata;
}

AudioConverter makeConverter(std::int64_t sampleRate) {
    try {
        return AudioConverter(static_cast<double>(sampleRate), false);
    } catch (const std::invalid_argument&) {
        throw LSEENDError::initializationFailed("No audio format for the sample rate " + std::to_string(sampleRate));
    }
}

StreamingChunkQueue melQueueFor(const LSEENDMetadata& m) {
    // One mel chunk is chunkSize × subsampling frames of nMels values, the frames that give
    // chunkSize model frames, with contextSize frames of context.
    return StreamingChunkQueue(m.chunkSize * m.subsampling, m.contextSize, m.contextSize + 1 - m.subsampling, m.nMels);
}

StreamingChunkQueue audioQueueFor(const LSEENDMetadata& m) {
    const std::int64_t half = m.nFFT() / 2;
    // One audio chunk holds the samples of one mel chunk (chunkSize × subsampling × hopLength,
    // 16,000 with 10, 10 and 160), with nFFT / 2 samples, half a window, of context.
    return StreamingChunkQueue(m.chunkSize * m.subsampling * m.hopLength, half, half - m.hopLength, 1);
}

} // namespace

// flushSampleCount_ is the right mel context plus convDelay model frames, in samples, plus half a
// window: hopLength 160, contextSize 7, convDelay 2, subsampling 10 and nFFT 512 give 160 × 27 +
// 256 = 4,576.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom)
    : metadata_(streamable(metadata)), nMels_(metadata.nMels), chunkFrames_(metadata.chunkSize),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2),
      melSpectrogram_(static_cast<int>(metadata.sampleRate), static_cast<int>(metadata.nMels),
                      static_cast<int>(metadata.nFFT()), static_cast<int>(metadata.hopLength),
                      static_cast<int>(metadata.winLength), 0.0f, 1, 1e-10f,
                      AudioMelSpectrogram::LogFloorMode::clamped, true),
      converter_(makeConverter(metadata.sampleRate)),
      melQueue_(restoringFrom ? restoringFrom->melQueue : melQueueFor(metadata)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : audioQueueFor(metadata)),
      cmnMean_(restoringFrom ? restoringFrom->cmnMean : std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0) {
    // The mask window slides over these zeros and ones, so only the stream's first convDelay
    // frames are masked out.
    decoderMask_.assign(static_cast<std::size_t>(metadata.convDelay), 0.0f);
    decoderMask_.insert(decoderMask_.end(), static_cast<std::size_t>(metadata.chunkSize), 1.0f);
    if (restoringFrom)
        input_ = std::make_unique<LSEENDInput>(metadata, std::move(restoringFrom->state));
    else
        input_ = std::make_unique<LSEENDInput>(metadata);
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard lock(lock_);
    return melQueue_.readyChunks();
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::lock_guard lock(lock_);
    // Resampled only when a rate is given and differs from the model's; an absent rate means the
    // samples are already at it.
    if (sampleRate && !samples.empty() && *sampleRate != converter_.targetFormat().sampleRate()) {
        const std::vector<float> resampled = converter_.resample(samples, *sampleRate);
        audioQueue_.append(resampled);
    } else {
        audioQueue_.append(samples);
    }
    if (eagerPreprocessing) featureStepLocked();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& url) {
    // The file is read and resampled before the lock is taken, so other calls are not held up
    // while it loads.
    const std::vector<float> samples = converter_.resampleAudioFile(url);
    std::lock_guard lock(lock_);
    audioQueue_.append(samples);
    featureStepLocked();
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard lock(lock_);
    // Silence first, then enough zeros for the unread samples past the context to fill whole
    // chunks: with 16,000-sample chunks, 256 of context and 20,000 unread, r is 3,744 and 12,256
    // zeros are added; when r is 0 nothing is.
    audioQueue_.append(static_cast<std::size_t>(flushSampleCount_), 0.0f);
    const std::int64_t chunk = audioQueue_.chunkFloats();
    const std::int64_t r = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
    audioQueue_.append(static_cast<std::size_t>((chunk - r) % chunk), 0.0f);
    if (flush) featureStepLocked();
}

void LSEENDFeatureProvider::featureStepLocked() {
    // Only whole chunks are taken, each with its context, so the transform runs prePadded and
    // frames join without seams across calls.
    const auto slice = audioQueue_.popAllChunks();
    if (!slice) return;
    AudioMelSpectrogram::FlatResult mel =
        melSpectrogram_.computeFlatTransposed(*slice, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
    float* x = mel.mel.data();
    const std::size_t bins = static_cast<std::size_t>(nMels_);
    for (int f = 0; f < mel.numFrames; ++f, x += bins) {
        // Running mean over every frame so far, the current one included: a first frame v gives
        // mean v and output 0, a second w gives mean (v + w) / 2 and output (w − v) / 2.
        ++cmnCount_;
        const float weight = 1.0f / static_cast<float>(cmnCount_);
        for (std::size_t b = 0; b < bins; ++b) {
            const float value = x[b] * log10Scale;
            cmnMean_[b] += weight * (value - cmnMean_[b]);
            x[b] = value - cmnMean_[b];
        }
    }
    melQueue_.append(std::span<const float>(mel.mel.data(), static_cast<std::size_t>(mel.numFrames) * bins));
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard lock(lock_);
    // Pending audio becomes features first, so a chunk completed by the last enqueue is not
    // missed.
    featureStepLocked();
    const auto chunk = melQueue_.popNextChunk();
    if (!chunk) return nullptr;
    const std::int64_t maskCount = static_cast<std::int64_t>(decoderMask_.size());
    // The window's end moves chunkFrames further each call until it reaches the mask's end, then
    // stays: with convDelay 15 and chunkSize 10 the windows are 0–10, 10–20, 15–25, giving 10, 5
    // and then 0 warm-up frames.
    const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
    decoderMaskEnd_ = end;
    const std::int64_t start = end - chunkFrames_;
    loadDense(*input_->decoderMask(), std::span<const float>(decoderMask_).subspan(
                                          static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    loadDense(*input_->melFeatures(), *chunk);
    input_->setWarmupFrames(std::min(chunkFrames_, maskCount - end));
    return input_.get();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard lock(lock_);
    return Snapshot{input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard lock(lock_);
    // With keepingState the model keeps the state reached since the snapshot while the queues go
    // back.
    if (!keepingState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard lock(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    audioQueue_.reset();
    melQueue_.reset();
    input_->resetState();
}

StreamingChunkQueue LSEENDFeatureProvider::audioQueue() const {
    std::lock_guard lock(lock_);
    return audioQueue_;
}

StreamingChunkQueue LSEENDFeatureProvider::melQueue() const {
    std::lock_guard lock(lock_);
    return melQueue_;
}

} // namespace solvane
