// `AudioMelSpectrogram`, the configurable log-mel front end of the recognizers and diarizers: optional
// pre-emphasis, centred or no zero padding, a Hann window centred in each FFT frame, the unscaled power
// spectrum, a Slaney-scale mel filterbank with Slaney normalisation, and a natural logarithm with a floor.
// All arithmetic is 32-bit float. The flat operations reuse the instance's scratch buffers: one instance
// serves one thread at a time. compute(audio:) works in fresh buffers.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vdsp {
class RealFFT;
class RealFFTBatch;
class DFT;
} // namespace vdsp

namespace solvane {

class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };

    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0; // frames that hold data
        int numFrames = 0; // frames in the layout
    };
    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel; // [1][nMels][melLength]
        int melLength = 0;
    };

    AudioMelSpectrogram(int sampleRate = 16000, int nMels = 128, int nFFT = 512, int hopLength = 160,
                        int winLength = 400, float preemph = 0.97f, int padTo = 1, float logFloor = 0x1p-24f,
                        LogFloorMode logFloorMode = LogFloorMode::additive, bool windowPeriodic = false);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // Mel-major: band m of frame t at m * numFrames + t; frames past melLength hold 0.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0.0f);
    // Frame-major: band m of frame t at t * nMels + m. A given expectedFrameCount is used as the frame
    // count, larger or smaller than the natural one; frames past the audio hold the floor's logarithm.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                     std::optional<int> expectedFrameCount);
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0.0f);
    // No pre-emphasis, no padding, the window at the start of each frame.
    NestedResult compute(std::span<const float> audio) const;

    const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const { return hannWindow_; }

    static std::vector<float> createHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin, float fMax);

    int sampleRate() const { return sampleRate_; }
    int nFFT() const { return nFFT_; }
    int hopLength() const { return hopLength_; }
    int winLength() const { return winLength_; }
    int nMels() const { return nMels_; }
    int padTo() const { return padTo_; }
    float fMin() const { return fMin_; }
    float fMax() const { return fMax_; }
    float preemph() const { return preemph_; }
    float logFloor() const { return logFloor_; }
    LogFloorMode logFloorMode() const { return logFloorMode_; }
    float padValue() const { return padValue_; }
    bool windowPeriodic() const { return windowPeriodic_; }

private:
    // Power spectrum of an nFFT-sample frame into `power` (nFFT/2 + 1 values); zeros without a transform.
    void powerSpectrum(const float* frame, float* power, std::vector<float>& scratch) const;
    // Log-mel bands of one power spectrum.
    void melBands(const float* power, float* out) const;
    // Frames [0, melLength) of a padded signal, each written through `store(t, bands)`.
    template <typename Store>
    void frames(const std::vector<float>& padded, int melLength, Store store);

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMin_ = 0.0f;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_ = 0.0f;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;

    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // The non-zero span [first, last) of each filterbank row: the rows are triangles, so summing only
    // the span gives the matrix-vector product exactly.
    std::vector<int> bandFirst_;
    std::vector<int> bandLast_;
    std::unique_ptr<vdsp::RealFFT> realFFT_;
    std::unique_ptr<vdsp::DFT> dft_;
    // Power-of-two transforms run several frames at once: windowed frames and their powers, one row each.
    std::unique_ptr<vdsp::RealFFTBatch> batchFFT_;
    std::vector<float> frameBatch_;
    std::vector<float> powerBatch_;
    std::vector<float> frame_;
    std::vector<float> powerSpec_;
    std::vector<float> bands_;
    std::vector<float> scratch_;
};

} // namespace solvane
