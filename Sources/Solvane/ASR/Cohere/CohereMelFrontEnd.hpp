// The Cohere recognizer's log-mel front end: pre-emphasis, centred frames under a symmetric Hann window,
// |X|^magPower of the unnormalised DFT, a Slaney filter bank, ln(x + guard), and per-bin normalisation over
// the frames that hold real audio. Rows are mel bins, columns frames.
//
// Immutable after construction; compute() may be called from any thread (calls on one instance take turns,
// since they share the FFT set-up).
#pragma once

#include "Platform/Accelerate/FFT.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace solvane {

class CohereMelSpectrogram {
  public:
    // Every field is the caller's: the package holds no defaults for this front end.
    struct Config {
        int sampleRate; // Hz; places the filter bank
        int winLength;  // analysis window in samples; the FFT size is the next power of two
        int hopLength;  // distance between frame starts, at least 1
        int nMels;      // rows of the output, at least 1
        float fMin;     // filter bank edges in Hz
        float fMax;
        float preemph;      // 0 switches pre-emphasis off
        float magPower;     // exponent of the spectral magnitude (2 gives the power spectrum)
        float logZeroGuard; // added to every mel value before the logarithm
        float cmvnEpsilon;  // added to the standard deviation of the per-bin normalisation
        bool operator==(const Config&) const = default;
    };

    struct Output {
        std::vector<std::vector<float>> mel; // nMels rows of numFrames values
        int validFrames;                     // leading frames that hold real audio
        bool operator==(const Output&) const = default;
    };

    struct Fitted {
        std::vector<std::vector<float>> mel;
        int featureLength;
    };

    // Throws std::invalid_argument for a hop below 1, a window below 2 samples or no mel bin.
    explicit CohereMelSpectrogram(Config config);

    const Config& config() const { return config_; }
    int nFFT() const { return nFFT_; }
    // The window, nFFT long, centred with zeros on both sides.
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    // nMels rows of nFFT/2 + 1 weights.
    const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

    // The log-mel matrix of the whole buffer: samples / hop + 1 frames, of which samples / hop are valid;
    // the rest is 0.
    Output compute(std::span<const float> audio) const;

    // max(samples, 0) / hop.
    int validFrameCount(std::int64_t samples) const;

    // Fits the matrix to `fixedFrames` columns (cut, or zeros appended, as the first row needs);
    // featureLength is min(fixedFrames, validFrames). A matrix without rows comes back unchanged with 0.
    static Fitted padOrTruncate(std::vector<std::vector<float>> mel, int validFrames, int fixedFrames);

    // Slaney-scale triangles with area normalisation, nMels rows of nFFT/2 + 1 weights.
    static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                           float fMax);

  private:
    struct RowSpan {
        int first;
        int end; // one past the last non-zero weight
    };

    Config config_;
    int nFFT_;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    std::vector<RowSpan> spans_; // non-zero weights of each filter row, so projection skips the zeros
    std::unique_ptr<vdsp::RealFFT> fft_;
    mutable std::mutex fftMutex_;
};

} // namespace solvane
