/*
 * Implements the manager's lifecycle around its recognition thread: construction with a default
 * recognizer factory, model loading, starting the thread, queuing audio, handing out update
 * streams, the three ways to end (finish, cancel, destruction), reset and error recovery. Two
 * locks split the state: taskMutex_ guards the thread handle, whether its loop runs and how it
 * failed, while mutex_ guards the stream state and the update channel. startStreaming takes
 * taskMutex_ before mutex_; the waiting operations wait on taskEnded_ with only taskMutex_,
 * released during the wait. Models must be installed before startStreaming.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Platform/Foundation/Text.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <utility>

namespace solvane {

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::make(SlidingWindowAsrConfig config,
                                                                       RecognizerFactory recognizerFactory) {
    // The private Token makes the public constructor unusable elsewhere, so every manager is owned
    // by a shared_ptr and weak_from_this in transcriptionUpdates works.
    return std::make_shared<SlidingWindowAsrManager>(Token{}, std::move(config),
                                                     std::move(recognizerFactory));
}

SlidingWindowAsrManager::SlidingWindowAsrManager(Token, SlidingWindowAsrConfig config,
                                                 RecognizerFactory recognizerFactory)
    : config_(std::move(config)),
      recognizerFactory_(
          recognizerFactory ? std::move(recognizerFactory) : RecognizerFactory([](const ASRConfig& c) {
              // An empty factory is replaced by one that wraps a new AsrManager made with the
              // configuration given at loadModels time.
              return std::make_unique<AsrManagerWindowRecognizer>(AsrManager::make(c));
          })) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" +
                 formatNumber(config_.chunkSeconds) + "s left=" + formatNumber(config_.leftContextSeconds) +
                 "s right=" + formatNumber(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    // A consumer must never wait for updates from a manager that is gone: stop the thread, then finish the
    // stream (its termination callback can no longer reach this manager).
    // Stop before closing the input: a loop woken by the close alone would flush what is left.
    recognizerTask_.request_stop();
    input_.close();
    if (recognizerTask_.joinable()) recognizerTask_.join();
    if (updateContinuation_) updateContinuation_->close();
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    const std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    const std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

std::optional<ASRResult> SlidingWindowAsrManager::lastWindowResult() const {
    const std::lock_guard lock(mutex_);
    return lastWindowResult_;
}

AudioSource SlidingWindowAsrManager::source() const {
    const std::lock_guard lock(mutex_);
    return audioSource_;
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const ProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    const std::filesystem::path folder =
        AsrModels::download(to, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
    const AsrModels models = AsrModels::load(folder, nullptr, AsrModelVersion::v3,
                                             ParakeetEncoderPrecision::int8, std::nullopt, progressHandler);
    // Download and loading run without any lock; only the installation in the overload takes
    // mutex_.
    loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    const std::lock_guard lock(mutex_);
    // Under mutex_, so the previous recognizer is destroyed by this assignment while no window
    // holds it.
    asrManager_ = recognizerFactory_(config_.asrConfig());
    asrManager_->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    // Checked before any lock or state change, so an invalid configuration throws with nothing
    // altered.
    config_.validate();
    // Lock order taskMutex_ then mutex_; any other path taking both must keep it or risk a
    // deadlock.
    const std::lock_guard taskLock(taskMutex_);
    const std::lock_guard lock(mutex_);
    if (!asrManager_) throw ASRError::notInitialized();
    // The input has one reader: a second loop would split the audio between two windows sequences.
    if (taskRunning_) throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);

    logger_.info("Starting sliding-window ASR engine for source: " + std::string(audioSourceName(source)) +
                 "...");
    audioSource_ = source;
    // Decoding progress and failure counters restart, but the sample buffer, the transcripts and
    // processedChunks_ keep their values; reset() clears those.
    decoderState_ = freshDecoderState();
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    startTime_ = std::chrono::system_clock::now();

    if (recognizerTask_.joinable()) recognizerTask_.join(); // an earlier loop that has ended
    // Set under taskMutex_ before the thread exists, so a finish() called right after blocks until
    // the loop ends instead of seeing false.
    taskRunning_ = true;
    taskError_ = nullptr;
    // The thread captures this; the destructor's stop and join keep it from outliving the manager.
    recognizerTask_ = std::jthread([this](std::stop_token stop) { runRecognitionLoop(stop); });
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(const avf::AVAudioPCMBuffer& buffer) {
    input_.send(buffer); // false once the input has ended: the buffer is dropped
}

SlidingWindowUpdateStream SlidingWindowAsrManager::transcriptionUpdates() {
    auto channel = std::make_shared<SlidingWindowUpdateStream::Channel>();
    // The manager is held weakly and the channel by raw pointer, used only for comparison: a
    // strong pointer would let the manager keep itself alive through its own channel.
    channel->setOnTermination([weak = weak_from_this(), ended = channel.get()] {
        if (const auto manager = weak.lock()) manager->updateStreamTerminated(ended);
    });
    std::shared_ptr<SlidingWindowUpdateStream::Channel> replaced;
    {
        const std::lock_guard lock(mutex_);
        replaced = std::exchange(updateContinuation_, channel);
    }
    // Finished outside the lock: its consumer learns that nothing more comes, and its termination callback
    // (which takes the lock) finds it replaced.
    if (replaced) replaced->close();
    return SlidingWindowUpdateStream(std::move(channel));
}

void SlidingWindowAsrManager::updateStreamTerminated(const SlidingWindowUpdateStream::Channel* ended) {
    const std::lock_guard lock(mutex_);
    // Compared by address: a channel that was replaced terminates without clearing its successor.
    if (updateContinuation_.get() == ended) updateContinuation_.reset();
}

std::shared_ptr<SlidingWindowUpdateStream::Channel> SlidingWindowAsrManager::takeUpdateStream() {
    const std::lock_guard lock(mutex_);
    // Taken out under the lock and closed by the caller outside it, since closing runs the
    // termination callback, which takes mutex_.
    return std::exchange(updateContinuation_, nullptr);
}

void SlidingWindowAsrManager::waitForRecognitionTask() {
    std::unique_lock lock(taskMutex_);
    // Returns at once when no loop was started; the predicate also absorbs spurious wakeups.
    taskEnded_.wait(lock, [&] { return !taskRunning_; });
}

std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    // Only the input is closed, with no stop requested, so the loop drains queued buffers and
    // flushes the rest before leaving.
    input_.close();
    waitForRecognitionTask();
    {
        const std::lock_guard lock(taskMutex_);
        if (taskError_) {
            try {
                // Rethrown only to log its message, then passed on unchanged; taskError_ stays set
                // until the next startStreaming, so a repeated finish throws it again.
                std::rethrow_exception(taskError_);
            } catch (const std::exception& e) {
                logger_.error(std::string("Recognition task failed: ") + e.what());
                throw;
            }
        }
    }

    const std::lock_guard lock(mutex_);
    // With no processed chunk and a recorded window error, the last error is thrown instead of an
    // empty transcript; once any chunk was processed, failures only produce the warning below.
    if (processedChunks_ == 0 && lastWindowError_) {
        logger_.error(
            "All " + std::to_string(failedWindowCount_) +
            " window(s) failed to process; throwing last error instead of returning an empty transcript");
        throw *lastWindowError_;
    }
    if (failedWindowCount_ > 0) {
        logger_.warning(std::to_string(failedWindowCount_) +
                        " window(s) failed during streaming; transcript may be missing segments");
    }
    // Boosted text lives only in the windows' texts; otherwise the whole stream is decoded from its tokens at
    // once. Not the confirmed and volatile transcripts: they lose a window that an unconfirmed one follows.
    std::string text;
    // Decoding from the tokens needs boosting off, at least one token and an installed recognizer;
    // any other case returns the windows' joined text.
    if (!isBoostingConfigured() && !accumulatedTokens_.empty() && asrManager_)
        text = asrManager_->convertTokensToText(accumulatedTokens_);
    else
        text = windowTranscript_;
    // The length is logged in grapheme clusters, not bytes.
    logger_.info("Final transcription: " + std::to_string(foundation::text::graphemeCount(text)) +
                 " characters");
    return text;
}

void SlidingWindowAsrManager::reset() {
    const std::lock_guard lock(mutex_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    windowTranscript_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    startTime_ = std::chrono::system_clock::now();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    // Stream positions restart at zero with the emptied buffer, so the next samples count as the
    // start of a new stream.
    nextWindowCenterStart_ = 0;
    // Without a recognizer the old decoder state is left in place.
    if (asrManager_) decoderState_ = freshDecoderState();
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    // Cleared so the first window after the reset owns every word from its start.
    decidedUntil_.reset();
    ownedUntil_.reset();
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(audioSourceName(audioSource_)));
}

void SlidingWindowAsrManager::cancel() {
    {
        // Stop before closing the input: a loop woken by the close alone would flush what is left.
        const std::lock_guard lock(taskMutex_);
        // Under taskMutex_ so startStreaming cannot replace the thread handle between the stop
        // request and the wait.
        recognizerTask_.request_stop();
    }
    input_.close();
    waitForRecognitionTask();
    // Closed only after the loop has ended, so no window can emit to it afterwards.
    if (const auto stream = takeUpdateStream()) stream->close();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    // Cancelled first so no window is using the recognizer when it is released below.
    cancel();
    const std::lock_guard lock(mutex_);
    if (asrManager_) {
        asrManager_->cleanup();
        asrManager_.reset();
    }
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

TdtDecoderState SlidingWindowAsrManager::freshDecoderState() const {
    // Two decoder layers when no recognizer is installed.
    return TdtDecoderState::make(asrManager_ ? asrManager_->decoderLayerCount() : 2);
}

void SlidingWindowAsrManager::attemptErrorRecovery(const SlidingWindowAsrError& error) {
    logger_.warning(std::string("Attempting error recovery for: ") + error.what());
    using Kind = SlidingWindowAsrError::Kind;
    // Only modelProcessingFailed changes state, by starting a fresh decoder state; every other
    // kind is only logged.
    switch (error.kind()) {
    case Kind::streamAlreadyExists:
        logger_.error("Stream already exists - cannot recover automatically");
        break;
    case Kind::audioBufferProcessingFailed:
        logger_.info("Recovering from audio buffer error");
        break;
    case Kind::audioConversionFailed:
        logger_.info("Recovering from audio conversion error");
        break;
    case Kind::modelProcessingFailed:
        logger_.info("Recovering from model processing error - resetting decoder state");
        resetDecoderForRecovery();
        break;
    case Kind::invalidConfiguration:
        logger_.error("Configuration error cannot be recovered automatically");
        break;
    case Kind::modelsNotLoaded:
        logger_.error("Models not loaded - cannot recover automatically");
        break;
    case Kind::bufferOverflow:
        logger_.info("Buffer overflow handled automatically");
        break;
    }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    if (!asrManager_) return;
    decoderState_ = freshDecoderState();
    logger_.info("Successfully reset decoder state during error recovery");
}

} // namespace solvane
