// The array work of the English chunk pipeline: building the encoder's mel input from the carried-over
// mel frames and the chunk's frames, keeping the last frames for the next chunk, slicing one encoder
// frame and one decoder step, and the arg-max of the logits. Sources are read through the runtime's
// element-type- and stride-aware accessor; results are new contiguous 32-bit float arrays.
// Each function throws only when the runtime cannot create the result array.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace solvane::NemotronArrays {

// [1, melFeatures, totalMelFrames], zero-filled: the E frames of `melCache` (when given) at frames
// 0 to E-1, then frames 0 to n-1 of `mel` ([1, M, F]) at frames preEncodeCache onwards,
// n = min(totalMelFrames - preEncodeCache, F).
std::shared_ptr<coreml::MLMultiArray> prependMelCache(const coreml::MLMultiArray& mel,
                                                      const coreml::MLMultiArray* melCache,
                                                      std::int64_t melFeatures, std::int64_t totalMelFrames,
                                                      std::int64_t preEncodeCache);

// [1, M, k] holding the last k = min(F, preEncodeCache) frames of `mel` ([1, M, F]) in order.
std::shared_ptr<coreml::MLMultiArray> extractMelCache(const coreml::MLMultiArray& mel, std::int64_t preEncodeCache);

// [1, D, 1] holding column `timeIndex` of an encoder output [1, D, T].
std::shared_ptr<coreml::MLMultiArray> extractEncoderStep(const coreml::MLMultiArray& encoded, std::int64_t timeIndex);
// The same from the output's values already read in row-major order.
std::shared_ptr<coreml::MLMultiArray> extractEncoderStep(std::span<const float> encoded, std::int64_t dimension,
                                                         std::int64_t frames, std::int64_t timeIndex);

// [1, H, 1] holding position 0 of the last axis of a decoder output [1, H, U].
std::shared_ptr<coreml::MLMultiArray> sliceDecoderOutput(const coreml::MLMultiArray& decoderOut);

// The index of the largest element in row-major order; the first of equal maxima wins. -1 when empty.
std::int64_t argmax(const coreml::MLMultiArray& logits);

} // namespace solvane::NemotronArrays
