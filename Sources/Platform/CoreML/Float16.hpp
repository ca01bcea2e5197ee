// IEEE binary16 conversion, round to nearest even (subnormals, infinities and NaN kept). Bulk forms
// use the CPU's F16C instructions when present.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coreml {

float halfToFloat(std::uint16_t bits);
std::uint16_t floatToHalf(float value);

void halfToFloat(const std::uint16_t* in, float* out, std::size_t count);
void floatToHalf(const float* in, std::uint16_t* out, std::size_t count);

// `value` rounded to the nearest binary16 value, as a float.
inline float roundToHalf(float value) { return halfToFloat(floatToHalf(value)); }

} // namespace coreml
