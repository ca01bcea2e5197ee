// One window of the end-of-utterance recognizer: mel features, one encoder prediction with the carried
// caches, greedy decoding, token bookkeeping, the partial callback and the end-of-utterance rule. The caches
// and the decoder state move on only when the window is decoded whole; before that nothing of the
// recognizer changes.
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Solvane/Shared/AudioMelFrontEnd.hpp"

namespace solvane {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Mel bins per frame: the height of both the encoder input and the pre-cache.
constexpr std::int64_t kMelBins = 128;
const std::vector<std::int64_t> kChannelCacheShape{17, 1, 70, 512};
const std::vector<std::int64_t> kTimeCacheShape{17, 1, 512, 8};

} // namespace

// Creates all-zero caches of the fixed shapes, so the next window is encoded as if the stream had
// just begun. Decoder state is not touched here.
void StreamingEouAsrManager::resetStates() {
    preCache_ = EncoderCacheManager::createZeroArray({1, kMelBins, preCacheSize(chunkSize_)},
                                                     MLMultiArrayDataType::float32);
    const auto caches = EncoderCacheManager::createInitialCaches({kChannelCacheShape, kTimeCacheShape, {1}});
    cacheLastChannel_ = caches.channel;
    cacheLastTime_ = caches.time;
    cacheLastChannelLen_ = caches.len;
}

// For example, with base frame 8, token frames {0, 2} and 40 ms frames, the result is {320, 400}.
std::vector<std::int64_t>
StreamingEouAsrManager::computeTokenTimestampsMs(std::int64_t baseFrame, const std::vector<int>& tokenFrames,
                                                 std::int64_t frameDurationMs) {
    std::vector<std::int64_t> times;
    times.reserve(tokenFrames.size());
    for (int frame : tokenFrames)
        times.push_back((baseFrame + frame) * frameDurationMs);
    return times;
}

// Throws notInitialized before any load and after cleanup, before any state is read.
void StreamingEouAsrManager::processChunkAndDecode(const std::vector<float>& window) {
    std::lock_guard lock(mutex_);
    if (!models_.streamingEncoder || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ ||
        !cacheLastChannelLen_ || !rnntDecoder_) {
        throw ASRError::notInitialized();
    }

    // Every window starts its pre-emphasis afresh.
    const AudioMelSpectrogram::FlatResult mel = melProcessor_->computeFlat(window, 0.0f);
    // Sized from the computed frame count, which is shaped [1, 128, frames].
    auto audioSignal = MLMultiArray::make({1, kMelBins, mel.numFrames}, MLMultiArrayDataType::float32);
    coreml::writeFloats(*audioSignal, mel.mel);
    auto audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    audioLength->setValue(0, mel.melLength);

    // The current caches go in; their updated versions come back as new_* outputs.
    const auto output = models_.streamingEncoder->prediction(MLDictionaryFeatureProvider({
        {"audio_signal", audioSignal},
        {"audio_length", audioLength},
        {"pre_cache", preCache_},
        {"cache_last_channel", cacheLastChannel_},
        {"cache_last_time", cacheLastTime_},
        {"cache_last_channel_len", cacheLastChannelLen_},
    }));
    const auto encoded = coreml::multiArrayFeature(*output, "encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");

    // Decoding commits the decoder state only when it succeeds; the caches follow it.
    const DecodeResult result = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, validOutputLen(chunkSize_));
    // A missing output keeps the previous cache rather than nulling it, so later windows still
    // pass the null check.
    const auto carry = [&](std::shared_ptr<MLMultiArray>& cache, const char* name) {
        if (auto next = coreml::multiArrayFeature(*output, name)) cache = std::move(next);
    };
    carry(preCache_, "new_pre_cache");
    carry(cacheLastChannel_, "new_cache_last_channel");
    carry(cacheLastTime_, "new_cache_last_time");
    carry(cacheLastChannelLen_, "new_cache_last_channel_len");
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());

    const bool producedTokens = !result.tokenIds.empty();
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
    if (producedTokens) {
        if (tokenizer_) {
            for (int id : result.tokenIds) {
                accumulatedRawTokenStrings_.push_back(
                    tokenizer_->rawToken(id).value_or("<id:" + std::to_string(id) + ">"));
            }
        }
        // The base frame is the count of windows decoded before this one times the frames decoded
        // per window, since processedChunks_ is incremented only at the end.
        const auto times =
            computeTokenTimestampsMs(static_cast<std::int64_t>(processedChunks_) * validOutputLen(chunkSize_),
                                     result.tokenFrames, frameDurationMs(chunkSize_));
        accumulatedTokenTimestampsMs_.insert(accumulatedTokenTimestampsMs_.end(), times.begin(), times.end());
    }
    // The callback runs inside the lock and receives the whole transcript since the last finish or
    // reset, not just this window's text.
    if (producedTokens && partialCallback_ && tokenizer_) partialCallback_(transcript());
    // Stream position advances by one hop per decoded window, including the padded window of
    // finish.
    totalSamplesProcessed_ += shiftSamples(chunkSize_);
    // Called before the increment, so the chunk numbers in its log are zero-based.
    applyEndOfUtteranceRule(result.eouDetected, producedTokens);
    ++processedChunks_;
}

// Any window that has text, or lacks the end-of-utterance token, cancels a pending candidate, so
// only an unbroken run of silent end-of-utterance windows can confirm.
void StreamingEouAsrManager::applyEndOfUtteranceRule(bool eouToken, bool producedTokens) {
    if (!eouToken || producedTokens) {
        eouFirstDetectedAt_.reset();
        return;
    }
    const std::int64_t position = totalSamplesProcessed_;
    if (!eouFirstDetectedAt_) {
        eouFirstDetectedAt_ = position;
        logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) +
                      ", starting debounce timer");
    }
    // The candidate start and the current position are converted from samples to ms at 16 kHz. For
    // example, a start at 32,000 samples and a position of 52,480 give 1,280 ms, which meets the
    // default debounce.
    const std::int64_t silenceMs = (position - *eouFirstDetectedAt_) * 1'000 / 16'000;
    // Once confirmed, the flag stays set until reset (finish does not clear it), so the callback
    // and timestamp fire at most once per stream.
    if (silenceMs < eouDebounceMs_ || eouDetected_) return;
    eouDetected_ = true;
    logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                 std::to_string(silenceMs) + "ms silence");
    // Records the confirming position, not the start of the candidate.
    accumulatedEouTimestampsMs_.push_back(position * 1'000 / 16'000);
    if (eouCallback_ && tokenizer_) eouCallback_(transcript());
}

} // namespace solvane
