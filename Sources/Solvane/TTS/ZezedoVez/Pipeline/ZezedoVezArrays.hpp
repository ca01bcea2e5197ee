// Builders and readers of the arrays that pass between the Kokoro stages: each tensor is copied into a fresh
// contiguous array of the element type the next stage reads. Contiguous arrays are copied as bytes or
// converted between fp32 and fp16 in one vector pass (round to nearest even); anything else (strided arrays,
// other element types) goes element by element. A value count that does not match the shape throws
// std::invalid_argument; an array the runtime cannot make throws its error.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace solvane::ZezedoVezArrays {

using Shape = std::vector<std::int64_t>;
using ArrayPtr = std::shared_ptr<coreml::MLMultiArray>;

ArrayPtr int32Array(const Shape& shape, std::span<const std::int32_t> values);
ArrayPtr float16Array(const Shape& shape, std::span<const float> values);
ArrayPtr float32Array(const Shape& shape, std::span<const float> values);
// Copies of `source`, whose element count must be the shape's.
ArrayPtr float16Array(const Shape& shape, const coreml::MLMultiArray& source);
ArrayPtr float32Array(const Shape& shape, const coreml::MLMultiArray& source);

// Every element as a 32-bit float, in linear-index order.
std::vector<float> readFloats(const coreml::MLMultiArray& array);

// Whether the strides are the row-major strides of the shape, dimensions of size 0 or 1 aside.
bool isContiguous(const coreml::MLMultiArray& array);

} // namespace solvane::ZezedoVezArrays
