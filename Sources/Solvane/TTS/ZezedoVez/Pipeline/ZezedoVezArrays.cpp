/*
 * Builds fresh MLMultiArrays from spans or from other arrays, and reads arrays back as 32-bit
 * floats. Each builder first checks that the shape's element product equals the number of values.
 * It then makes a new array with MLMultiArray::make and fills it in one of three ways: raw bytes
 * by memcpy, a vector fp32/fp16 conversion through vdsp, or the per-element genericCopy.
 * isContiguous decides between the byte-level paths and the per-element path, both for copies and
 * for readFloats.
 */
#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezArrays.hpp"

#include "Platform/Accelerate/Vector.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace solvane::ZezedoVezArrays {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The product of the dimensions. An empty shape gives 1, any 0 dimension gives 0, and {1, 5} gives
// 5.
std::int64_t elementCount(const Shape& shape) {
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape)
        count *= dimension;
    return count;
}

// For example, shape {1, 128} with 127 values throws "array of 128 elements given 127 values".
void requireCount(const Shape& shape, std::int64_t have) {
    const std::int64_t want = elementCount(shape);
    if (want != have) {
        throw std::invalid_argument("array of " + std::to_string(want) + " elements given " +
                                    std::to_string(have) + " values");
    }
}

// Copies count * elementSize(type) bytes verbatim, so the values must already be in the layout of
// `type`.
ArrayPtr fromBytes(const Shape& shape, MLMultiArrayDataType type, const void* bytes, std::size_t count) {
    requireCount(shape, static_cast<std::int64_t>(count));
    ArrayPtr array = MLMultiArray::make(shape, type);
    // An empty span skips memcpy, so its data pointer is never read.
    if (count > 0) std::memcpy(array->dataPointer(), bytes, count * coreml::elementSize(type));
    return array;
}

// The slow path: each element read by linear index through the source's strides and type.
void genericCopy(const MLMultiArray& source, MLMultiArray& destination, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i)
        destination.setValue(i, source.floatValue(i));
}

// Only element counts are compared, so `shape` may differ from the source's shape when the
// products match, e.g. a {2, 3} source copied into {6}.
ArrayPtr convertedCopy(const Shape& shape, const MLMultiArray& source, MLMultiArrayDataType type) {
    requireCount(shape, source.count());
    ArrayPtr array = MLMultiArray::make(shape, type);
    const std::int64_t count = source.count();
    const auto n = static_cast<std::size_t>(count);
    // The byte and vector paths treat each buffer as one run of n elements, so a strided array on
    // either side takes the per-element path.
    if (!isContiguous(source) || !isContiguous(*array)) {
        genericCopy(source, *array, count);
    } else if (source.dataType() == type) {
        if (n > 0) std::memcpy(array->dataPointer(), source.dataPointer(), n * coreml::elementSize(type));
    } else if (type == MLMultiArrayDataType::float16 && source.dataType() == MLMultiArrayDataType::float32) {
        vdsp::convertFloatToHalf(static_cast<const float*>(source.dataPointer()),
                                 static_cast<_Float16*>(array->dataPointer()), n);
    } else if (type == MLMultiArrayDataType::float32 && source.dataType() == MLMultiArrayDataType::float16) {
        vdsp::convertHalfToFloat(static_cast<const _Float16*>(source.dataPointer()),
                                 static_cast<float*>(array->dataPointer()), n);
    } else {
        // Pairs other than fp32/fp16, e.g. int32 into float16, convert element by element.
        genericCopy(source, *array, count);
    }
    return array;
}

} // namespace

ArrayPtr int32Array(const Shape& shape, std::span<const std::int32_t> values) {
    return fromBytes(shape, MLMultiArrayDataType::int32, values.data(), values.size());
}

ArrayPtr float32Array(const Shape& shape, std::span<const float> values) {
    return fromBytes(shape, MLMultiArrayDataType::float32, values.data(), values.size());
}

// Not routed through fromBytes because the input is fp32 while the array is fp16; the span is
// converted straight into the array's buffer.
ArrayPtr float16Array(const Shape& shape, std::span<const float> values) {
    requireCount(shape, static_cast<std::int64_t>(values.size()));
    ArrayPtr array = MLMultiArray::make(shape, MLMultiArrayDataType::float16);
    vdsp::convertFloatToHalf(values.data(), static_cast<_Float16*>(array->dataPointer()), values.size());
    return array;
}

ArrayPtr float16Array(const Shape& shape, const coreml::MLMultiArray& source) {
    return convertedCopy(shape, source, MLMultiArrayDataType::float16);
}

ArrayPtr float32Array(const Shape& shape, const coreml::MLMultiArray& source) {
    return convertedCopy(shape, source, MLMultiArrayDataType::float32);
}

// Only contiguous fp32 and fp16 arrays take the fast paths; int32 or strided arrays are read
// element by element through floatValue.
std::vector<float> readFloats(const coreml::MLMultiArray& array) {
    const auto n = static_cast<std::size_t>(array.count());
    std::vector<float> values(n);
    if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float32) {
        if (n > 0) std::memcpy(values.data(), array.dataPointer(), n * sizeof(float));
    } else if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float16) {
        vdsp::convertHalfToFloat(static_cast<const _Float16*>(array.dataPointer()), values.data(), n);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            values[i] = array.floatValue(static_cast<std::int64_t>(i));
    }
    return values;
}

// Walks from the last dimension back. The expected stride starts at 1 and is multiplied by each
// dimension larger than 1. Example: shape {1, 3, 4}, strides {99, 4, 1}. At k=2, stride 1 matches
// and expected becomes 4. At k=1, stride 4 matches and expected becomes 12. At k=0 the size-1
// dimension is skipped, so the result is true.
bool isContiguous(const coreml::MLMultiArray& array) {
    const Shape& shape = array.shape();
    const Shape& strides = array.strides();
    // A rank mismatch between shape and strides counts as non-contiguous.
    if (shape.size() != strides.size()) return false;
    std::int64_t expected = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        if (shape[k] > 1 && strides[k] != expected) return false;
        expected *= shape[k] > 1 ? shape[k] : 1;
    }
    return true;
}

} // namespace solvane::ZezedoVezArrays
