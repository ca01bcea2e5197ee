/*
 * Shared steps for the SenseVoice and Paraformer recognizers that turn audio into model inputs and
 * read model outputs without reading past their ends. runPreprocessor scales the samples into a
 * "waveform" and takes "features". featureFrames and makeSpeechInput then copy those features into
 * a "speech" array of a chosen bucket length, and LogitRows reads a decoder's logits through
 * FloatValues. Every reader first passes through requireValues, which turns a too-small or
 * too-low-rank output into ASRError::processingFailed naming the output and its shape.
 */
#include "Solvane/ASR/SenseVoice/UtteranceSteps.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"

#include "Platform/CoreML/MLFeatureProvider.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace solvane::UtteranceSteps {

namespace {

// Values per feature frame: a speech input of T frames holds T x 560 floats, so 300 frames need
// 168000.
constexpr std::int64_t kFeatureDim = 560;
constexpr float kWaveformScale = 32768.0f;

std::string family(std::string_view name) {
    return std::string(name);
}

} // namespace

// Comma-separated dimensions; an empty shape gives "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::shared_ptr<coreml::MLMultiArray> requireArray(const coreml::MLFeatureProvider& outputs,
                                                   const std::string& name, std::string_view familyName,
                                                   std::string_view model) {
    auto array = coreml::multiArrayFeature(outputs, name);
    if (!array)
        throw ASRError::processingFailed(family(familyName) + " " + std::string(model) + " produced no `" +
                                         name + "`");
    return array;
}

std::shared_ptr<coreml::MLMultiArray> runPreprocessor(const UtteranceModel& preprocessor,
                                                      std::span<const float> audio,
                                                      std::string_view familyName) {
    // One row holding all the samples: a sample of 0.5 is written as 16384 and -1.0 as -32768.
    auto waveform = coreml::MLMultiArray::make({1, static_cast<std::int64_t>(audio.size())},
                                               coreml::MLMultiArrayDataType::float32);
    auto* samples = static_cast<float*>(waveform->dataPointer());
    for (std::size_t i = 0; i < audio.size(); ++i)
        samples[i] = audio[i] * kWaveformScale;
    const coreml::MLDictionaryFeatureProvider inputs({{"waveform", coreml::MLFeatureValue(waveform)}});
    // The result is taken by name, so a model without a "features" output throws here rather than
    // in a later step.
    return requireArray(*preprocessor.prediction(inputs), "features", familyName, "preprocessor");
}

void requireValues(const coreml::MLMultiArray& array, const std::string& name, std::size_t minRank,
                   std::int64_t minCount, std::string_view familyName) {
    // Rank is checked first so that callers may index shape() up to minRank - 1 once this returns.
    // Example: features [1, 300, 560] pass with minCount 168000, while the same shape with
    // minCount 200000 throws, quoting 168000 values.
    if (array.shape().size() < minRank)
        throw ASRError::processingFailed(family(familyName) + " output `" + name + "` of shape " +
                                         shapeText(array.shape()) + " has fewer than " +
                                         std::to_string(minRank) + " dimensions");
    if (array.count() < minCount)
        throw ASRError::processingFailed(
            family(familyName) + " output `" + name + "` of shape " + shapeText(array.shape()) + " holds " +
            std::to_string(array.count()) + " values; " + std::to_string(minCount) + " needed");
}

std::int64_t featureFrames(const coreml::MLMultiArray& features, std::string_view familyName) {
    // A minCount of 0 checks only the rank, which is all that reading dimension 1 needs.
    requireValues(features, "features", 2, 0, familyName);
    return features.shape()[1];
}

std::shared_ptr<coreml::MLMultiArray> makeSpeechInput(const coreml::MLMultiArray& features,
                                                      std::int64_t frames, std::int64_t bucket,
                                                      std::string_view familyName) {
    const std::int64_t values = frames * kFeatureDim;
    // The count is checked before the copy, so a shorter output throws instead of being read past
    // its end.
    requireValues(features, "features", 2, values, familyName);
    auto speech = coreml::MLMultiArray::make({1, bucket, kFeatureDim}, coreml::MLMultiArrayDataType::float32);
    auto* out = static_cast<float*>(speech->dataPointer());
    // A contiguous float32 array is copied in one block; any other layout or type goes value by
    // value through floatValue, which takes a logical index.
    if (features.dataType() == coreml::MLMultiArrayDataType::float32 && features.isContiguous()) {
        std::memcpy(out, features.dataPointer(), static_cast<std::size_t>(values) * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < values; ++i)
            out[i] = features.floatValue(i);
    }
    return speech;
}

std::shared_ptr<coreml::MLMultiArray> makeScalarInput(std::int32_t value) {
    auto array = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    *static_cast<std::int32_t*>(array->dataPointer()) = value;
    return array;
}

// values_ points either into the array's own storage or into converted_. array_ keeps the first
// alive, and copying is deleted because a copy's span would still point into the original's
// buffer.
FloatValues::FloatValues(std::shared_ptr<coreml::MLMultiArray> array) : array_(std::move(array)) {
    const auto count = static_cast<std::size_t>(array_->count());
    if (array_->dataType() == coreml::MLMultiArrayDataType::float32 && array_->isContiguous()) {
        values_ = {static_cast<const float*>(array_->dataPointer()), count};
    } else {
        converted_ = coreml::readFloats(*array_);
        values_ = converted_;
    }
}

namespace {

// The values of one element [0, row, class]: the product of the dimensions past the third.
std::int64_t trailingSize(const coreml::MLMultiArray& logits) {
    std::int64_t size = 1;
    for (std::size_t d = 3; d < logits.shape().size(); ++d)
        size *= logits.shape()[d];
    return size;
}

// The logits after checking their rank, then their count for `rows` rows.
std::shared_ptr<coreml::MLMultiArray> checkedLogits(std::shared_ptr<coreml::MLMultiArray> logits,
                                                    const std::string& name, std::int64_t rows,
                                                    std::string_view familyName) {
    // The rank check comes first because the count check below reads shape()[2]. For logits [1,
    // 10, 5, 2] and 10 rows, the count needed is 10 x 5 x 2 = 100.
    requireValues(*logits, name, 3, 0, familyName);
    requireValues(*logits, name, 3, rows * logits->shape()[2] * trailingSize(*logits), familyName);
    return logits;
}

} // namespace

LogitRows::LogitRows(std::shared_ptr<coreml::MLMultiArray> logits, const std::string& name, std::int64_t rows,
                     std::string_view familyName)
    : values_(checkedLogits(logits, name, rows, familyName)) {
    classes_ = logits->shape()[2];
    inner_ = trailingSize(*logits);
}

std::int64_t LogitRows::argmax(std::int64_t row) const {
    std::int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    for (std::int64_t v = 0; v < classes_; ++v) {
        // Element [0, row, v, 0, ...] in row-major order: for logits [1, 10, 5, 2], row 3 and
        // class 4 read index (3 x 5 + 4) x 2 = 38.
        const float value = values_[(row * classes_ + v) * inner_];
        if (value > bestValue) {
            bestValue = value;
            best = v;
        }
    }
    return best;
}

} // namespace solvane::UtteranceSteps
