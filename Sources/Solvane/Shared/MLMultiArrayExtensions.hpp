// Small additions to coreml::MLMultiArray that the package uses on the inference path.
#pragma once

#include "Platform/CoreML/MLMultiArray.hpp"

namespace solvane {

// Writes `value` into the first count() storage slots in memory order, for float32 and int32 arrays; other
// element types are left untouched. For a contiguous array that is every element.
void reset(coreml::MLMultiArray& array, double value);

// Touches the first and last element (a warm-up hint); an empty array is left alone.
void prefetchToNeuralEngine(const coreml::MLMultiArray& array);

} // namespace solvane
