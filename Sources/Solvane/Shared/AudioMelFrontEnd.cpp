/*
 * Computes log-mel spectrograms from float audio. The constructor precomputes a Hann window, a
 * triangular mel filterbank with the nonzero bin range of each band, and the transforms: a batched
 * real FFT when available, a single real FFT, or a DFT fallback. computeFlat and
 * computeFlatTransposed pre-emphasise and pad the signal, then run frames, which windows each hop,
 * takes its power spectrum, reduces it to log mel bands and hands them to a store callback; the
 * two differ in layout and padding. Both write into member scratch buffers, so calls on one
 * instance must not overlap; compute uses its own buffers and skips padding and pre-emphasis.
 */
#include "Solvane/Shared/AudioMelFrontEnd.hpp"

#include "Platform/Accelerate/FFT.hpp"
#include "Platform/Accelerate/VectorMath.hpp"
#include "Platform/Accelerate/Vector.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace solvane {

namespace {

// Slaney mel scale constants as 32-bit floats.
const float kLinearStep = std::bit_cast<float>(0x42855555u); // 200 / 3
const float kLogStep = std::bit_cast<float>(0x3D8CCDBBu);    // ln(6.4) / 27
constexpr float kMinLogHz = 1000.0f;
const float kMinLogMel = kMinLogHz / kLinearStep;             // 15.000001, not exactly 15
constexpr float kTwoPi = 6.2831855f;

// Linear below 1000 Hz and logarithmic above; at exactly 1000 Hz the log term is 0, so both
// branches meet at kMinLogMel.
float hzToMel(float hz) { return hz < kMinLogHz ? hz / kLinearStep : kMinLogMel + std::log(hz / kMinLogHz) / kLogStep; }
// Inverse of hzToMel, switching branch at kMinLogMel.
float melToHz(float mel) {
    return mel < kMinLogMel ? mel * kLinearStep : kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
}

} // namespace

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    std::vector<float> window(static_cast<std::size_t>(std::max(length, 0)));
    // A periodic window divides by the length, a symmetric one by length - 1: for length 4,
    // periodic gives 0, 0.5, 1, 0.5 and symmetric gives 0, 0.75, 0.75, 0. A negative length yields
    // an empty window.
    const float d = static_cast<float>(periodic ? length : length - 1);
    for (int i = 0; i < length; ++i) window[static_cast<std::size_t>(i)] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * kTwoPi / d));
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                                         float fMax) {
    // Bin count of a real spectrum: nFFT 512 gives 257 bins.
    const int bins = nFFT / 2 + 1;
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // nMels + 2 edge frequencies evenly spaced in mel between fMin and fMax; band m takes edges m,
    // m + 1 and m + 2 as its lower, centre and upper.
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i)
        hz[static_cast<std::size_t>(i)] =
            melToHz(melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1));
    // Bin j sits at sampleRate * j / nFFT, so at 16 kHz with nFFT 512 the bins are 31.25 Hz apart.
    std::vector<float> freq(static_cast<std::size_t>(bins));
    for (int j = 0; j < bins; ++j)
        freq[static_cast<std::size_t>(j)] = (static_cast<float>(sampleRate) * static_cast<float>(j)) / static_cast<float>(nFFT);

    std::vector<std::vector<float>> bank(static_cast<std::size_t>(std::max(nMels, 0)), std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (int m = 0; m < nMels; ++m) {
        const float lower = hz[static_cast<std::size_t>(m)];
        const float centre = hz[static_cast<std::size_t>(m + 1)];
        const float upper = hz[static_cast<std::size_t>(m + 2)];
        // Area normalisation: each triangle is scaled by 2 over its width, so wide high-frequency
        // bands do not outweigh narrow ones.
        const float norm = 2.0f / (upper - lower);
        for (int j = 0; j < bins; ++j) {
            const float f = freq[static_cast<std::size_t>(j)];
            float value = 0.0f;
            // The rising edge is half-open and the falling edge closed, so a bin exactly at the
            // centre gets the full peak weight and one exactly at upper gets 0.
            if (lower <= f && f < centre) value = norm * (f - lower) / (centre - lower);
            else if (centre <= f && f <= upper) value = norm * (upper - f) / (upper - centre);
            bank[static_cast<std::size_t>(m)][static_cast<std::size_t>(j)] = value;
        }
    }
    return bank;
}

// fMax is fixed at half the sample rate, and padTo is raised to at least 1 so the rounding of
// frame counts never divides by zero.
AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength, float preemph,
                                         int padTo, float logFloor, LogFloorMode logFloorMode, bool windowPeriodic)
    : sampleRate_(sampleRate), nFFT_(nFFT), hopLength_(hopLength), winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f), preemph_(preemph), logFloor_(logFloor), logFloorMode_(logFloorMode),
      nMels_(nMels), padTo_(std::max(padTo, 1)), windowPeriodic_(windowPeriodic) {
    hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
    melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, 0.0f, fMax_);
    const int bins = nFFT_ / 2 + 1;
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(bins));
    for (const auto& row : melFilterbank_) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
        // bandFirst_ and bandLast_ hold each row's half-open range of nonzero weights; a row of
        // only zeros gets first = last = bins, an empty range.
        int first = 0;
        while (first < bins && row[static_cast<std::size_t>(first)] == 0.0f) ++first;
        int last = bins;
        while (last > first && row[static_cast<std::size_t>(last - 1)] == 0.0f) --last;
        bandFirst_.push_back(first);
        bandLast_.push_back(last);
    }
    // The DFT is made only when the real FFT is not, and the batch FFT is optional; powerSpectrum
    // and frames use whichever exists.
    realFFT_ = vdsp::RealFFT::make(nFFT_);
    if (!realFFT_) dft_ = vdsp::DFT::make(nFFT_);
    batchFFT_ = vdsp::RealFFTBatch::make(nFFT_);
    if (batchFFT_) {
        // The batch buffers hold one frame and one spectrum per lane.
        const auto lanes = static_cast<std::size_t>(batchFFT_->lanes());
        frameBatch_.assign(lanes * static_cast<std::size_t>(nFFT_), 0.0f);
        powerBatch_.assign(lanes * static_cast<std::size_t>(bins), 0.0f);
    }
    frame_.assign(static_cast<std::size_t>(std::max(nFFT_, 0)), 0.0f);
    powerSpec_.assign(static_cast<std::size_t>(std::max(bins, 0)), 0.0f);
    bands_.assign(static_cast<std::size_t>(std::max(nMels_, 0)), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

// Power re * re + im * im for bins 0 to nFFT / 2 of one frame, taken from the real FFT, else the
// DFT, else zeros, in which case each band carries only the floor term.
void AudioMelSpectrogram::powerSpectrum(const float* frame, float* power, std::vector<float>& scratch) const {
    const auto bins = static_cast<std::size_t>(nFFT_ / 2 + 1);
    if (realFFT_) {
        realFFT_->powerSpectrum(frame, power);
        return;
    }
    if (!dft_) {
        vdsp::vclr(power, bins);
        return;
    }
    const auto n = static_cast<std::size_t>(nFFT_);
    scratch.assign(3 * n, 0.0f); // zero imaginary input, real and imaginary output
    float* imagIn = scratch.data();
    float* realOut = imagIn + n;
    float* imagOut = realOut + n;
    dft_->forward(frame, imagIn, realOut, imagOut);
    for (std::size_t k = 0; k < bins; ++k) power[k] = realOut[k] * realOut[k] + imagOut[k] * imagOut[k];
}

void AudioMelSpectrogram::melBands(const float* power, float* out) const {
    const auto bins = static_cast<std::size_t>(nFFT_ / 2 + 1);
    for (int m = 0; m < nMels_; ++m) {
        const float* row = melFilterbankFlat_.data() + static_cast<std::size_t>(m) * bins;
        float mel = 0.0f;
        // Only the band's nonzero bins are summed; the skipped weights are zero, so the result
        // equals the full row times the spectrum.
        for (int k = bandFirst_[static_cast<std::size_t>(m)]; k < bandLast_[static_cast<std::size_t>(m)]; ++k)
            mel += row[k] * power[k];
        // the floor added, or the band clamped to it (NaN stays NaN), then one vector log over the frame
        out[m] = logFloorMode_ == LogFloorMode::additive ? mel + logFloor_ : std::max(mel, logFloor_);
    }
    vdsp::vlog(out, out, static_cast<std::size_t>(nMels_));
}

template <typename Store>
void AudioMelSpectrogram::frames(const std::vector<float>& padded, int melLength, Store store) {
    const auto length = static_cast<std::ptrdiff_t>(padded.size());
    // A window shorter than nFFT is centred in the frame: nFFT 512 and winLength 400 give offset
    // 56, so samples land at frame[56] through frame[455].
    const int offset = (nFFT_ - winLength_) / 2;
    const auto window = [&](int t, float* frame) {
        std::fill(frame, frame + nFFT_, 0.0f);
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(t) * hopLength_ + offset;
        // Near the end of the padded signal fewer than winLength samples remain; only those are
        // windowed and the rest stays zero, and a start past the end leaves the frame all zero.
        const std::ptrdiff_t n = std::min<std::ptrdiff_t>(length - start, winLength_);
        if (n > 0) vdsp::vmul(padded.data() + start, hannWindow_.data(), frame + offset, static_cast<std::size_t>(n));
    };
    // Batch path: up to `lanes` frames are windowed side by side, their spectra computed in one
    // call, then each reduced to bands.
    if (batchFFT_) {
        const int lanes = batchFFT_->lanes();
        const auto frameSize = static_cast<std::size_t>(nFFT_), bins = static_cast<std::size_t>(nFFT_ / 2 + 1);
        for (int first = 0; first < melLength; first += lanes) {
            const int count = std::min(lanes, melLength - first);
            for (int i = 0; i < count; ++i) window(first + i, frameBatch_.data() + static_cast<std::size_t>(i) * frameSize);
            batchFFT_->powerSpectra(frameBatch_.data(), frameSize, static_cast<std::size_t>(count), powerBatch_.data(), bins);
            for (int i = 0; i < count; ++i) {
                melBands(powerBatch_.data() + static_cast<std::size_t>(i) * bins, bands_.data());
                // bands_ is overwritten by the next frame, so store must copy the values it keeps.
                store(first + i, bands_.data());
            }
        }
        return;
    }
    // Single-frame path with the same windowing, through frame_, powerSpec_ and scratch_.
    for (int t = 0; t < melLength; ++t) {
        vdsp::vclr(frame_.data(), frame_.size());
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(t) * hopLength_ + offset;
        const std::ptrdiff_t n = std::min<std::ptrdiff_t>(length - start, winLength_);
        if (n > 0) vdsp::vmul(padded.data() + start, hannWindow_.data(), frame_.data() + offset, static_cast<std::size_t>(n));
        powerSpectrum(frame_.data(), powerSpec_.data(), scratch_);
        melBands(powerSpec_.data(), bands_.data());
        store(t, bands_.data());
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    const auto n = static_cast<std::ptrdiff_t>(audio.size());
    const int pad = nFFT_ / 2;
    const std::ptrdiff_t length = n + 2 * pad;
    // Counts frames with nFFT / 2 zeros on each side: 16000 samples, nFFT 512, winLength 400 and
    // hop 160 give length 16512 and (16512 - 400) / 160 + 1 = 101 frames.
    const auto melLength64 = (length - winLength_) / hopLength_ + 1;
    // Empty or too-short input yields one zero column per band, melLength 0 and numFrames 1.
    if (melLength64 <= 0 || n == 0) return {std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
    const int melLength = static_cast<int>(melLength64);
    // Rounds frames up to a multiple of padTo: 101 with padTo 8 becomes 104, and the extra columns
    // stay 0.
    const int numFrames = (melLength + padTo_ - 1) / padTo_ * padTo_;

    std::vector<float> padded(static_cast<std::size_t>(length), 0.0f);
    float* y = padded.data() + pad;
    // The first sample is filtered against lastAudioSample rather than zero, so a caller can
    // continue the filter from earlier audio: with preemph 0.97, last 0.5 and audio[0] 1, y[0] is
    // 0.515.
    y[0] = audio[0] - preemph_ * lastAudioSample;
    vdsp::vsma(audio.data(), -preemph_, audio.data() + 1, y + 1, static_cast<std::size_t>(n - 1));
    // vsma computes x[k-1] * -p + x[k]; the same value as x[k] - p * x[k-1] in float arithmetic.

    FlatResult result{std::vector<float>(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(numFrames), 0.0f),
                      melLength, numFrames};
    // Band-major layout: band m, frame t at m * numFrames + t, so each band's frames are
    // contiguous.
    frames(padded, melLength, [&](int t, const float* bands) {
        for (int m = 0; m < nMels_; ++m)
            result.mel[static_cast<std::size_t>(m) * static_cast<std::size_t>(numFrames) + static_cast<std::size_t>(t)] = bands[m];
    });
    return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample) {
    return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center, std::nullopt);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    const auto n = static_cast<std::ptrdiff_t>(audio.size());
    std::ptrdiff_t natural = 0;
    // Center mode counts frames as computeFlat does; the other mode pads nothing, needs nFFT
    // samples per frame and never goes below 0.
    if (paddingMode == PaddingMode::center) natural = (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
    else natural = std::max<std::ptrdiff_t>(0, (n - nFFT_) / hopLength_ + 1);
    // An expected frame count replaces the computed one; frames beyond the signal are windowed
    // from whatever samples remain, or none.
    const std::ptrdiff_t melLength64 = expectedFrameCount ? *expectedFrameCount : natural;
    if (melLength64 <= 0 || n == 0) return {std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
    const int melLength = static_cast<int>(melLength64);
    const int numFrames = (melLength + padTo_ - 1) / padTo_ * padTo_;

    const int pad = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * pad), 0.0f);
    float* y = padded.data() + pad;
    // With no pre-emphasis the audio is copied as is and lastAudioSample has no effect.
    if (preemph_ != 0.0f) {
        y[0] = audio[0] - preemph_ * lastAudioSample;
        vdsp::vsma(audio.data(), -preemph_, audio.data() + 1, y + 1, static_cast<std::size_t>(n - 1));
    } else {
        std::copy(audio.begin(), audio.end(), y);
    }

    FlatResult result{std::vector<float>(static_cast<std::size_t>(numFrames) * static_cast<std::size_t>(nMels_), 0.0f),
                      melLength, numFrames};
    // Frame-major layout: frame t's nMels bands are contiguous at t * nMels.
    frames(padded, melLength, [&](int t, const float* bands) {
        std::copy(bands, bands + nMels_, result.mel.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(nMels_));
    });
    return result;
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) const {
    const auto n = static_cast<std::ptrdiff_t>(audio.size());
    // No padding here: 16000 samples with winLength 400 and hop 160 give 15600 / 160 + 1 = 98
    // frames.
    const std::ptrdiff_t count = (n - winLength_) / hopLength_ + 1;
    if (count <= 0) return {};
    const int frameCount = static_cast<int>(count);
    const auto bins = static_cast<std::size_t>(nFFT_ / 2 + 1);
    // Fresh transform and buffers: this form leaves the instance's scratch untouched.
    auto fft = vdsp::RealFFT::make(nFFT_);
    // As in the constructor, the DFT is made only when the real FFT is not; with neither, the
    // power spectrum is all zeros.
    auto dft = fft ? nullptr : vdsp::DFT::make(nFFT_);
    std::vector<float> frame(static_cast<std::size_t>(nFFT_));
    std::vector<float> power(bins);
    std::vector<float> bands(static_cast<std::size_t>(nMels_));
    NestedResult result;
    result.melLength = frameCount;
    result.mel.assign(1, std::vector<std::vector<float>>(static_cast<std::size_t>(nMels_), std::vector<float>(static_cast<std::size_t>(frameCount))));
    for (int t = 0; t < frameCount; ++t) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        // The window starts at frame[0] with no centring offset, and positions past the input end
        // stay 0.
        for (int j = 0; j < winLength_ && j < nFFT_; ++j) {
            const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(t) * hopLength_ + j;
            if (i < n) frame[static_cast<std::size_t>(j)] = audio[static_cast<std::size_t>(i)] * hannWindow_[static_cast<std::size_t>(j)];
        }
        if (fft) {
            fft->powerSpectrum(frame.data(), power.data());
        } else if (dft) {
            std::vector<float> zeros(frame.size(), 0.0f), re(frame.size()), im(frame.size());
            dft->forward(frame.data(), zeros.data(), re.data(), im.data());
            for (std::size_t k = 0; k < bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
        } else {
            std::fill(power.begin(), power.end(), 0.0f);
        }
        melBands(power.data(), bands.data());
        // The result is nested as [1][band][frame].
        for (int m = 0; m < nMels_; ++m) result.mel[0][static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = bands[static_cast<std::size_t>(m)];
    }
    return result;
}

} // namespace solvane
