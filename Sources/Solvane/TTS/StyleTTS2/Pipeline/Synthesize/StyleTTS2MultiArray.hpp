// Builders and readers of the multi-arrays passed between the StyleTTS2 models.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace solvane::StyleTTS2MultiArray {

// A new dense array of the shape holding `values` in order; an empty shape holds one value. Throws
// StyleTTS2Error(invalidTensorShape) when the count is not the product of the shape or a dimension is negative;
// the array's own creation error passes through.
std::shared_ptr<coreml::MLMultiArray> makeFloat32(std::span<const float> values, std::span<const int> shape);
std::shared_ptr<coreml::MLMultiArray> makeInt32(std::span<const std::int32_t> values, std::span<const int> shape);

// Every element as Float in row-major order: float16 widened, float64 narrowed, int32 converted; an array that
// is not densely packed is read through its strides.
std::vector<float> extractFloats(const coreml::MLMultiArray& array);

std::vector<int> shape(const coreml::MLMultiArray& array);

} // namespace solvane::StyleTTS2MultiArray
