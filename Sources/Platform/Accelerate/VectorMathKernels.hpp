// The function table of one instruction set's VectorMath loops. Kept free of library headers: the files that
// fill it are compiled for AVX2 or AVX-512 and must not emit shared inline code that other files could pick up.
#pragma once

#include <cstddef>

namespace vdsp {

using ArrayFunction = void (*)(const float*, float*, std::size_t);

struct VectorMathKernels {
    const char* name;
    ArrayFunction exp, log, sin, cos, tanh, erf, sigmoid, silu, gelu, geluTanh, geluSigmoid;
};

} // namespace vdsp
