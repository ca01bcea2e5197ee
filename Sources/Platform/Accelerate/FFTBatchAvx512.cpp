// RealFFTBatch's transform with 16 lanes; compiled for AVX512 and called only on CPUs that have it.
#include "Platform/Accelerate/FFTBatchKernels.hpp"

#define W 16
#include "Platform/Accelerate/FFTBatchKernels.inl"

vdsp::detail::FFTBatchKernels vdsp::detail::fftBatchAvx512() { return {W, run}; }
