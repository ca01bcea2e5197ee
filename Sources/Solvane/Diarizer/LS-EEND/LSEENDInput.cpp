/*
 * Prepares and serves the inputs for one LS-EEND prediction. The constructor allocates the
 * feature, mask and probability arrays and adopts a state or builds a zero one. It then points the
 * prediction options' output backings at the probability array and at the state's six arrays. Each
 * `*_new` output therefore lands in the same array that featureValue serves under the matching
 * input name, and the state moves forward with no copy. loadInputs copies one chunk's mask and
 * features in and records how many leading output rows are warm-up.
 */
#include "Solvane/Diarizer/LS-EEND/LSEENDInput.hpp"

#include "Solvane/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Solvane/Shared/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstring>

namespace solvane {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

void loadDense(MLMultiArray& array, std::span<const float> values) {
    // The check compares against count(), the logical element count. memcpy then writes the values
    // in order from the first element, so a padded or strided layout would not receive them
    // element by element.
    if (static_cast<std::int64_t>(values.size()) != array.count())
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(values.size()) +
                                            " expected=" + std::to_string(array.count()));
    // An empty span is skipped so memcpy is never given a possibly null source pointer.
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size_bytes());
}

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(metadata)) {
    // With a state passed in, nothing has checked the metadata yet. It must pass before its sizes
    // are used for the allocations below.
    metadata.validate();
    melFeatures_ = MLMultiArray::make({1, metadata.melFrames(), metadata.nMels}, MLMultiArrayDataType::float32);
    decoderMask_ = MLMultiArray::make({metadata.chunkSize}, MLMultiArrayDataType::float32);
    // probs is the only output that is not part of the state. Its aligned layout may pad the last
    // dimension, which is why predict reads it through its strides.
    outputProbs_ = ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      MLMultiArrayDataType::float32, false);
    // This runs last because the backings capture the shared pointers, which must already exist.
    repointOutputBackings();
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    // Without repointing, the next prediction would still write into the previous state's arrays
    // while the inputs read the new ones.
    repointOutputBackings();
}

void LSEENDInput::repointOutputBackings() {
    // The keys are model output names. Each `*_new` entry reuses the array served for the matching
    // input, so predictions update the state in place.
    predictionOptions_.outputBackings = {
        {"probs", outputProbs_},
        {"enc_kv_new", state_.encRetKv},
        {"enc_scale_new", state_.encRetScale},
        {"enc_conv_cache_new", state_.encConvCache},
        {"cnn_window_new", state_.cnnWindow},
        {"dec_kv_new", state_.decRetKv},
        {"dec_scale_new", state_.decRetScale},
    };
}

std::set<std::string> LSEENDInput::featureNames() const {
    return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale",
            "valid_mask"};
}

std::optional<coreml::MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return coreml::MLFeatureValue(melFeatures_);
    if (name == "enc_kv") return coreml::MLFeatureValue(state_.encRetKv);
    if (name == "enc_scale") return coreml::MLFeatureValue(state_.encRetScale);
    if (name == "enc_conv_cache") return coreml::MLFeatureValue(state_.encConvCache);
    if (name == "cnn_window") return coreml::MLFeatureValue(state_.cnnWindow);
    if (name == "dec_kv") return coreml::MLFeatureValue(state_.decRetKv);
    if (name == "dec_scale") return coreml::MLFeatureValue(state_.decRetScale);
    if (name == "valid_mask") return coreml::MLFeatureValue(decoderMask_);
    // Any other name is reported as absent.
    return std::nullopt;
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    loadDense(*decoderMask_, decoderMask);
    loadDense(*melFeatures_, melFeatures);
    // == 0 holds for positive and negative zero alike.
    warmupFrames_ = warmupFrames.value_or(
        std::count_if(decoderMask.begin(), decoderMask.end(), [](float v) { return v == 0.0f; }));
}

} // namespace solvane
