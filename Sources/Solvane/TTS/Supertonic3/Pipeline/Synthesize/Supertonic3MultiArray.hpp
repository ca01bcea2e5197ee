// Builders and readers of the multi-arrays passed between the Supertonic3 models.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace solvane::Supertonic3MultiArray {

// A new dense array of the shape holding `values` in row-major order; an empty shape holds one value. Throws
// Supertonic3Error(invalidTensorShape, stage "makeFloat32" / "makeInt32", expected "<count> (shape [..])",
// got the value count) when the count is not the product of the shape or a dimension is negative.
std::shared_ptr<coreml::MLMultiArray> makeFloat32(std::span<const float> values,
                                                  std::span<const std::int64_t> shape);
std::shared_ptr<coreml::MLMultiArray> makeInt32(std::span<const std::int32_t> values,
                                                std::span<const std::int64_t> shape);

// Every element as a float in row-major order, whatever the element type (half precision widened); an array
// that is not densely packed is read through its strides. Never fails.
std::vector<float> extractFloats(const coreml::MLMultiArray& array);

} // namespace solvane::Supertonic3MultiArray
