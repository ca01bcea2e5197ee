// Steps the SenseVoice and Paraformer recognizers share: the preprocessor run, the bucketed "speech" input
// of their encoders, taking a multi-array output, and reading output values after checking that the array
// holds as many as will be read. The models come from the network, so an output smaller than the reader
// needs is an error (ASRError.processingFailed naming the output and its shape), never a read past its end.
// `family` ("SenseVoice", "Paraformer") names the recognizer in messages.
#pragma once

#include "Solvane/ASR/SenseVoice/UtteranceModel.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace solvane::UtteranceSteps {

// The output `name` as a multi-array; throws ASRError.processingFailed "<family> <model> produced no `name`"
// when it is missing or not a multi-array.
std::shared_ptr<coreml::MLMultiArray> requireArray(const coreml::MLFeatureProvider& outputs,
                                                   const std::string& name, std::string_view family,
                                                   std::string_view model);

// "waveform" [1, N] = each sample x 32768 through the preprocessor; returns "features".
std::shared_ptr<coreml::MLMultiArray> runPreprocessor(const UtteranceModel& preprocessor,
                                                      std::span<const float> audio, std::string_view family);

// The frame count T of features [1, T, 560] (dimension 1). Throws for fewer than two dimensions.
std::int64_t featureFrames(const coreml::MLMultiArray& features, std::string_view family);

// "speech" [1, bucket, 560] of 32-bit floats: the first frames x 560 feature values, zeros after them.
// Throws when the features hold fewer values.
std::shared_ptr<coreml::MLMultiArray> makeSpeechInput(const coreml::MLMultiArray& features,
                                                      std::int64_t frames, std::int64_t bucket,
                                                      std::string_view family);

// A one-element 32-bit integer array.
std::shared_ptr<coreml::MLMultiArray> makeScalarInput(std::int32_t value);

// Throws ASRError.processingFailed when `array` has fewer than `minRank` dimensions or fewer than
// `minCount` values.
void requireValues(const coreml::MLMultiArray& array, const std::string& name, std::size_t minRank,
                   std::int64_t minCount, std::string_view family);

// The values of an array in logical row-major order: straight from storage when it is a contiguous array of
// 32-bit floats, otherwise converted once into a buffer of its own. Holds the array alive.
class FloatValues {
  public:
    explicit FloatValues(std::shared_ptr<coreml::MLMultiArray> array);
    FloatValues(const FloatValues&) = delete;
    FloatValues& operator=(const FloatValues&) = delete;
    std::span<const float> values() const { return values_; }
    float operator[](std::int64_t index) const { return values_[static_cast<std::size_t>(index)]; }

  private:
    std::shared_ptr<coreml::MLMultiArray> array_;
    std::vector<float> converted_;
    std::span<const float> values_;
};

// Logits [1, rows, classes, ...] read as element [0, row, class] (later dimensions at index 0): the checked
// values and the arg-max of a row, scanning from class 0 and replacing only on a strictly greater value (the
// lowest class wins a tie; a row of NaN gives 0). Throws when the logits have fewer than three dimensions or
// fewer values than `rows` rows need.
class LogitRows {
  public:
    LogitRows(std::shared_ptr<coreml::MLMultiArray> logits, const std::string& name, std::int64_t rows,
              std::string_view family);
    std::int64_t argmax(std::int64_t row) const;
    std::int64_t classes() const { return classes_; }

  private:
    FloatValues values_;
    std::int64_t classes_ = 0;
    std::int64_t inner_ = 1;
};

// The text form of a shape, "[1, 300, 560]".
std::string shapeText(const std::vector<std::int64_t>& shape);

} // namespace solvane::UtteranceSteps
