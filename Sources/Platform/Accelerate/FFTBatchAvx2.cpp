// RealFFTBatch's transform with 8 lanes; compiled for AVX2 and called only on CPUs that have it.
#include "Platform/Accelerate/FFTBatchKernels.hpp"

#define W 8
#include "Platform/Accelerate/FFTBatchKernels.inl"

vdsp::detail::FFTBatchKernels vdsp::detail::fftBatchAvx2() { return {W, run}; }
