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

// Power spectra of many real frames of one power-of-two length at once (the mel front ends' 512, 1,024 and
// 2,048 points): a radix-2 transform of our own that runs 16 (AVX-512), 8 (AVX2) or 4 frames side by side, one
// per vector lane. The same bins as RealFFT up to rounding; one setup per thread at a time.
class RealFFTBatch {
public:
    // None unless length is a power of two of at least 4.
    static std::unique_ptr<RealFFTBatch> make(int length);
    ~RealFFTBatch();
    RealFFTBatch(const RealFFTBatch&) = delete;
    RealFFTBatch& operator=(const RealFFTBatch&) = delete;

    int length() const;
    // Frames one call handles best (the vector lanes); any count is accepted.
    int lanes() const;
    // `count` frames of length() samples, `frameStride` floats apart, to `count` rows of length()/2 + 1 powers,
    // `powerStride` floats apart.
    void powerSpectra(const float* frames, std::size_t frameStride, std::size_t count, float* power,
                      std::size_t powerStride);

private:
    struct Plan;
    explicit RealFFTBatch(std::unique_ptr<Plan> plan);
    std::unique_ptr<Plan> plan_;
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
