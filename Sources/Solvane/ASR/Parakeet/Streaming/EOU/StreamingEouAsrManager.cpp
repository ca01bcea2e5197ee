/*
 * Implements the streaming recognizer's buffering, window loop, end-of-stream flush, reset and
 * locked accessors. Audio goes from appendAudio, through the converter, into audioBuffer_.
 * decodeBufferedWindows then feeds each full window to processChunkAndDecode and drops one hop
 * after it. finish also decodes the zero-padded remainder. Public methods take the recursive
 * mutex, so a nested call on the same thread simply relocks without deadlock: process calls
 * appendAudio, and cleanup calls reset. Private helpers such as decodeBufferedWindows and
 * transcript take no lock and rely on their caller holding it.
 */
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/AudioMelFrontEnd.hpp"
#include "Solvane/Shared/MLModelConfigurationUtils.hpp"

#include <cmath>
#include <fstream>
#include <limits>

namespace solvane {

// A null configuration falls back to the package default with CPU and Neural Engine. Nothing is
// loaded here, so decoding throws notInitialized until one of the loadModels overloads has run.
StreamingEouAsrManager::StreamingEouAsrManager(std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                               StreamingChunkSize chunkSize, int eouDebounceMs,
                                               bool debugFeatures)
    : audioConverter_(std::make_unique<AudioConverter>()),
      melProcessor_(std::make_unique<AudioMelSpectrogram>()), chunkSize_(chunkSize),
      eouDebounceMs_(eouDebounceMs),
      configuration_(configuration ? std::move(configuration)
                                   : MLModelConfigurationUtils::defaultConfiguration(
                                         coreml::MLComputeUnits::cpuAndNeuralEngine)),
      debugFeatures_(debugFeatures) {
    logger_.info("Initialized with chunk size: " + std::to_string(durationMs(chunkSize_)) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}

int StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

// applyEndOfUtteranceRule reads this value on every window, so a change takes effect from the next
// decoded window. A debounce of 0 or less confirms a candidate in the same window that starts it.
void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
    std::lock_guard lock(mutex_);
    eouDebounceMs_ = milliseconds;
}

std::shared_ptr<coreml::MLModelConfiguration> StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(durationMs(chunkSize_)) + "ms)";
}

// Only converts and buffers. No window is decoded until process, processBufferedAudio or finish
// runs.
void StreamingEouAsrManager::appendAudio(const avf::AVAudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    const std::vector<float> samples = audioConverter_->resampleBuffer(buffer);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

// Text reaches the caller only through the callbacks and getPartialTranscript, never through this
// return value.
std::string StreamingEouAsrManager::process(const avf::AVAudioPCMBuffer& audioBuffer) {
    std::lock_guard lock(mutex_);
    appendAudio(audioBuffer);
    decodeBufferedWindows();
    return "";
}

void StreamingEouAsrManager::processBufferedAudio() {
    std::lock_guard lock(mutex_);
    decodeBufferedWindows();
}

// The caller must hold the lock. Windows overlap whenever the hop is shorter than the window,
// because each pass removes only one hop from the front.
void StreamingEouAsrManager::decodeBufferedWindows() {
    const auto window = static_cast<std::size_t>(chunkSamples(chunkSize_));
    const auto hop = static_cast<std::size_t>(shiftSamples(chunkSize_));
    while (audioBuffer_.size() >= window) {
        // A failed window stays buffered: the step changed nothing, so it can be decoded again.
        processChunkAndDecode(std::vector<float>(audioBuffer_.begin(),
                                                 audioBuffer_.begin() + static_cast<std::ptrdiff_t>(window)));
        // The buffer holds at least one window here, so the min caps the erase only when the hop
        // is longer than the window.
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                            hop, audioBuffer_.size())));
    }
}

// The duration is counted at 16 kHz: 0.5 s becomes 8,000 zero samples.
void StreamingEouAsrManager::injectSilence(double seconds) {
    std::lock_guard lock(mutex_);
    // Fractions of a sample are cut off, so 0.00001 s (0.16 samples) appends nothing.
    const double samples = std::trunc(seconds * 16'000.0);
    // Doubles at or above 2^63 do not convert to a count; the vector bounds the rest.
    if (!std::isfinite(seconds) || seconds < 0 || !(samples < 0x1p63) ||
        static_cast<std::uint64_t>(samples) > audioBuffer_.max_size() - audioBuffer_.size()) {
        logger_.warning("injectSilence: ignoring a duration of " + std::to_string(seconds) +
                        " s (it must be finite, not negative and fit the buffer)");
        return;
    }
    try {
        // An allocation failure is logged and not rethrown, so a caller cannot tell whether the
        // silence was appended.
        audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(samples), 0.0f);
    } catch (const std::exception& error) { // bad_alloc, length_error: too long to hold
        logger_.warning("injectSilence: cannot hold " + std::to_string(seconds) +
                        " s of silence: " + error.what());
    }
}

// Windows decoded here fire the same partial and end-of-utterance callbacks as in process.
std::string StreamingEouAsrManager::finish() {
    std::lock_guard lock(mutex_);
    // Every full window first (audio appended without processing can hold several), then the zero-padded
    // rest as one more window without the hop.
    decodeBufferedWindows();
    // After the loop, fewer samples than one window remain, unless a window step threw, in which
    // case the exception has already left this method.
    if (!audioBuffer_.empty()) {
        const auto window = static_cast<std::size_t>(chunkSamples(chunkSize_));
        // For example, 3,000 leftover samples with the 10,080-sample ms320 window get 7,080 zeros
        // appended.
        if (audioBuffer_.size() < window) audioBuffer_.resize(window, 0.0f);
        processChunkAndDecode(std::vector<float>(audioBuffer_.begin(),
                                                 audioBuffer_.begin() + static_cast<std::ptrdiff_t>(window)));
        // The tail is dropped whole rather than by a hop, so a second finish decodes nothing new.
        audioBuffer_.clear();
    }
    // Without a vocabulary, the token lists are kept so that nothing decoded so far is lost.
    if (!tokenizer_) return "";
    std::string text = transcript();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

// Returns the stream to its start. The counters, end-of-utterance candidate and confirmation, and
// all accumulated lists are cleared along with the caches.
void StreamingEouAsrManager::reset() {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    processedChunks_ = 0;
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    // resetStates only allocates zero arrays. A failure to allocate is logged so that reset still
    // clears the decoder state.
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset encoder caches: ") + error.what());
    }
    if (rnntDecoder_) rnntDecoder_->resetState();
}

// reset runs first so the stream fields are cleared. The models, decoder, vocabulary and caches
// are then dropped, and any window step throws notInitialized until the next load.
void StreamingEouAsrManager::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    reset();
    models_ = {};
    rnntDecoder_.reset();
    tokenizer_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// Adapter for the generic streaming interface. It shares the same slot as setPartialCallback, so
// whichever is called last wins.
void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
    std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

// Callers hold the lock. The text is decoded from every token id gathered since the last finish or
// reset.
std::string StreamingEouAsrManager::transcript() const {
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingEouAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    return transcript();
}

// Returned by value, so the caller keeps a snapshot that later windows do not change.
std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() {
    std::lock_guard lock(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() {
    std::lock_guard lock(mutex_);
    return accumulatedEouTimestampsMs_;
}

std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

int StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    std::lock_guard lock(mutex_);
    return totalSamplesProcessed_;
}

std::vector<int> StreamingEouAsrManager::accumulatedTokenIds() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenIds_;
}

// Hands out the shared array itself rather than a copy of it.
std::shared_ptr<coreml::MLMultiArray> StreamingEouAsrManager::preCache() const {
    std::lock_guard lock(mutex_);
    return preCache_;
}

std::shared_ptr<coreml::MLMultiArray> StreamingEouAsrManager::cacheLastChannelLen() const {
    std::lock_guard lock(mutex_);
    return cacheLastChannelLen_;
}

// The raw pointer dangles after a later load or cleanup, because both replace or release
// rnntDecoder_.
const RnntDecoder* StreamingEouAsrManager::rnntDecoder() const {
    std::lock_guard lock(mutex_);
    return rnntDecoder_.get();
}

// The mel values of all debug windows are concatenated into one flat list, so "count" is the
// number of floats, not the number of windows.
void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& to) {
    std::lock_guard lock(mutex_);
    foundation::OrderedJson object;
    object["mel_features"] = debugFeatureBuffer_;
    object["count"] = debugFeatureBuffer_.size();
    const std::string text = object.dump(2);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // The stream state is checked after close, so open, write and flush failures all surface here
    // as one system_error.
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + to.string());
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + to.string());
}

} // namespace solvane
