// The model half of the keyword spotter: audio to CTC log-probabilities through the mel-spectrogram model and
// the encoder with its CTC head.
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcLogProbMath.hpp"

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"

#include <algorithm>
#include <cmath>

namespace solvane {

namespace {

using Matrix = std::vector<std::vector<float>>;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Builds the one-element int32 array used for the length inputs of both models.
std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->setValue(0, static_cast<double>(value));
    return array;
}

// Formats a shape as [1, 2, 3] for error messages.
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// The "audio" input as the front end declares it: [1, N] for a two-dimensional constraint, else [N]; fp16
// when declared so, else fp32.
std::shared_ptr<MLMultiArray> audioArray(const coreml::MLModel& model, const std::vector<float>& samples,
                                         std::int64_t used) {
    // The buffer is always maxModelSamples long whatever the input length. Only the first `used`
    // samples are copied and the rest stays zero, so `used` must not exceed samples.size().
    std::vector<std::int64_t> shape{CtcLogProbMath::maxModelSamples};
    MLMultiArrayDataType type = MLMultiArrayDataType::float32;
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    if (const auto audio = inputs.find("audio");
        audio != inputs.end() && audio->second.multiArrayConstraint) {
        if (audio->second.multiArrayConstraint->shape.size() == 2)
            shape = {1, CtcLogProbMath::maxModelSamples};
        if (audio->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16)
            type = MLMultiArrayDataType::float16;
    }
    auto array = MLMultiArray::make(shape, type);
    std::vector<float> padded(static_cast<std::size_t>(CtcLogProbMath::maxModelSamples), 0.0f);
    std::copy_n(samples.begin(), used, padded.begin());
    coreml::writeFloats(*array, padded);
    return array;
}

// A missing melLength falls back to the last axis of the features, and a length below 1 throws
// either way, so the encoder never gets an empty mel_length.
coreml::MLDictionaryFeatureProvider encoderInput(const std::shared_ptr<MLMultiArray>& features,
                                                 std::optional<std::int64_t> melLength) {
    if (!melLength) {
        if (features->shape().empty())
            throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
        melLength = features->shape().back();
    }
    if (*melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    std::map<std::string, coreml::MLFeatureValue> inputs{{"melspectrogram_features", features},
                                                         {"mel_length", int32Scalar(*melLength)}};
    try {
        auto one = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
        one->setValue(0, 1.0);
        inputs.emplace("input_1", one);
    } catch (const std::exception&) {
        // An encoder that declares no "input_1" does without it.
    }
    return coreml::MLDictionaryFeatureProvider(std::move(inputs));
}

// [1, T, V] or [1, V, 1, T] raw scores to log-probabilities, one row per frame.
Matrix logProbsOf(const MLMultiArray& output, std::int64_t blankId) {
    // Rank 3 reads as [1, T, V], with classes contiguous per frame. Rank 4 reads as [1, V, 1, T],
    // with frames contiguous per class, so class v at frame t sits at v * T + t; with T = 3, class
    // 2 at frame 1 is at index 7.
    const auto& shape = output.shape();
    std::int64_t frames = 0, classes = 0;
    bool classMajor = false;
    if (shape.size() == 3) {
        frames = shape[1];
        classes = shape[2];
    } else if (shape.size() == 4) {
        classes = shape[1];
        frames = shape[3];
        classMajor = true;
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeText(shape));
    }
    // A zero-length time or class axis gives an empty matrix rather than an error.
    if (frames < 1 || classes < 1) return {};
    const std::vector<float> values = coreml::readFloats(output); // batch 0 leads in row-major order
    Matrix rows(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(classes)));
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t v = 0; v < classes; ++v)
            rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)] =
                values[static_cast<std::size_t>(classMajor ? v * frames + t : t * classes + v)];
    // Each frame is normalized with the configured temperature, and the blank class is then
    // lowered by blankBias.
    return CtcLogProbMath::applyLogSoftmax(rows, blankId, ContextBiasingConstants::ctcTemperature,
                                           ContextBiasingConstants::blankBias);
}

} // namespace

CtcKeywordSpotter::LogProbResult
CtcKeywordSpotter::computeWithStagedModels(const std::vector<float>& samples) const {
    // Both models must be loaded, so a spotter built from a blank id alone throws here.
    if (!models_.melSpectrogram || !models_.encoder) throw ASRError::notInitialized();
    // At most one model buffer of samples is used, and longer input is cut here.
    // spotKeywordsWithLogProbs therefore sends longer audio through computeLogProbsChunked
    // instead.
    const std::int64_t used =
        std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), CtcLogProbMath::maxModelSamples);
    const coreml::MLPredictionOptions options; // no output backings
    const coreml::MLDictionaryFeatureProvider melInput(
        {{"audio", audioArray(*models_.melSpectrogram, samples, used)}, {"audio_length", int32Scalar(used)}});
    const auto melOutput = models_.melSpectrogram->prediction(melInput, options);
    const auto features = coreml::multiArrayFeature(*melOutput, "melspectrogram_features");
    if (!features)
        throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    // mel_length comes from the model's own output when it has one, else from the last axis of the
    // features. For rank-4 features the third axis overrides both, because that check runs last.
    std::optional<std::int64_t> melLength;
    if (const auto length = coreml::multiArrayFeature(*melOutput, "mel_length");
        length && length->count() >= 1)
        melLength = static_cast<std::int64_t>(length->doubleValue(0));
    else if (!features->shape().empty())
        melLength = features->shape().back();
    if (features->shape().size() == 4) melLength = features->shape()[2];

    const auto encoderOutput = models_.encoder->prediction(encoderInput(features, melLength), options);
    // The raw head output is read first, and ctc_head_output is the fallback. Either one goes
    // through the log-softmax in logProbsOf.
    auto head = coreml::multiArrayFeature(*encoderOutput, "ctc_head_raw_output");
    if (!head) head = coreml::multiArrayFeature(*encoderOutput, "ctc_head_output");
    if (!head)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");

    LogProbResult result;
    // Rows beyond the real audio are trimmed in proportion to the samples used, so the zero
    // padding never yields frames that can be scored.
    result.logProbs = CtcLogProbMath::trimLogProbs(logProbsOf(*head, blankId_), used);
    result.totalFrames = static_cast<std::int64_t>(result.logProbs.size());
    result.audioSamplesUsed = used;
    // This is seconds per frame over the real audio: 160,000 samples over 1,000 frames at 16 kHz
    // give 0.01 s. With no frames it stays 0.
    if (result.totalFrames > 0)
        result.frameDuration = (static_cast<double>(used) / static_cast<double>(result.totalFrames)) /
                               static_cast<double>(sampleRate);
    return result;
}

CtcKeywordSpotter::LogProbResult
CtcKeywordSpotter::computeLogProbsChunked(const std::vector<float>& samples) const {
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<LogProbResult> chunks;
    // Each chunk gets a full staged pass of its own, padded and trimmed as a single call would be.
    for (const auto& [begin, end] : CtcLogProbMath::chunkRanges(count))
        chunks.push_back(
            computeWithStagedModels(std::vector<float>(samples.begin() + begin, samples.begin() + end)));
    // The first chunk's frame duration stands for every chunk. If it is not positive, the whole
    // result is empty.
    if (chunks.empty() || !(chunks.front().frameDuration > 0.0)) return {};

    const double frameDuration = chunks.front().frameDuration;
    // The overlap in frames is truncated. For example, 32,000 samples at 16 kHz are 2 s, which at
    // 0.08 s per frame is 25 frames.
    const auto overlapFrames =
        static_cast<std::int64_t>(static_cast<double>(CtcLogProbMath::chunkOverlapSamples) /
                                  static_cast<double>(sampleRate) / frameDuration);
    Matrix joined;
    for (const LogProbResult& chunk : chunks) {
        // Chunks without rows are skipped, so they neither average nor append anything.
        if (chunk.logProbs.empty()) continue;
        CtcLogProbMath::appendChunk(joined, chunk.logProbs, overlapFrames);
    }
    LogProbResult result;
    result.totalFrames = static_cast<std::int64_t>(joined.size());
    result.logProbs = std::move(joined);
    result.frameDuration = frameDuration;
    // audioSamplesUsed counts every input sample, unlike the per-chunk results.
    result.audioSamplesUsed = count;
    return result;
}

SpotKeywordsResult
CtcKeywordSpotter::spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                            const CustomVocabularyContext& customVocabulary,
                                            std::optional<float> minScore) const {
    // Empty audio returns a default result without running either model.
    if (audioSamples.empty()) return {};
    // Only input longer than one model buffer is chunked; anything up to that length runs as one
    // padded pass.
    const LogProbResult computed =
        static_cast<std::int64_t>(audioSamples.size()) > CtcLogProbMath::maxModelSamples
            ? computeLogProbsChunked(audioSamples)
            : computeWithStagedModels(audioSamples);
    if (computed.logProbs.empty()) return {};
    return spotKeywordsFromLogProbs(computed.logProbs, computed.frameDuration, customVocabulary, minScore);
}

} // namespace solvane
