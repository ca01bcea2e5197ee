// The normalised log-mel spectrogram of a reference recording, as the StyleTTS2 reference encoder reads it:
// reflect-padded frames under a centred periodic Hann window, a power spectrum, an HTK mel bank without
// normalisation, then (ln(E + logEps) - mean) / std. Window, bank and transform are built once.
#pragma once

#include "Platform/Accelerate/FFT.hpp"

#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace solvane {

class StyleTTS2MelExtractor final {
  public:
    struct Spectrogram {
        std::vector<float> mel; // nMels x frames, band-major
        int frames = 0;
    };

    // Throws StyleTTS2Error(invalidTensorShape) for sizes the transform cannot take (nFFT even and at least 2,
    // 1 <= winLength <= nFFT, hopLength and nMels at least 1, a positive filter rate) or when the transform
    // cannot be set up: the extractor never runs without one.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                          float std, float logEpsilon);
    // The reference encoder's settings.
    StyleTTS2MelExtractor();

    // One frame per hopLength samples plus one; empty audio gives one frame of silence. Safe to call from
    // several threads.
    Spectrogram compute(std::span<const float> audio) const;

    int nFFT() const { return nFFT_; }
    int nFreqBins() const { return nFreqBins_; }
    int nMels() const { return nMels_; }
    const std::vector<float>& window() const { return window_; }
    // nMels rows of nFreqBins weights.
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

  private:
    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin, float fMax);
    static std::vector<float> reflectPad(std::span<const float> x, std::size_t pad);

    int nFFT_;
    int winLength_;
    int hopLength_;
    int nMels_;
    float mean_;
    float std_;
    float logEps_;
    int nFreqBins_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    // Per band, the first and one-past-last bin with a non-zero weight.
    std::vector<std::pair<int, int>> bandBins_;
    // The transform setup owns scratch memory: one caller at a time.
    std::unique_ptr<vdsp::RealFFT> fft_;
    mutable std::mutex fftMutex_;
};

} // namespace solvane
