// A read-only view of the encoder output ([1, H, T] or [1, T, H], any non-negative strides) that copies one
// frame's H values into a step array. Every bound is checked once, when the view is made.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace solvane {

class EncoderFrameView {
  public:
    // Throws ASRError.processingFailed for a shape other than [1, H, T] / [1, T, H] with H =
    // expectedHiddenSize, no usable frame, a type other than Float32, or a negative stride. When both
    // dimensions equal H, axis 1 is the hidden axis.
    EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, int validLength,
                     int expectedHiddenSize);

    // Copies frame t into `destination`, consecutive values destinationStride elements apart. Throws for t
    // outside [0, count), a zero hidden stride, or a size or stride beyond 32 bits.
    void copyFrame(int t, float* destination, std::int64_t destinationStride) const;

    int hiddenSize = 0;
    int count = 0; // usable frames: min(time dimension, valid length)
    std::shared_ptr<coreml::MLMultiArray> array;
    int timeAxis = 0;
    int hiddenAxis = 0;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    std::int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;
};

// "[1, 188, 1024]"
std::string shapeList(const std::vector<std::int64_t>& shape);

} // namespace solvane
