// The recognition thread of SlidingWindowAsrManager: buffers into 16 kHz samples, the window loop, the flush
// at the end of the input, one window's pass and the transcript state.
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

namespace solvane {
namespace {

constexpr std::int64_t kFrameSamples = 1280;
constexpr double kSampleRate = 16000.0;
// How far past the last token a window gave text for a later window's reading of the same token may fall:
// windows half a frame apart time one token up to a frame apart.
constexpr double kSameTokenSeconds = 1.5 * 0.08;
// How late in a window a word cut by its start is heard: its first token comes in the first frame or two.
constexpr double kCutWordSeconds = 2 * 0.08;

bool isPunctuation(int token) {
    return std::find(ASRConstants::punctuationTokens.begin(), ASRConstants::punctuationTokens.end(), token) !=
           ASRConstants::punctuationTokens.end();
}

// Each token's word start (seconds of `timings`): the start of the word it belongs to, by the rules that
// build word timings (a piece with the word marker or a leading space starts a word; blank, padding and empty
// pieces join the word they fall in).
std::vector<double> wordStarts(const std::vector<TokenTiming>& timings) {
    constexpr std::string_view marker = ASRConstants::sentencePieceWordBoundary;
    std::vector<double> starts;
    std::string current;
    double start = 0.0;
    for (const TokenTiming& timing : timings) {
        const std::string& piece = timing.token;
        if (piece.empty() || piece == "<blank>" || piece == "<pad>") {
            starts.push_back(current.empty() ? timing.startTime : start);
            continue;
        }
        const bool startsWithMarker = piece.starts_with(marker);
        const bool boundary = startsWithMarker || piece.front() == ' ';
        if (!boundary && !current.empty()) {
            current += piece;
        } else {
            current = boundary ? piece.substr(startsWithMarker ? marker.size() : 1) : piece;
            start = timing.startTime;
        }
        starts.push_back(start);
    }
    return starts;
}

template <typename T> std::vector<T> pick(const std::vector<T>& values, const std::vector<std::size_t>& indices) {
    std::vector<T> picked;
    picked.reserve(indices.size());
    for (const std::size_t i : indices)
        picked.push_back(values[i]);
    return picked;
}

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
        // The window decides the words that start in its new audio; its right context only lets it hear them
        // whole (and a term that runs on).
        processWindow(*window, start, false, nextWindowCenterStart_ + chunk, stop);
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
        // Without right context, the words near a window's end are left to the next window, which hears them
        // whole in its left context; the last window decides everything it heard.
        // Half the context, so that the next window starts inside the words this one decides.
        const std::int64_t context =
            std::min(left, SlidingWindowAsrConfig::samples(config_.rightContextSeconds)) / 2;
        const std::int64_t ownedEnd = end >= total ? std::numeric_limits<std::int64_t>::max()
                                                   : std::max(nextWindowCenterStart_, end - context);
        processWindow(*window, start, end >= total, ownedEnd, stop);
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
                                            bool isLastChunk, std::int64_t ownedEndSample, std::stop_token stop) {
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
    // Every window is decoded from its first frame with a cleared decoder: what a window carried out was
    // decoded up to its end, right context included, so it would start the next window (which decodes that
    // audio again) on the words after the ones it must hear next, and skip its left context. The left context
    // primes the decoder instead; the words heard there are the earlier windows' and are dropped by time.
    decoderState_->reset();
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

    // Every token the window heard, in time order, with its timing from the window's first sample.
    std::vector<int> heardTokens = std::move(inference.hypothesis.ySequence);
    std::vector<int> heardFrames = std::move(inference.hypothesis.timestamps);
    std::vector<float> heardConfidences = std::move(inference.hypothesis.tokenConfidences);
    heardFrames.resize(heardTokens.size(), heardFrames.empty() ? 0 : heardFrames.back());
    {
        std::vector<std::size_t> order(heardTokens.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return heardFrames[a] < heardFrames[b]; });
        heardTokens = pick(heardTokens, order);
        heardFrames = pick(heardFrames, order);
        if (heardConfidences.size() == order.size()) heardConfidences = pick(heardConfidences, order);
    }
    std::vector<TokenTiming> heardTimings = recognizer.createTokenTimings(heardTokens, heardFrames, heardConfidences);
    if (heardTimings.size() != heardTokens.size()) {
        heardTimings.clear();
        for (std::size_t i = 0; i < heardTokens.size(); ++i)
            heardTimings.push_back({" ", heardTokens[i], heardFrames[i] * 0.08, (heardFrames[i] + 1) * 0.08, 0.0f});
    }
    const std::vector<double> starts = wordStarts(heardTimings);

    // Which words are this window's, by time (seconds from the window's first sample). A word that starts at or
    // before the last token an earlier window gave text for is that window's (a later reading of a token falls
    // within a frame of it); a word that starts where the next window's new audio begins is the next window's.
    // Nothing timed later than the decided audio is removed, whatever its token ids.
    const double windowSeconds = static_cast<double>(windowStartSample) / kSampleRate;
    double decidedUntil =
        decidedUntil_ ? *decidedUntil_ - windowSeconds : -std::numeric_limits<double>::infinity();
    // A word that the window's first frames cut began before the window, where it cannot be heard whole: when
    // an earlier window decided that audio, the word is that window's (timed here at the cut, it would read
    // again as a new word).
    if (ownedUntil_)
        decidedUntil = std::max(decidedUntil, std::min(*ownedUntil_ - windowSeconds, kCutWordSeconds));
    const double ownedEnd = ownedEndSample == std::numeric_limits<std::int64_t>::max()
                                ? std::numeric_limits<double>::infinity()
                                : static_cast<double>(ownedEndSample - windowStartSample) / kSampleRate;
    const auto undecided = [&](double start) { return start > decidedUntil; };
    const auto owned = [&](double start) { return undecided(start) && start < ownedEnd; };
    bool confirmed = false;

    // Confirmation judges the words the window decides.
    std::vector<std::size_t> ownedTokens;
    for (std::size_t i = 0; i < heardTokens.size(); ++i)
        if (owned(starts[i])) ownedTokens.push_back(i);
    const bool confidencesKnown = heardConfidences.size() == heardTokens.size();
    {
        const std::vector<int> ownedIds = pick(heardTokens, ownedTokens);
        const bool nothing = foundation::text::trimmingWhitespace(recognizer.convertTokensToText(ownedIds)).empty();
        const float confidence = recognizer.calculateConfidence(
            static_cast<int>(ownedIds.size()), nothing,
            confidencesKnown ? pick(heardConfidences, ownedTokens) : std::vector<float>{});
        // NaN on either side compares false: never confirmed.
        confirmed = static_cast<double>(confidence) >= config_.confirmationThreshold &&
                    receivedSeconds() >= config_.minContextForConfirmation;
    }

    // A confirmed window's own words are rescored with everything it heard around them: a term that starts in
    // its words is judged on audio holding all of it (its right context) and may take the words it runs on to.
    std::optional<VocabularyRescorer::RescoreOutput> rescored;
    if (confirmed && isBoostingConfigured()) {
        const VocabularyRescorer::TimeRange ownedStarts{
            std::nextafter(decidedUntil, std::numeric_limits<double>::infinity()), ownedEnd};
        rescored = applyVocabularyRescoring(recognizer.convertTokensToText(heardTokens), heardTimings, window,
                                            ownedStarts);
    }
    double runsOnTo = -std::numeric_limits<double>::infinity(); // start of the last word a term took along
    if (rescored)
        for (const WordTiming& word : rescored->words)
            if (word.word.empty() && undecided(word.startTime)) runsOnTo = std::max(runsOnTo, word.startTime);

    std::vector<std::size_t> given;
    for (std::size_t i = 0; i < heardTokens.size(); ++i)
        if (owned(starts[i]) || (undecided(starts[i]) && starts[i] <= runsOnTo)) given.push_back(i);
    // A punctuation mark that repeats the last token given is the same mark read twice.
    if (!given.empty() && !accumulatedTokens_.empty() && isPunctuation(heardTokens[given.front()]) &&
        heardTokens[given.front()] == accumulatedTokens_.back())
        given.erase(given.begin());

    const std::vector<int> tokens = pick(heardTokens, given);
    const std::vector<int> frames = pick(heardFrames, given);
    const std::vector<float> confidences = confidencesKnown ? pick(heardConfidences, given) : std::vector<float>{};
    if (!given.empty()) {
        // The next window leaves alone what this one gave text for, up to the next token it heard.
        const std::size_t last = given.back();
        double until = heardTimings[last].startTime + kSameTokenSeconds;
        if (last + 1 < heardTimings.size())
            until = std::min(until, (heardTimings[last].startTime + heardTimings[last + 1].startTime) / 2.0);
        decidedUntil_ = windowSeconds + until;
    }
    ownedUntil_ = windowSeconds + ownedEnd;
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

    if (rescored) {
        // The window's words as rescored: those it decides, the term's first word among them.
        std::string text;
        for (const WordTiming& word : rescored->words) {
            if (word.word.empty() || !owned(word.startTime)) continue;
            if (!text.empty()) text += ' ';
            text += word.word;
        }
        std::vector<std::string> detected, applied;
        for (const auto& replacement : rescored->replacements) {
            if (!replacement.replacementWord) continue;
            detected.push_back(*replacement.replacementWord);
            if (replacement.shouldReplace) applied.push_back(*replacement.replacementWord);
        }
        const auto listOrNone = [](std::vector<std::string> list) {
            return list.empty() ? std::nullopt : std::optional<std::vector<std::string>>(std::move(list));
        };
        result = result.withRescoring(std::move(text), listOrNone(std::move(detected)),
                                      listOrNone(std::move(applied)));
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
