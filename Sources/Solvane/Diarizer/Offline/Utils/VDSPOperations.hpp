// Vector helpers shared by the offline and streaming diarizers, in 32-bit float over the Accelerate layer.
#pragma once

#include <vector>

namespace solvane::VDSPOperations {

// A new vector scaled to unit length. Empty stays empty; a vector whose norm is at most 1e-12 is divided by
// 1e-12 instead (so zeros stay zeros); a NaN sum of squares makes every element NaN.
std::vector<float> l2Normalize(const std::vector<float>& values);

// ln(sum(exp(x))) without overflow: the maximum is taken out first. Negative infinity for an empty input.
float logSumExp(const std::vector<float>& values);

} // namespace solvane::VDSPOperations
