/*
 * Wraps KissFFT's real and complex forward transforms behind setups allocated once per length.
 * RealFFT::make and DFT::make return null for a bad length or a failed KissFFT allocation, so a
 * constructed object always holds a live config, which its destructor frees. RealFFT keeps a bins
 * buffer that powerSpectrum fills through forward before squaring each bin. DFT copies the
 * split-complex input into an interleaved buffer, transforms it into a second buffer, and splits
 * the result back out.
 */
#include "Platform/Accelerate/FFT.hpp"

#include <kiss_fft.h>
#include <kiss_fftr.h>

// The reinterpret_casts below treat std::complex<float> arrays as kiss_fft_cpx arrays, so a
// KissFFT built with a different sample type must stop the build here.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>), "KissFFT must be built for float");

namespace vdsp {

std::unique_ptr<RealFFT> RealFFT::make(int length) {
    // kiss_fftr only handles even lengths; for example, 6 gives 4 bins and 5 is refused.
    if (length < 2 || length % 2 != 0) return nullptr;
    kiss_fftr_cfg config = kiss_fftr_alloc(length, 0, nullptr, nullptr);
    if (config == nullptr) return nullptr;
    return std::unique_ptr<RealFFT>(new RealFFT(length, config));
}

RealFFT::RealFFT(int length, void* config)
    : length_(length), config_(config), bins_(new std::complex<float>[static_cast<std::size_t>(length / 2 + 1)]) {}

RealFFT::~RealFFT() { kiss_fftr_free(config_); }

void RealFFT::forward(const float* input, std::complex<float>* output) {
    kiss_fftr(static_cast<kiss_fftr_cfg>(config_), input, reinterpret_cast<kiss_fft_cpx*>(output));
}

void RealFFT::powerSpectrum(const float* input, float* power) {
    forward(input, bins_.get());
    const int bins = length_ / 2 + 1;
    // Reading the bins as float pairs relies on std::complex<float> storing the real part first
    // and the imaginary part second, which the standard guarantees.
    const float* b = reinterpret_cast<const float*>(bins_.get());
    for (int k = 0; k < bins; ++k) {
        const float re = b[2 * k];
        const float im = b[2 * k + 1];
        power[k] = re * re + im * im;
    }
}

std::unique_ptr<DFT> DFT::make(int length) {
    if (length < 1) return nullptr;
    kiss_fft_cfg config = kiss_fft_alloc(length, 0, nullptr, nullptr);
    if (config == nullptr) return nullptr;
    return std::unique_ptr<DFT>(new DFT(length, config));
}

DFT::DFT(int length, void* config)
    : length_(length), config_(config), in_(new std::complex<float>[static_cast<std::size_t>(length)]),
      out_(new std::complex<float>[static_cast<std::size_t>(length)]) {}

DFT::~DFT() { kiss_fft_free(config_); }

void DFT::forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
    // Interleave the split input for KissFFT; in_ and out_ are distinct buffers, so the transform
    // runs out of place.
    for (int i = 0; i < length_; ++i) in_[static_cast<std::size_t>(i)] = {realIn[i], imagIn[i]};
    kiss_fft(static_cast<kiss_fft_cfg>(config_), reinterpret_cast<const kiss_fft_cpx*>(in_.get()),
             reinterpret_cast<kiss_fft_cpx*>(out_.get()));
    for (int i = 0; i < length_; ++i) {
        realOut[i] = out_[static_cast<std::size_t>(i)].real();
        imagOut[i] = out_[static_cast<std::size_t>(i)].imag();
    }
}

} // namespace vdsp
