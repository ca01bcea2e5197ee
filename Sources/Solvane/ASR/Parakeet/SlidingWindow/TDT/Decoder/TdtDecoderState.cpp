/*
 * Makes the decoder's two LSTM arrays already zeroed, clears them back to zero in place, and swaps
 * in a decoder run's outputs. reset keeps the same array objects, so every holder of those arrays
 * sees the zeroes. update replaces the pointers instead of copying values.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/Shared/ANEMemoryUtils.hpp"

#include <algorithm>

namespace solvane {

namespace {

// Zeroed right after allocation, so a new state starts from zeros.
std::shared_ptr<coreml::MLMultiArray> makeStateArray(int decoderLayers) {
    auto array = ANEMemoryUtils::createAlignedArray({decoderLayers, 1, ASRConstants::decoderHiddenSize},
                                                    coreml::MLMultiArrayDataType::float32, true);
    zeroElements(*array);
    return array;
}

} // namespace

void zeroElements(coreml::MLMultiArray& array) {
    const std::int64_t n = array.count();
    // Only a contiguous Float32 array is filled through its raw pointer. Any other array is
    // cleared one linear index at a time through setValue, which follows its strides.
    if (array.isContiguous() && array.dataType() == coreml::MLMultiArrayDataType::float32) {
        std::fill_n(static_cast<float*>(array.dataPointer()), n, 0.0f);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i)
        array.setValue(i, 0.0);
}

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(makeStateArray(decoderLayers)), cellState(makeStateArray(decoderLayers)) {}

TdtDecoderState TdtDecoderState::make(int decoderLayers) {
    return TdtDecoderState(decoderLayers);
}

void TdtDecoderState::reset() {
    zeroElements(*hiddenState);
    zeroElements(*cellState);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const coreml::MLFeatureProvider& from) {
    // The field then points at the run's output array itself.
    if (auto h = coreml::multiArrayFeature(from, "h_out")) hiddenState = std::move(h);
    if (auto c = coreml::multiArrayFeature(from, "c_out")) cellState = std::move(c);
}

} // namespace solvane
