// RealFFTBatch's transform with 4 lanes (SSE2, every x86-64 CPU).
#include "Platform/Accelerate/FFTBatchKernels.hpp"

#define W 4
#include "Platform/Accelerate/FFTBatchKernels.inl"

vdsp::detail::FFTBatchKernels vdsp::detail::fftBatchGeneric() { return {W, run}; }
