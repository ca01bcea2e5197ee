// The plan and the kernel entry points of RealFFTBatch. Kept free of library headers: the kernel files are
// compiled for AVX2 or AVX-512 and must not emit shared inline code that other files could pick up.
#pragma once

#include <cstddef>

namespace vdsp::detail {

struct FFTBatchPlan {
    int length = 0;                  // n, a power of two >= 4
    int half = 0;                    // M = n / 2, the complex transform's length
    const int* bitReverse = nullptr; // M entries
    const float* cosM = nullptr;     // cos(2 pi j / M), j < M / 2
    const float* sinM = nullptr;     // sin(2 pi j / M)
    const float* cosN = nullptr;     // cos(2 pi k / n), k <= M
    const float* sinN = nullptr;     // sin(2 pi k / n)
};

// Power spectra of `count` (at most the kernel's lane count) frames; `work` holds 2 * M * lanes floats, 64-byte
// aligned.
using FFTBatchKernel = void (*)(const FFTBatchPlan& plan, const float* frames, std::size_t frameStride,
                                std::size_t count, float* power, std::size_t powerStride, float* work);

struct FFTBatchKernels {
    int lanes;
    FFTBatchKernel run;
};

FFTBatchKernels fftBatchGeneric();
FFTBatchKernels fftBatchAvx2();
FFTBatchKernels fftBatchAvx512();

} // namespace vdsp::detail
