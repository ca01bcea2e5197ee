// Discrete Fourier transforms on KissFFT, in place of the vDSP DFT setups. A setup is built once for one
// length and reused; one setup may be used by one thread at a time (it owns scratch memory).
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace vdsp {

// Forward transform of a real signal of even length n: n/2 + 1 complex bins, unscaled
// (X[k] = sum x[t] e^{-2 pi i k t / n}), bit for bit the bins a complex DFT of the same signal gives
// up to rounding.
class RealFFT {
public:
    // No setup for an odd or non-positive length.
    static std::unique_ptr<RealFFT> make(int length);
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    int length() const { return length_; }
    // `input` holds length() samples, `output` room for length()/2 + 1 bins.
    void forward(const float* input, std::complex<float>* output);
    // Power spectrum re^2 + im^2 of the length()/2 + 1 bins, unscaled.
    void powerSpectrum(const float* input, float* power);

private:
    RealFFT(int length, void* config);
    int length_;
    void* config_;
    std::unique_ptr<std::complex<float>[]> bins_;
};

// Forward complex transform of any positive length, unscaled.
class DFT {
public:
    static std::unique_ptr<DFT> make(int length);
    ~DFT();
    DFT(const DFT&) = delete;
    DFT& operator=(const DFT&) = delete;

    int length() const { return length_; }
    // Split-complex input and output of length() values each; input and output must not overlap.
    void forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut);

private:
    DFT(int length, void* config);
    int length_;
    void* config_;
    std::unique_ptr<std::complex<float>[]> in_;
    std::unique_ptr<std::complex<float>[]> out_;
};

} // namespace vdsp
