/*
 * Drives one transcription from audio to text. features() runs the mel front end and fits its
 * output to the encoder's 3500 frames, runEncoder() packs those frames into a Core ML input and
 * returns the hidden states with the number of frames that carry audio, the decoding loop turns
 * them into token ids, and the vocabulary turns the ids into text. transcribeLong() repeats this
 * over overlapping windows and merges each window's ids into the tokens gathered so far. The
 * pipeline's mutex makes calls on one instance take turns.
 */
#include "Solvane/ASR/Cohere/CoherePipeline.hpp"

#include "Solvane/ASR/Cohere/CohereAsrError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

namespace solvane {

namespace {

constexpr int kMelFrames = 3500;    // the encoder's fixed input
// Used with kMelFrames to scale the mel feature length to encoder frames.
constexpr int kEncoderFrames = 438; // what a full input becomes
constexpr std::size_t kWindowSamples = CohereAsrConfig::maxSamples;
// 30 s at 16 kHz; with 35 s windows, neighbouring windows share 80000 samples.
constexpr std::size_t kHopSamples = 480000; // 30 s
constexpr int kMergeWindowTokens = 32;
constexpr int kMergeMinMatch = 4;

using Clock = std::chrono::steady_clock;

// Both models are needed before any work starts.
void requireModels(const CoherePipeline::LoadedModels& models) {
    if (!models.encoder || !models.decoder)
        throw CohereAsrError::invalidInput("The encoder or decoder is not loaded");
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel)
    : melExtractor_(std::move(mel)) {
    if (!melExtractor_) throw CohereAsrError::invalidInput("No mel front end");
    // The row count has to match the encoder's fixed input of 128 mel rows.
    if (melExtractor_->config().nMels != CohereAsrConfig::numMelBins) {
        throw CohereAsrError::invalidInput(
            "The mel front end gives " + std::to_string(melExtractor_->config().nMels) +
            " mel bins; the encoder takes " + std::to_string(CohereAsrConfig::numMelBins));
    }
}

CohereMelSpectrogram::Fitted CoherePipeline::features(std::span<const float> audio) const {
    CohereMelSpectrogram::Output output = melExtractor_->compute(audio);
    CohereMelSpectrogram::Fitted fitted =
        CohereMelSpectrogram::padOrTruncate(std::move(output.mel), output.validFrames, kMelFrames);
    // Fewer samples than one hop leave no valid frame.
    if (fitted.featureLength < 1)
        throw CohereAsrError::invalidInput("Audio too short to extract mel features");
    return fitted;
}

int CoherePipeline::encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames,
                                       int encoderFrames) {
    // 100 feature frames give ceil(100 * 438 / 3500) = ceil(12.51) = 13 encoder frames, and a full
    // 3500 give 438; the result is capped at the encoder's real length and is at least 1.
    const double scaled = std::ceil(static_cast<double>(featureLength) * encoderFrames / melFrames);
    return std::max(1, static_cast<int>(std::min<double>(encoderSeqLen, scaled)));
}

std::pair<std::shared_ptr<coreml::MLMultiArray>, int>
CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                           const CohereModel& encoder) {
    const auto rows = static_cast<std::size_t>(CohereAsrConfig::numMelBins);
    // Rows longer than 3500 are allowed, since only their first 3500 values are copied.
    if (paddedMel.size() != rows || std::any_of(paddedMel.begin(), paddedMel.end(),
                                                [](const auto& row) { return row.size() < kMelFrames; })) {
        throw CohereAsrError::invalidInput("The encoder takes 128 mel rows of at least 3500 frames");
    }
    auto features = coreml::MLMultiArray::make({1, CohereAsrConfig::numMelBins, kMelFrames},
                                               coreml::MLMultiArrayDataType::float32);
    auto* data = static_cast<float*>(features->dataPointer());
    // Row m fills elements m * 3500 onward, matching the [1, 128, 3500] layout.
    for (std::size_t m = 0; m < rows; ++m)
        std::memcpy(data + m * kMelFrames, paddedMel[m].data(), kMelFrames * sizeof(float));
    auto length = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    *static_cast<std::int32_t*>(length->dataPointer()) = featureLength;

    const auto outputs =
        encoder.prediction(coreml::MLDictionaryFeatureProvider(std::map<std::string, coreml::MLFeatureValue>{
            {"input_features", features}, {"feature_length", length}}));
    auto hidden = coreml::multiArrayFeature(*outputs, "hidden_states");
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    if (hidden->shape().size() < 2)
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has no frame axis");
    // The frame count comes from the output's second axis, not from kEncoderFrames.
    const auto encoderSeqLen = static_cast<int>(hidden->shape()[1]);
    return {std::move(hidden), encoderValidFrames(featureLength, encoderSeqLen, kMelFrames, kEncoderFrames)};
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio,
                                                               const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               int maxNewTokens, float repetitionPenalty,
                                                               int noRepeatNgram) {
    // One transcription at a time on this pipeline.
    std::lock_guard lock(mutex_);
    requireModels(models);
    const auto t0 = Clock::now();
    // The features cover all of the audio; padOrTruncate keeps the first 3500 frames.
    const CohereMelSpectrogram::Fitted fitted = features(audio);
    const auto tE0 = Clock::now();
    const auto [hidden, validFrames] = runEncoder(fitted.mel, fitted.featureLength, *models.encoder);
    const auto tE1 = Clock::now();
    std::vector<int> ids =
        decodeCacheExternal(hidden, validFrames, language, maxNewTokens, repetitionPenalty, noRepeatNgram,
                            *models.decoder, usesStaticSelfMask(models.decoderVariant));
    const auto tD1 = Clock::now();
    std::string text = convertTokensToText(ids, models.vocabulary);
    const auto tEnd = Clock::now();
    // The encoder and decoder times leave out feature extraction; the total includes it and the
    // text conversion.
    return {std::move(text), std::move(ids), secondsBetween(tE0, tE1), secondsBetween(tE1, tD1),
            secondsBetween(t0, tEnd)};
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   int maxNewTokens, float repetitionPenalty,
                                                                   int noRepeatNgram) {
    // Short audio is handed to transcribe() before the lock is taken, since transcribe() locks the
    // same non-recursive mutex.
    if (audio.size() <= kWindowSamples) {
        return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    }
    std::lock_guard lock(mutex_);
    requireModels(models);
    const auto t0 = Clock::now();
    std::vector<int> merged;
    double encoderSeconds = 0.0, decoderSeconds = 0.0;
    // 1000000 samples give a window at 0 of 560000 samples and one at 480000 of 520000; the second
    // reaches the end, so the loop stops.
    for (std::size_t start = 0;; start += kHopSamples) {
        const std::span<const float> window =
            audio.subspan(start, std::min(kWindowSamples, audio.size() - start));
        const CohereMelSpectrogram::Fitted fitted = features(window);
        const auto tE0 = Clock::now();
        const auto [hidden, validFrames] = runEncoder(fitted.mel, fitted.featureLength, *models.encoder);
        const auto tE1 = Clock::now();
        const std::vector<int> ids =
            decodeCacheExternal(hidden, validFrames, language, maxNewTokens, repetitionPenalty, noRepeatNgram,
                                *models.decoder, usesStaticSelfMask(models.decoderVariant));
        const auto tD1 = Clock::now();
        encoderSeconds += secondsBetween(tE0, tE1);
        decoderSeconds += secondsBetween(tE1, tD1);
        // The first window merges into an empty stream; each later one drops ids that repeat the
        // overlap.
        merged = mergeTokenStreams(merged, ids, kMergeWindowTokens, kMergeMinMatch);
        if (start + kWindowSamples >= audio.size()) break;
    }
    std::string text = convertTokensToText(merged, models.vocabulary);
    // The total also covers merging and text conversion.
    return {std::move(text), std::move(merged), encoderSeconds, decoderSeconds,
            secondsBetween(t0, Clock::now())};
}

} // namespace solvane
