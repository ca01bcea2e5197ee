// The recognition thread of SlidingWindowAsrManager: buffers into 16 kHz samples, the window loop, the flush
// at the end of the input, one window's pass and the transcript state.
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace solvane {
namespace {

constexpr std::int64_t kFrameSamples = 1280;
constexpr double kSampleRate = 16000.0;
constexpr int kMaxOverlapTokens = 12;

std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

void SlidingWindowAsrManager::runRecognitionLoop(std::stop_token stop) {
    try {
        logger_.info("Recognition task started, waiting for audio...");
        bool ended = true;
        while (true) {
            if (stop.stop_requested()) {
                ended = false;
                break;
            }
            std::optional<avf::AVAudioPCMBuffer> buffer = input_.receive(stop);
            if (!buffer) {
                ended = !stop.stop_requested();
                break;
            }
            std::optional<std::vector<float>> samples;
            try {
                samples = samplesOf(*buffer);
            } catch (const CancellationError&) {
                ended = false;
                break;
            } catch (const std::exception& e) {
                if (stop.stop_requested()) {
                    ended = false;
                    break;
                }
                const auto error = SlidingWindowAsrError::audioBufferProcessingFailed(e.what());
                logger_.error(std::string("Audio buffer processing error: ") + error.what());
                const std::lock_guard lock(mutex_);
                attemptErrorRecovery(error);
                continue;
            }
            const std::lock_guard lock(mutex_);
            appendSamplesAndProcess(samples.value_or(std::vector<float>{}), stop);
        }
        // A cancelled loop ends at once: no flush, no completion message.
        if (ended) {
            {
                const std::lock_guard lock(mutex_);
                flushRemaining(stop);
            }
            logger_.info("Recognition task completed");
        }
    } catch (...) {
        const std::lock_guard lock(taskMutex_);
        taskError_ = std::current_exception();
    }
    {
        const std::lock_guard lock(taskMutex_);
        taskRunning_ = false;
    }
    taskEnded_.notify_all();
}

std::optional<std::vector<float>>
SlidingWindowAsrManager::samplesOf(const avf::AVAudioPCMBuffer& buffer) const {
    const avf::AVAudioFormat& format = buffer.format();
    const avf::AVAudioFormat& target = audioConverter_.targetFormat();
    if (format.sampleRate() == target.sampleRate() && format.channelCount() == target.channelCount() &&
        format.commonFormat() == target.commonFormat() && format.isInterleaved() == target.isInterleaved()) {
        const float* const* channels = buffer.floatChannelData();
        if (!channels || buffer.frameLength() == 0) return std::nullopt;
        return std::vector<float>(channels[0], channels[0] + buffer.frameLength());
    }
    return audioConverter_.convertBuffer(buffer, target);
}

std::optional<std::vector<float>> SlidingWindowAsrManager::bufferedRange(std::int64_t start,
                                                                         std::int64_t end) const {
    const std::int64_t from = std::max<std::int64_t>(0, start - bufferStartIndex_);
    const std::int64_t to = end - bufferStartIndex_;
    if (to <= from || to > static_cast<std::int64_t>(sampleBuffer_.size())) return std::nullopt;
    return std::vector<float>(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
}

void SlidingWindowAsrManager::dropBefore(std::int64_t streamSample) {
    const std::int64_t drop = streamSample - bufferStartIndex_;
    if (drop <= 0 || drop > static_cast<std::int64_t>(sampleBuffer_.size())) return;
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    bufferStartIndex_ += drop;
}

void SlidingWindowAsrManager::appendSamplesAndProcess(const std::vector<float>& samples,
                                                      std::stop_token stop) {
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    const std::int64_t chunk = SlidingWindowAsrConfig::samples(config_.chunkSeconds);
    const std::int64_t left = SlidingWindowAsrConfig::samples(config_.leftContextSeconds);
    const std::int64_t right = SlidingWindowAsrConfig::samples(config_.rightContextSeconds);
    // A window's audio is final only once its right context has arrived.
    while (true) {
        const std::int64_t end = nextWindowCenterStart_ + chunk + right;
        if (bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size()) < end) return;
        const std::int64_t start = std::max<std::int64_t>(0, nextWindowCenterStart_ - left);
        const auto window = bufferedRange(start, end);
        if (!window) return;
        processWindow(*window, start, false, stop);
        nextWindowCenterStart_ += chunk;
        dropBefore(std::max<std::int64_t>(0, nextWindowCenterStart_ - left));
    }
}

void SlidingWindowAsrManager::flushRemaining(std::stop_token stop) {
    const std::int64_t chunk = SlidingWindowAsrConfig::samples(config_.chunkSeconds);
    const std::int64_t left = SlidingWindowAsrConfig::samples(config_.leftContextSeconds);
    // Without right context: what is left goes in chunks, the last one marked as the stream's end.
    while (true) {
        const std::int64_t total = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
        if (nextWindowCenterStart_ >= total) return;
        const std::int64_t count = std::min(total - nextWindowCenterStart_, chunk);
        const std::int64_t start = std::max<std::int64_t>(0, nextWindowCenterStart_ - left);
        const std::int64_t end = nextWindowCenterStart_ + count;
        const auto window = bufferedRange(start, end);
        if (!window) return;
        processWindow(*window, start, end >= total, stop);
        nextWindowCenterStart_ += count;
        dropBefore(std::max<std::int64_t>(0, nextWindowCenterStart_ - left));
    }
}

std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> frames,
                                                                 std::int64_t windowStartSample) {
    const auto offset = static_cast<int>(windowStartSample / kFrameSamples);
    if (offset == 0) return frames;
    for (int& frame : frames)
        frame += offset;
    return frames;
}

double SlidingWindowAsrManager::receivedSeconds() const {
    return static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) /
           kSampleRate;
}

void SlidingWindowAsrManager::processWindow(const std::vector<float>& window, std::int64_t windowStartSample,
                                            bool isLastChunk, std::stop_token stop) {
    const auto startedAt = std::chrono::steady_clock::now();
    if (!decoderState_) {
        logger_.error("Decoder state not initialized");
        return;
    }
    if (!asrManager_) return;
    SlidingWindowRecognizer& recognizer = *asrManager_;

    // Only the stream's first window may be padded to whole frames: later windows must keep their frame grid.
    AsrManager::FrameAlignedAudio aligned = recognizer.frameAlignedAudio(window, accumulatedTokens_.empty());
    if (aligned.samples.size() < static_cast<std::size_t>(AsrManager::singleWindowSamples))
        aligned.samples.resize(static_cast<std::size_t>(AsrManager::singleWindowSamples), 0.0f);
    WindowDecodeOptions options;
    options.originalLength = static_cast<int>(aligned.frameAlignedLength);
    options.isLastChunk = isLastChunk;
    WindowInferenceResult inference;
    try {
        inference = recognizer.executeMLInferenceWithTimings(aligned.samples, *decoderState_, options, stop);
    } catch (const std::exception& e) {
        // A pass abandoned by cancellation is no failure.
        if (dynamic_cast<const CancellationError*>(&e) || stop.stop_requested()) return;
        ++failedWindowCount_;
        const auto error = SlidingWindowAsrError::modelProcessingFailed(e.what());
        lastWindowError_ = error;
        logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                      "): " + error.what());
        attemptErrorRecovery(error);
        return;
    }

    std::vector<int> tokens = std::move(inference.hypothesis.ySequence);
    std::vector<int> frames = std::move(inference.hypothesis.timestamps);
    std::vector<float> confidences = std::move(inference.hypothesis.tokenConfidences);
    if (!accumulatedTokens_.empty() && !tokens.empty()) {
        AsrManager::DedupResult dedup =
            recognizer.removeDuplicateTokenSequence(accumulatedTokens_, tokens, kMaxOverlapTokens);
        tokens = std::move(dedup.deduped);
        if (dedup.removedCount > 0) {
            const auto drop = [&](auto& list) {
                list.erase(list.begin(),
                           list.begin() + std::min<std::ptrdiff_t>(dedup.removedCount, std::ssize(list)));
            };
            drop(frames);
            drop(confidences);
        }
    }
    const std::vector<int> streamFrames = applyGlobalFrameOffset(frames, windowStartSample);
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();

    ASRResult result;
    result.text = recognizer.convertTokensToText(tokens);
    result.tokenTimings = recognizer.createTokenTimings(tokens, streamFrames, confidences);
    const bool isEmpty = foundation::text::trimmingWhitespace(result.text).empty();
    result.confidence = recognizer.calculateConfidence(static_cast<int>(tokens.size()), isEmpty, confidences);
    result.duration = static_cast<double>(window.size()) / static_cast<double>(recognizer.sampleRate());
    result.processingTime = processingTime;

    // The window's new region, in seconds from its first sample: after its left context, and from its first
    // new token on (a frame early, for a token time a frame late). The audio before belongs to words that
    // earlier windows read: their right context reaches into this window, and a word whose sound a window's
    // end cut is theirs too.
    double newRegionStart = static_cast<double>(nextWindowCenterStart_ - windowStartSample) / kSampleRate;
    if (!accumulatedTokens_.empty() && !frames.empty()) {
        const double firstNew = *std::min_element(frames.begin(), frames.end());
        const double frameSeconds = static_cast<double>(kFrameSamples) / kSampleRate;
        newRegionStart = std::max(newRegionStart, (firstNew - 1.0) * frameSeconds);
    }
    accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
    const int largestFrame =
        streamFrames.empty() ? 0 : *std::max_element(streamFrames.begin(), streamFrames.end());
    lastProcessedFrame_ = std::max<std::int64_t>(lastProcessedFrame_, largestFrame);
    ++segmentIndex_;
    ++processedChunks_;
    char time[64];
    std::snprintf(time, sizeof time, "%.3f", processingTime);
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text + "', time: " + time +
                  "s)");

    // NaN on either side compares false: never confirmed.
    const bool confirmed = static_cast<double>(result.confidence) >= config_.confirmationThreshold &&
                           receivedSeconds() >= config_.minContextForConfirmation;
    if (confirmed && isBoostingConfigured()) {
        // Timings from the window's own frames: the same origin as the CTC frames of the window's samples.
        const std::vector<TokenTiming> windowTimings =
            recognizer.createTokenTimings(tokens, frames, confidences);
        const VocabularyRescorer::TimeRange newRegion{newRegionStart,
                                                      static_cast<double>(window.size()) / kSampleRate};
        if (auto rescored = applyVocabularyRescoring(result.text, windowTimings, window, newRegion)) {
            std::vector<std::string> detected, applied;
            for (const auto& replacement : rescored->replacements) {
                if (!replacement.replacementWord) continue;
                detected.push_back(*replacement.replacementWord);
                if (replacement.shouldReplace) applied.push_back(*replacement.replacementWord);
            }
            const auto listOrNone = [](std::vector<std::string> list) {
                return list.empty() ? std::nullopt : std::optional<std::vector<std::string>>(std::move(list));
            };
            result = result.withRescoring(std::move(rescored->text), listOrNone(std::move(detected)),
                                          listOrNone(std::move(applied)));
        }
    }
    updateTranscriptionState(result, confirmed);
    if (!result.text.empty()) {
        if (!windowTranscript_.empty()) windowTranscript_ += ' ';
        windowTranscript_ += result.text;
    }
    lastWindowResult_ = result;

    SlidingWindowTranscriptionUpdate update;
    update.text = result.text;
    update.isConfirmed = confirmed;
    update.confidence = result.confidence;
    update.timestamp = std::chrono::system_clock::now();
    update.tokenIds.assign(tokens.begin(), tokens.end());
    update.tokenTimings = result.tokenTimings.value_or(std::vector<TokenTiming>{});
    emit(std::move(update));
}

void SlidingWindowAsrManager::updateTranscriptionState(const ASRResult& result, bool shouldConfirm) {
    const double received = receivedSeconds();
    if (shouldConfirm) {
        // The previous window's reading is promoted; this window's stays volatile until the next one.
        if (!volatileTranscript_.empty()) {
            if (!confirmedTranscript_.empty()) confirmedTranscript_ += ' ';
            confirmedTranscript_ += volatileTranscript_;
        }
        volatileTranscript_ = result.text;
        logger_.debug("CONFIRMED (" + formatNumber(result.confidence) + ", " + oneDecimal(received) +
                      "s context): promoted to confirmed; new volatile '" + result.text + "'");
    } else {
        volatileTranscript_ = result.text;
        const std::string reason = received >= config_.minContextForConfirmation
                                       ? std::string("low confidence")
                                       : "insufficient context (" + oneDecimal(received) + "s)";
        logger_.debug("VOLATILE (" + formatNumber(result.confidence) + "): " + reason +
                      " - updated volatile '" + result.text + "'");
    }
}

void SlidingWindowAsrManager::emit(SlidingWindowTranscriptionUpdate update) {
    if (updateContinuation_) updateContinuation_->send(std::move(update)); // a finished stream drops it
}

} // namespace solvane
