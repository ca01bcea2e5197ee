/*
 * Checks a three-dimensional Float32 encoder output once, finding which of axes 1 and 2 holds the
 * hidden size, then records both strides and the usable frame count. It also proves that the
 * farthest element a frame copy can reach lies inside the array's storage. copyFrame then reads
 * one time row by offsets from the data pointer. It uses memcpy when both sides are dense, an
 * unrolled gather when only the destination is dense, and a strided loop otherwise.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace solvane {

// Joins the dimensions with ", " inside brackets, so an empty shape gives "[]".
std::string shapeList(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

namespace {

bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

} // namespace

EncoderFrameView::EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, int validLength,
                                   int expectedHiddenSize)
    : array(std::move(encoderOutput)) {
    const auto& shape = array->shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid encoder output shape: " + shapeList(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // Axis 1 is tested first, so [1, 1024, 188] with an expected size of 1024 gives hidden axis 1
    // and time axis 2.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeList(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    timeStride = array->strides()[static_cast<std::size_t>(timeAxis)];
    hiddenStride = array->strides()[static_cast<std::size_t>(hiddenAxis)];
    // A time dimension of 188 with validLength 150 gives 150 frames; a validLength of zero or
    // below gives fewer than one and throws.
    count = static_cast<int>(std::min<std::int64_t>(shape[static_cast<std::size_t>(timeAxis)], validLength));
    if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (array->dataType() != coreml::MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(coreml::toString(array->dataType())));
    // Element offsets are taken from the data pointer forward; a negative stride would address memory
    // before it, which the runtime never produces.
    if (timeStride < 0)
        throw ASRError::processingFailed("Unsupported negative encoder time stride: " +
                                         std::to_string(timeStride));
    if (hiddenStride < 0)
        throw ASRError::processingFailed("Unsupported negative encoder hidden stride: " +
                                         std::to_string(hiddenStride));
    // copyFrame adds this offset to every source address; it starts at zero here.
    timeBaseOffset = 0;
    hiddenSize = expectedHiddenSize;
    basePointer = static_cast<const float*>(array->dataPointer());
    // Example: 150 frames, time stride 1, hidden size 1024, hidden stride 188 give 149 + 1023 *
    // 188 = 192473, which must stay below the storage extent.
    const std::int64_t lastElement = (count - 1) * timeStride + (hiddenSize - 1) * hiddenStride;
    if (lastElement >= array->storageExtent())
        throw ASRError::processingFailed("Encoder output frames exceed its storage");
}

void EncoderFrameView::copyFrame(int t, float* destination, std::int64_t destinationStride) const {
    if (t < 0 || t >= count)
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(t));
    // A zero hidden stride would read the same element for every hidden index.
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Destination stride exceeds supported range");
    const float* source = basePointer + static_cast<std::int64_t>(t) * timeStride + timeBaseOffset;
    if (hiddenStride == 1 && destinationStride == 1) {
        // Skipped when the destination is the source itself, since memcpy must not copy a region
        // onto itself.
        if (source != destination)
            std::memcpy(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
        return;
    }
    const std::int64_t n = hiddenSize;
    if (destinationStride == 1) {
        // A hidden-major output: one value per time row. Four independent loads per step keep several
        // cache misses in flight.
        const std::int64_t s = hiddenStride;
        std::int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const float a = source[i * s], b = source[(i + 1) * s], c = source[(i + 2) * s],
                        d = source[(i + 3) * s];
            destination[i] = a;
            destination[i + 1] = b;
            destination[i + 2] = c;
            destination[i + 3] = d;
        }
        for (; i < n; ++i)
            destination[i] = source[i * s];
        return;
    }
    // The general case, for any other pair of strides.
    for (std::int64_t i = 0; i < n; ++i)
        destination[i * destinationStride] = source[i * hiddenStride];
}

} // namespace solvane
