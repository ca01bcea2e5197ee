// Elementary functions over float arrays in place of vForce (vvexpf, vvlogf, ...), and the activations built
// on them. SLEEF's vector functions, chosen at run time for AVX-512 or AVX2 (SLEEF's scalar functions on other
// CPUs). Unit stride; c may be a (element for element aliasing of the input is allowed).
//
// Accuracy against the exact value of the float input (ulp of the result): exp, log, sin, cos, tanh, erf at
// most 1.0 (SLEEF's 1-ulp functions). sigmoid at most 3 (exp, an addition and a division), silu and the three
// gelu forms at most 4, plus what rounding their inner arguments to float costs: up to twice the function's
// condition number |x f'(x) / f(x)| (large only where the result is tiny, e.g. gelu far below zero). gelu is
// written through erfc, and 1 + tanh as a sigmoid, so that nothing cancels for negative inputs; the sigmoid
// never overflows (e^-|x|).
// NaN stays NaN; infinities and signed zeros follow the functions' limits.
#pragma once

#include "Platform/Accelerate/VectorMathKernels.hpp"

#include <cstddef>
#include <vector>

namespace vdsp {

void vexp(const float* a, float* c, std::size_t n);
void vlog(const float* a, float* c, std::size_t n);
void vsin(const float* a, float* c, std::size_t n);
void vcos(const float* a, float* c, std::size_t n);
void vtanh(const float* a, float* c, std::size_t n);
void verf(const float* a, float* c, std::size_t n);
void vsigmoid(const float* a, float* c, std::size_t n);  // 1 / (1 + exp(-a))
void vsilu(const float* a, float* c, std::size_t n);     // a * sigmoid(a)
void vgelu(const float* a, float* c, std::size_t n);     // 0.5 a (1 + erf(a / sqrt 2)), as 0.5 a erfc(-a / sqrt 2)
void vgeluTanh(const float* a, float* c, std::size_t n); // 0.5 a (1 + tanh(sqrt(2/pi) (a + 0.044715 a^3)))
void vgeluSigmoid(const float* a, float* c, std::size_t n); // a * sigmoid(1.702 a)

// The instruction sets the functions can run on: "scalar" always, "avx2" and "avx512" where the CPU has them.
// The functions above use the last; tests run each.
const std::vector<VectorMathKernels>& availableVectorMathKernels();

} // namespace vdsp
