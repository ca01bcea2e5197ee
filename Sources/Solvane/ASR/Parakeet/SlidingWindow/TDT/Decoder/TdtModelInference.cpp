/*
 * Checks and reshapes the decoder and joint model outputs for the greedy decoding loop.
 * normalizeDecoderProjection checks the decoder's rank-3 float projection and finds which of axes
 * 1 and 2 holds the hidden size. It then copies that vector into a {1, hidden, 1} float array,
 * reusing one when given. runJointPrepared copies one encoder frame into the joint's input, makes
 * sure the prediction options bind the three output backings, runs the joint model and passes the
 * result to readJointDecision, which checks the scalar outputs and, on request, the paired top-K
 * lists. A malformed shape or type, or a missing required output, throws
 * ASRError.processingFailed.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/Shared/ANEMemoryUtils.hpp"

#include <cstring>
#include <limits>
#include <string>

namespace solvane {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Width of the decoder hidden vector; the projection's hidden axis is the one whose length equals
// this.
constexpr int kDecoderHidden = ASRConstants::decoderHiddenSize;

// True when v lies in the signed 32-bit range; strides outside it are rejected below.
bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Formats a shape as its dimensions joined by "x", e.g. {1, 8, 1} gives "1x8x1"; an empty shape
// gives an empty string.
std::string joinedDims(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? "x" : "") + std::to_string(shape[i]);
    return text;
}

// The data type as its raw integer value, for error messages.
std::string typeRaw(MLMultiArrayDataType type) {
    return std::to_string(static_cast<std::int32_t>(type));
}

} // namespace

// The hidden vector may lie along axis 1 or axis 2. Either way it is copied into one [1, hidden,
// 1] float32 array, so later code sees a single layout. A given destination must already have that
// shape and type; without one, a new aligned array is created.
std::shared_ptr<MLMultiArray>
TdtModelInference::normalizeDecoderProjection(const MLMultiArray& projection,
                                              std::shared_ptr<MLMultiArray> destination) const {
    const auto& shape = projection.shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeList(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(coreml::toString(projection.dataType())));
    int hiddenAxis = 0;
    int timeAxis = 0;
    // Axis 2 is tested first. If both axes equal the hidden size, axis 2 is taken as hidden and
    // axis 1 as time, and the time check below then fails unless that size is 1.
    if (shape[2] == kDecoderHidden) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == kDecoderHidden) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeList(shape));
    }
    // A time length of 1 means exactly one step's hidden vector is copied.
    if (shape[static_cast<std::size_t>(timeAxis)] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeList(shape));
    if (destination) {
        if (destination->dataType() != MLMultiArrayDataType::float32 ||
            destination->shape() != std::vector<std::int64_t>{1, kDecoderHidden, 1})
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                             joinedDims(destination->shape()));
    } else {
        destination =
            ANEMemoryUtils::createAlignedArray({1, kDecoderHidden, 1}, MLMultiArrayDataType::float32, true);
    }
    // Strides are read from the arrays rather than assumed, so a non-contiguous layout on either
    // side is still copied element by element.
    const std::int64_t destinationStride = destination->strides()[1];
    const std::int64_t sourceStride = projection.strides()[static_cast<std::size_t>(hiddenAxis)];
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride))
        throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    // Both strides address forward from the data pointer; the runtime never gives negative ones.
    if (sourceStride < 0 || destinationStride < 0)
        throw ASRError::processingFailed("Unsupported negative decoder projection stride");
    const float* source = static_cast<const float*>(projection.dataPointer());
    float* target = static_cast<float*>(destination->dataPointer());
    // When both sides are contiguous, one block copy suffices. It is skipped when source and
    // target are the same buffer, since memcpy on overlapping memory is undefined.
    if (sourceStride == 1 && destinationStride == 1) {
        if (source != target) std::memcpy(target, source, kDecoderHidden * sizeof(float));
    } else {
        // Element i sits at i times the stride in each array, e.g. with source stride 1 and
        // destination stride 4, source[2] goes to target[8].
        for (std::int64_t i = 0; i < kDecoderHidden; ++i)
            target[i * destinationStride] = source[i * sourceStride];
    }
    return destination;
}

TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, int timeIndex, const MLMultiArray& /*preparedDecoderStep*/,
    const coreml::MLModel& model, MLMultiArray& /*encoderStep*/, float* encoderDestPtr,
    std::int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
    const std::shared_ptr<MLMultiArray>& tokenIdBacking,
    const std::shared_ptr<MLMultiArray>& tokenProbBacking,
    const std::shared_ptr<MLMultiArray>& durationBacking, bool needsTopK) {
    // The provider wraps the encoder and decoder step arrays; the frame goes straight into the former.
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
    // Blank runs keep the backings of the previous evaluation; only a decoder run in between replaces them.
    auto& backings = predictionOptions.outputBackings;
    // A binding counts only when the map holds this exact array pointer under that name; equal
    // contents in another array do not count.
    const auto holds = [&](const char* name, const std::shared_ptr<MLMultiArray>& array) {
        const auto found = backings.find(name);
        return found != backings.end() && found->second == array;
    };
    // The map is rebuilt only when its size or any binding differs, so repeated calls with the
    // same backings leave the options as they are.
    if (backings.size() != 3 || !holds("token_id", tokenIdBacking) ||
        !holds("token_prob", tokenProbBacking) || !holds("duration", durationBacking))
        backings = {
            {"token_id", tokenIdBacking}, {"token_prob", tokenProbBacking}, {"duration", durationBacking}};
    // Optional hook run before each joint prediction, tagged with Stage::joint.
    if (beforePrediction) beforePrediction(Stage::joint);
    const auto output = model.prediction(inputProvider, predictionOptions);
    return readJointDecision(*output, needsTopK);
}

// Each of token_id, token_prob and duration must exist and hold exactly one element; the rank is
// not checked, so both [1] and [1, 1, 1] pass.
TdtJointDecision TdtModelInference::readJointDecision(const coreml::MLFeatureProvider& output,
                                                      bool needsTopK) {
    const auto tokenId = coreml::multiArrayFeature(output, "token_id");
    if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
    const auto tokenProb = coreml::multiArrayFeature(output, "token_prob");
    if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
    const auto duration = coreml::multiArrayFeature(output, "duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    TdtJointDecision decision;
    decision.tokenId = tokenId->int32Value(0);
    decision.probability = tokenProb->floatValue(0);
    decision.durationBin = duration->int32Value(0);
    // Without needsTopK, the top-K fields stay empty even when the model outputs them.
    if (!needsTopK) return decision;
    auto ids = extractInt32Array(output, "top_k_ids");
    auto logits = extractFloat32Array(output, "top_k_logits");
    // Exactly one list present is an error; with both absent, the decision carries no top-K.
    if (ids.has_value() != logits.has_value())
        throw ASRError::processingFailed(
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    // Equal lengths keep each id paired with its logit by position.
    if (ids && ids->size() != logits->size())
        throw ASRError::processingFailed(
            "Joint decision top-K length mismatch: " + std::to_string(ids->size()) + " vs " +
            std::to_string(logits->size()));
    decision.topKIds = std::move(ids);
    decision.topKLogits = std::move(logits);
    return decision;
}

// An absent key yields nullopt, while a present array of another type throws, e.g. "Expected Int32
// for top_k_ids, got " followed by the raw type number.
std::optional<std::vector<int>> TdtModelInference::extractInt32Array(const coreml::MLFeatureProvider& from,
                                                                     const std::string& key) {
    const auto array = coreml::multiArrayFeature(from, key);
    if (!array) return std::nullopt;
    if (array->dataType() != MLMultiArrayDataType::int32)
        throw ASRError::processingFailed("Expected Int32 for " + key + ", got " + typeRaw(array->dataType()));
    const auto values = coreml::readInt32s(*array);
    return std::vector<int>(values.begin(), values.end());
}

// Same rule as extractInt32Array, for float32 outputs: absent gives nullopt, a wrong type throws.
std::optional<std::vector<float>>
TdtModelInference::extractFloat32Array(const coreml::MLFeatureProvider& from, const std::string& key) {
    const auto array = coreml::multiArrayFeature(from, key);
    if (!array) return std::nullopt;
    if (array->dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Expected Float32 for " + key + ", got " +
                                         typeRaw(array->dataType()));
    return coreml::readFloats(*array);
}

} // namespace solvane
