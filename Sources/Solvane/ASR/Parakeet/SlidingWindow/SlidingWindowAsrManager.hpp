// Recognizes a live stream of audio buffers in overlapping windows of at most 15 s (left context, a chunk of
// new audio, right context) over a batch TDT recognizer, carrying one decoder state from window to window.
// Tokens that repeat the previous window are dropped; each window is reported as an update and judged for
// confirmation: confirmed text only grows, volatile text is the latest window's reading. `finish()` returns
// the whole transcript. With a custom vocabulary configured, confirmed windows are rescored against it (CTC
// keyword spotting, then the vocabulary rescorer) before they are reported.
//
// Thread safety: any thread may call any operation. `streamAudio` only enqueues (it never waits); the
// recognition runs on a thread of its own. One lock guards the stream state, and a window holds it from its
// first step to its update, so `reset()` and transcript reads wait for a window in progress (a reset can
// never be undone by the decoder state a window writes back). `finish()`, `cancel()` and `cleanup()` wait for
// the recognition thread without holding that lock. Made with `make` (shared), so that update streams can
// reach the manager weakly; destroying the manager cancels it and finishes its update stream.
#pragma once

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/Foundation/Channel.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowRecognizer.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowUpdateStream.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/AudioSampleSource.hpp"
#include "Solvane/Shared/Download/ProgressReporter.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace solvane {

class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
    struct Token {};

  public:
    // Makes the inner recognizer for a configuration; the default one is an AsrManagerWindowRecognizer.
    using RecognizerFactory = std::function<std::unique_ptr<SlidingWindowRecognizer>(const ASRConfig&)>;

    // Builds the state; the configuration is checked by `startStreaming`, not here.
    static std::shared_ptr<SlidingWindowAsrManager> make(SlidingWindowAsrConfig config = {},
                                                         RecognizerFactory recognizerFactory = {});
    SlidingWindowAsrManager(Token, SlidingWindowAsrConfig config, RecognizerFactory recognizerFactory);
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    // The source given to `startStreaming`; microphone before that.
    AudioSource source() const;
    const SlidingWindowAsrConfig& config() const { return config_; }
    // The result of the latest window processed (its text rescored when boosting applied, with the vocabulary
    // terms it detected and applied); none before the first.
    std::optional<ASRResult> lastWindowResult() const;

    // Boosts a custom vocabulary in every window confirmed from now on: a keyword spotter over the CTC models
    // (blank = the CTC vocabulary's size), thresholds by the vocabulary's size, and a rescorer (default
    // configuration when none is given) with the CTC tokenizer of the models' default folder. The rescorer is
    // built first: when that throws, the previous configuration stays as it was (none: boosting stays off).
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // What a confirmed window is rescored with.
    struct RescoringParameters {
        float cbw = 4.5f;
        float minSimilarity = 0.5f;
        double marginSeconds = 0.5;
        bool operator==(const RescoringParameters&) const = default;
    };
    // The weight of the size class (4.5 without one) and the larger of the vocabulary's own minimum
    // similarity and the size class's (0.5 without one).
    static RescoringParameters
    rescoringParameters(float vocabularyMinSimilarity,
                        const std::optional<ContextBiasingConstants::VocabSizeConfig>& sizeConfig);
    // The parameters of the configured vocabulary; none while boosting is off.
    std::optional<RescoringParameters> boostingParameters() const;

    // Fetches the v3 models (int8 encoder) into `to` (default: their default folder) when missing, loads them
    // and installs them. Errors pass through unchanged.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const ProgressHandler& progressHandler = {});
    // Makes a new inner recognizer (replacing any earlier one) and installs models already loaded. An error
    // of the installation passes through and leaves the new recognizer in place.
    void loadModels(const AsrModels& models);

    // Checks the configuration (SlidingWindowAsrError.invalidConfiguration), needs loaded models
    // (ASRError.notInitialized), refuses a second stream while one runs (streamAlreadyExists for the running
    // source, nothing changed), then starts the recognition thread with a fresh decoder state.
    void startStreaming(AudioSource source);
    // Queues a copy of the buffer; callable from any thread (an audio callback) without waiting. Buffers
    // queued before `startStreaming` wait for it; after `finish()` or `cancel()` they are dropped.
    void streamAudio(const avf::AVAudioPCMBuffer& buffer);
    // A new update stream, replacing (and finishing) the one made before: one update per window processed
    // from now on.
    SlidingWindowUpdateStream transcriptionUpdates();

    // Ends the input, waits until every queued buffer is recognized and the rest flushed, and returns the
    // transcript. Throws the last window error when every window failed, or the recognition thread's error.
    std::string finish();
    // Clears the stream state for a new utterance, keeping the input, the thread, the update stream and the
    // vocabulary. Waits for a window in progress.
    void reset();
    // Ends the input, stops the recognition thread (a pass in progress is abandoned, not counted as a
    // failure), waits for it and finishes the update stream. Nothing is cleared.
    void cancel();
    // `cancel()`, then releases the inner recognizer.
    void cleanup();

    // Stream frames of window frames: the window start's whole frames added to each.
    static std::vector<int> applyGlobalFrameOffset(std::vector<int> frames, std::int64_t windowStartSample);

  private:
    void runRecognitionLoop(std::stop_token stop);
    std::optional<std::vector<float>> samplesOf(const avf::AVAudioPCMBuffer& buffer) const;
    void appendSamplesAndProcess(const std::vector<float>& samples, std::stop_token stop);
    void flushRemaining(std::stop_token stop);
    // The buffered samples of stream positions [start, end); none when that range is empty or not buffered.
    std::optional<std::vector<float>> bufferedRange(std::int64_t start, std::int64_t end) const;
    void dropBefore(std::int64_t streamSample);
    // `ownedEndSample`: words starting from this stream sample on are left to the next window.
    void processWindow(const std::vector<float>& window, std::int64_t windowStartSample, bool isLastChunk,
                       std::int64_t ownedEndSample, std::stop_token stop);
    void updateTranscriptionState(const ASRResult& result, bool shouldConfirm);
    double receivedSeconds() const;
    void emit(SlidingWindowTranscriptionUpdate update);
    bool isBoostingConfigured() const { return customVocabulary_ && vocabularyRescorer_; }
    // The rescored window when the rescorer changed something. `tokenTimings` count from the window's first
    // sample, the origin of the CTC frames computed over `windowSamples`. With `ownedStarts`, the times where
    // the words this window decides start, a term replaces only a span that starts there, over exactly the
    // words the CTC model heard it on (see VocabularyRescorer::ctcTokenRescore).
    std::optional<VocabularyRescorer::RescoreOutput>
    applyVocabularyRescoring(const std::string& text, const std::vector<TokenTiming>& tokenTimings,
                             const std::vector<float>& windowSamples,
                             const std::optional<VocabularyRescorer::TimeRange>& ownedStarts = std::nullopt);
    void attemptErrorRecovery(const SlidingWindowAsrError& error);
    void resetDecoderForRecovery();
    TdtDecoderState freshDecoderState() const;
    // Forgets the update stream that ended, unless another one has replaced it.
    void updateStreamTerminated(const SlidingWindowUpdateStream::Channel* ended);
    // Waits (without the state lock) until the recognition thread has left its loop.
    void waitForRecognitionTask();
    std::shared_ptr<SlidingWindowUpdateStream::Channel> takeUpdateStream();

    const AppLogger logger_{"SlidingWindowASR"};
    const AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    const RecognizerFactory recognizerFactory_;
    foundation::Channel<avf::AVAudioPCMBuffer> input_;

    // The recognition thread and whether its loop runs, with how it ended.
    std::mutex taskMutex_;
    std::condition_variable taskEnded_;
    std::jthread recognizerTask_;
    bool taskRunning_ = false;
    std::exception_ptr taskError_;

    // The stream state.
    mutable std::mutex mutex_;
    std::shared_ptr<SlidingWindowUpdateStream::Channel> updateContinuation_;
    std::unique_ptr<SlidingWindowRecognizer> asrManager_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::int64_t segmentIndex_ = 0;
    std::int64_t lastProcessedFrame_ = 0;
    std::vector<int> accumulatedTokens_;
    // Stream seconds up to which earlier windows gave text: a later window's words starting there are theirs.
    std::optional<double> decidedUntil_;
    // Stream seconds where the last window's own words ended (infinite after the last window).
    std::optional<double> ownedUntil_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    // Every processed window's text (rescored where it was) in stream order, one space apart: what finish()
    // returns when the text cannot be decoded from the tokens. The two transcripts above are a display that
    // drops a window followed by an unconfirmed one.
    std::string windowTranscript_;
    std::optional<std::chrono::system_clock::time_point> startTime_;
    std::int64_t processedChunks_ = 0;
    std::int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::optional<ASRResult> lastWindowResult_;

    // Vocabulary boosting: set together by configureVocabularyBoosting.
    std::optional<CustomVocabularyContext> customVocabulary_;
    std::optional<CtcKeywordSpotter> ctcSpotter_;
    std::optional<VocabularyRescorer> vocabularyRescorer_;
    std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;
};

} // namespace solvane
