// Vector helpers in place of vDSP's single-precision routines and vImage's planar float conversions.
// Unit stride; n elements; plain loops the compiler vectorises. Outputs may alias inputs element for
// element (in-place use), unless noted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vdsp {

void vclr(float* c, std::size_t n);                                       // c = 0
void vfill(float value, float* c, std::size_t n);                         // c = value
void vadd(const float* a, const float* b, float* c, std::size_t n);       // c = a + b
void vsub(const float* a, const float* b, float* c, std::size_t n);       // c = a - b
void vmul(const float* a, const float* b, float* c, std::size_t n);       // c = a * b
void vsmul(const float* a, float s, float* c, std::size_t n);             // c = a * s
void vsma(const float* a, float s, const float* b, float* c, std::size_t n); // c = a * s + b
void vsq(const float* a, float* c, std::size_t n);                        // c = a * a

float sve(const float* a, std::size_t n);                 // sum
float svesq(const float* a, std::size_t n);               // sum of squares
float dotpr(const float* a, const float* b, std::size_t n);
float meanv(const float* a, std::size_t n);               // 0 for n = 0
float rmsqv(const float* a, std::size_t n);               // root mean square; 0 for n = 0

// Largest value and the lowest index holding it (vDSP_maxvi); n = 0 gives {-infinity, 0}.
struct ValueIndex {
    float value;
    std::size_t index;
};
ValueIndex maxvi(const float* a, std::size_t n);
ValueIndex minvi(const float* a, std::size_t n);

// vImage planar conversions between 32-bit and 16-bit IEEE floats (round to nearest even).
void convertFloatToHalf(const float* in, _Float16* out, std::size_t n);
void convertHalfToFloat(const _Float16* in, float* out, std::size_t n);

} // namespace vdsp
