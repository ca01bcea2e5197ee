/*
 * Turns a mono float recording into a normalised log-mel spectrogram. The constructor validates
 * the sizes and builds the FFT setup, the centred Hann window, the HTK filterbank and, per band,
 * the range of non-zero bins, all once. `compute` reflect-pads the audio by nFFT/2 on each side
 * and windows one frame per hop. For each frame it takes a power spectrum from the shared
 * transform under a mutex, then sums each band over its bin range only. Each band's energy becomes
 * (ln(E + logEps) - mean) / std and is stored band-major.
 */
#include "Solvane/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

#include "Solvane/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Solvane/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace solvane {
namespace {

constexpr const char* kOperation = "StyleTTS2MelExtractor";

// HTK mel scale: 700 Hz maps to 2595 * log10(2) ≈ 781.2 mel, and melToHz is its exact inverse.
float hzToMel(float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); }
float melToHz(float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); }

} // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor()
    : StyleTTS2MelExtractor(StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength,
                            StyleTTS2Constants::melHopLength, StyleTTS2Constants::melNMels,
                            StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
                            StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon) {}

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels,
                                             int filterSampleRate, float mean, float std, float logEpsilon)
    : nFFT_(nFFT), winLength_(winLength), hopLength_(hopLength), nMels_(nMels), mean_(mean), std_(std),
      logEps_(logEpsilon), nFreqBins_(nFFT / 2 + 1) {
    // Every size is checked before any buffer is built, so no later index math sees a zero or
    // negative size.
    if (nFFT < 2 || nFFT % 2 != 0 || winLength < 1 || winLength > nFFT || hopLength < 1 || nMels < 1 ||
        filterSampleRate <= 0)
        throw StyleTTS2Error::invalidTensorShape(
            kOperation, "an even nFFT >= 2, 1 <= winLength <= nFFT, hopLength >= 1, nMels >= 1, a positive rate",
            "nFFT " + std::to_string(nFFT) + ", winLength " + std::to_string(winLength) + ", hopLength " +
                std::to_string(hopLength) + ", nMels " + std::to_string(nMels) + ", rate " +
                std::to_string(filterSampleRate));
    fft_ = vdsp::RealFFT::make(nFFT);
    if (!fft_)
        throw StyleTTS2Error::invalidTensorShape(kOperation, "a transform of " + std::to_string(nFFT) + " points",
                                                 "no transform setup");
    window_ = hannWindowPadded(winLength, nFFT);
    const auto rate = static_cast<float>(filterSampleRate);
    // The bank spans 0 Hz to Nyquist at the filter rate, which can differ from the rate of the
    // audio.
    melFilterbankFlat_ = htkMelFilterbank(nMels, nFFT, rate, 0.0f, rate * 0.5f);
    bandBins_.reserve(static_cast<std::size_t>(nMels));
    // Scans each row from both ends for its non-zero weights. An all-zero row gives first == last
    // == nFreqBins, so compute sums nothing and that band becomes (ln(logEps) - mean) / std.
    for (int m = 0; m < nMels; ++m) {
        const float* row = melFilterbankFlat_.data() + static_cast<std::size_t>(m) * nFreqBins_;
        int first = 0;
        while (first < nFreqBins_ && row[first] == 0.0f)
            ++first;
        int last = nFreqBins_;
        while (last > first && row[last - 1] == 0.0f)
            --last;
        bandBins_.emplace_back(first, last);
    }
}

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<std::size_t>(nFFT), 0.0f);
    // Centres the window in the frame: nFFT 8 and winLength 6 give offset 1, so indices 0 and 7
    // stay 0.
    const int offset = (nFFT - winLength) / 2;
    const auto length = static_cast<float>(winLength);
    for (int i = 0; i < winLength; ++i)
        window[static_cast<std::size_t>(offset + i)] =
            0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / length));
    return window;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin,
                                                           float fMax) {
    const int bins = nFFT / 2 + 1;
    // Bin k sits at k * binHz: a rate of 16000 with nFFT 8 gives bins at 0, 2000, …, 8000 Hz.
    const float binHz = sampleRate / static_cast<float>(nFFT);
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // nMels + 2 edges are evenly spaced in mel. Band m rises from edge m to m+1 and falls to m+2,
    // so each band overlaps its neighbours.
    std::vector<float> edges(static_cast<std::size_t>(nMels) + 2);
    for (int i = 0; i < nMels + 2; ++i)
        edges[i] = melToHz(melMin + (static_cast<float>(i) / static_cast<float>(nMels + 1)) * (melMax - melMin));

    std::vector<float> bank(static_cast<std::size_t>(nMels) * bins, 0.0f);
    for (int m = 0; m < nMels; ++m) {
        const float left = edges[m], centre = edges[m + 1], right = edges[m + 2];
        float* row = bank.data() + static_cast<std::size_t>(m) * bins;
        for (int k = 0; k < bins; ++k) {
            const float f = static_cast<float>(k) * binHz;
            if (f < left || f > right)
                continue;
            float w;
            // Triangular weight, 1 at the centre: left 1000, centre 1500, right 2000 and f 1250
            // give 0.5. A side of zero width yields 0 instead of dividing by zero.
            if (f <= centre)
                w = centre - left > 0 ? (f - left) / (centre - left) : 0.0f;
            else
                w = right - centre > 0 ? (right - f) / (right - centre) : 0.0f;
            // Clamps the tiny negative values that float rounding can leave at the edges.
            row[k] = std::max(w, 0.0f);
        }
    }
    return bank;
}

std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> x, std::size_t pad) {
    const std::size_t n = x.size();
    if (pad == 0)
        return {x.begin(), x.end()};
    if (n == 0)
        return std::vector<float>(2 * pad, 0.0f);
    // Reflection about the end samples; a signal shorter than the pad clamps its indices instead of reflecting
    // again.
    std::vector<float> out(n + 2 * pad);
    // With pad 2 and x = a b c d, the result is c b | a b c d | c b. With a single sample, every
    // padded value is that sample.
    for (std::size_t i = 0; i < pad; ++i)
        out[i] = x[std::min(pad - i, n - 1)];
    std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(pad));
    for (std::size_t t = 0; t < pad; ++t)
        out[pad + n + t] = x[n >= t + 2 ? n - 2 - t : 0];
    return out;
}

StyleTTS2MelExtractor::Spectrogram StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    const auto fftSize = static_cast<std::size_t>(nFFT_);
    // Padding by nFFT/2 centres frame j on sample j * hop. Because nFFT is even, the padded length
    // is always at least nFFT.
    const std::vector<float> padded = reflectPad(audio, fftSize / 2);
    Spectrogram out;
    if (padded.size() < fftSize)
        return out;
    const std::size_t hop = static_cast<std::size_t>(hopLength_);
    // 1000 samples with nFFT 8 and hop 4 give (1008 - 8) / 4 + 1 = 251 frames. Empty audio pads to
    // exactly nFFT and gives 1 frame.
    const std::size_t frames = (padded.size() - fftSize) / hop + 1;
    out.frames = static_cast<int>(frames);
    out.mel.assign(static_cast<std::size_t>(nMels_) * frames, 0.0f);

    std::vector<float> frame(fftSize);
    std::vector<float> power(static_cast<std::size_t>(nFreqBins_));
    // One lock covers the whole frame loop, so concurrent callers take turns on the shared
    // transform.
    std::lock_guard lock(fftMutex_);
    for (std::size_t j = 0; j < frames; ++j) {
        const float* start = padded.data() + j * hop;
        for (std::size_t i = 0; i < fftSize; ++i)
            frame[i] = start[i] * window_[i];
        fft_->powerSpectrum(frame.data(), power.data());
        for (int m = 0; m < nMels_; ++m) {
            const float* row = melFilterbankFlat_.data() + static_cast<std::size_t>(m) * nFreqBins_;
            const auto [first, last] = bandBins_[static_cast<std::size_t>(m)];
            float energy = 0.0f;
            // Summing only [first, last) gives the same energy as the full row, because the
            // skipped weights are zero.
            for (int k = first; k < last; ++k)
                energy += row[k] * power[k];
            // Band-major: band m of frame j sits at m * frames + j. logEps keeps the log finite
            // when a band has no energy.
            out.mel[static_cast<std::size_t>(m) * frames + j] = (std::log(energy + logEps_) - mean_) / std_;
        }
    }
    return out;
}

} // namespace solvane
