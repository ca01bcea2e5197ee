/*
 * Turns audio into a normalised log-mel matrix. The constructor does all set-up once: it pads a
 * symmetric Hann window to a power-of-two FFT size, builds the Slaney filter bank, records each
 * filter row's non-zero span and creates the FFT. compute() then pre-emphasises and centre-pads
 * the samples, projects each frame's spectrum onto the filters, takes the logarithm and normalises
 * each mel row over the valid frames. padOrTruncate() fits the result to a fixed column count
 * afterwards. The FFT object is the only state compute() changes, so calls take turns on its
 * mutex.
 */
#include "Solvane/ASR/Cohere/CohereMelFrontEnd.hpp"

#include "Platform/Accelerate/Vector.hpp"
#include "Platform/Accelerate/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace solvane {

namespace {

// Slaney's scale: linear below 1 kHz (200/3 Hz per mel), logarithmic above (27 mels per factor 6.4).
constexpr float kHzPerMel = 66.666664f;
constexpr float kLogStep = 0.068751775f; // ln(6.4) / 27
constexpr float kBreakHz = 1000.0f;
constexpr float kBreakMel = 15.0f;

// Below 1 kHz the scale is linear, so 500 Hz gives 7.5 mels; at 1 kHz both branches give 15.
float hzToMel(float hz) {
    return hz < kBreakHz ? hz / kHzPerMel : kBreakMel + std::log(hz / kBreakHz) / kLogStep;
}

// The inverse of hzToMel, switching branches at 15 mels.
float melToHz(float mel) {
    return mel >= kBreakMel ? kBreakHz * std::exp((mel - kBreakMel) * kLogStep) : mel * kHzPerMel;
}

// The smallest power of two not below the window, starting at 2: a 400-sample window gives 512, a
// 512-sample window stays 512.
int fftSizeFor(int winLength) {
    int n = 2;
    while (n < winLength)
        n *= 2;
    return n;
}

} // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
    if (config.hopLength < 1) throw std::invalid_argument("the mel hop must be at least 1 sample");
    if (config.winLength < 2) throw std::invalid_argument("the mel window must be at least 2 samples");
    if (config.nMels < 1) throw std::invalid_argument("the mel front end needs at least one mel bin");
    // Caps the window at 2^24 so the doubling in fftSizeFor cannot overflow an int.
    if (config.winLength > (1 << 24)) throw std::invalid_argument("the mel window is too long");
    nFFT_ = fftSizeFor(config.winLength);

    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    // Centres the window in the FFT frame: 512 points and a 400-sample window put 56 zeros before
    // it.
    const int offset = (nFFT_ - config.winLength) / 2;
    // Dividing by winLength - 1 makes the window symmetric, zero at both ends.
    const double denominator = config.winLength - 1;
    for (int n = 0; n < config.winLength; ++n) {
        paddedWindow_[static_cast<std::size_t>(offset + n)] =
            static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / denominator)));
    }

    melFilter_ = slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
    for (const std::vector<float>& row : melFilter_) {
        const auto nonZero = [](float w) { return w != 0.0f; };
        const auto first = std::find_if(row.begin(), row.end(), nonZero);
        // The reverse search's base() points one past the last non-zero weight, which is the
        // span's end.
        const auto last = std::find_if(row.rbegin(), row.rend(), nonZero).base();
        // A row with no non-zero weight gets an empty span and contributes only the guard to its
        // mel value.
        spans_.push_back(first < last ? RowSpan{static_cast<int>(first - row.begin()),
                                                static_cast<int>(last - row.begin())}
                                      : RowSpan{0, 0});
    }

    fft_ = vdsp::RealFFT::make(nFFT_);
    // The constructor throws rather than leave fft_ empty, so compute() can use it unchecked.
    if (!fft_) throw std::invalid_argument("no FFT of " + std::to_string(nFFT_) + " points");
}

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels,
                                                                      float fMin, float fMax) {
    // Only the non-negative frequencies of a real FFT: 512 points give 257 bins.
    const int bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k) {
        binHz[static_cast<std::size_t>(k)] =
            static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }

    const float melLow = hzToMel(fMin);
    const float melHigh = hzToMel(fMax);
    std::vector<float> pointHz(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t j = 0; j < pointHz.size(); ++j) {
        // nMels + 2 points spaced evenly in mel between fMin and fMax; each filter uses three
        // neighbours as its left edge, peak and right edge.
        const float mel = melLow + static_cast<float>(j) * (melHigh - melLow) / static_cast<float>(nMels + 1);
        pointHz[j] = melToHz(mel);
    }

    // Keeps the slopes' divisors above zero when neighbouring points coincide.
    constexpr float kTiny = 1e-10f;
    std::vector<std::vector<float>> filter(static_cast<std::size_t>(nMels),
                                           std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (std::size_t i = 0; i < filter.size(); ++i) {
        const float left = pointHz[i], centre = pointHz[i + 1], right = pointHz[i + 2];
        const float rise = std::max(centre - left, kTiny);
        const float fall = std::max(right - centre, kTiny);
        const float width = right - left;
        // Scales each triangle by 2 / width, so wider high-frequency filters get proportionally
        // lower peaks.
        const float area = width > kTiny ? 2.0f / width : 2e10f;
        for (int k = 0; k < bins; ++k) {
            const float f = binHz[static_cast<std::size_t>(k)];
            // Bins outside the triangle keep their zero weight.
            if (f < left || f > right) continue;
            const float weight = f <= centre ? (f - left) / rise : (right - f) / fall;
            filter[i][static_cast<std::size_t>(k)] = weight * area;
        }
    }
    return filter;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const std::size_t n = audio.size();
    const std::size_t half = static_cast<std::size_t>(nFFT_) / 2;
    const std::size_t hop = static_cast<std::size_t>(config_.hopLength);
    const std::size_t bins = half + 1;
    const std::size_t mels = static_cast<std::size_t>(config_.nMels);

    // Pre-emphasised samples with nFFT/2 zeros on each side.
    std::vector<float> padded(n + 2 * half, 0.0f);
    float* y = padded.data() + half;
    // With one sample there is no predecessor, so it is copied as it is.
    if (config_.preemph != 0.0f && n >= 2) {
        y[0] = audio[0];
        for (std::size_t i = 1; i < n; ++i)
            y[i] = audio[i] - config_.preemph * audio[i - 1];
    } else {
        std::copy(audio.begin(), audio.end(), y);
    }

    // 16000 samples, a 512-point FFT and a hop of 160 give (16512 - 512) / 160 + 1 = 101 frames,
    // of which 100 are valid; no samples still give one frame and none valid.
    const std::size_t numFrames = (padded.size() - static_cast<std::size_t>(nFFT_)) / hop + 1;
    const int validFrames = validFrameCount(static_cast<std::int64_t>(n));
    Output output{std::vector<std::vector<float>>(mels, std::vector<float>(numFrames, 0.0f)), validFrames};

    std::vector<float> frame(static_cast<std::size_t>(nFFT_));
    std::vector<float> spectrum(bins);
    // A magnitude power of 2 is the power spectrum as the FFT returns it; other powers raise it to
    // magPower / 2.
    const bool powerSpectrum = config_.magPower == 2.0f;
    const float halfPower = config_.magPower / 2.0f;
    {
        // The FFT set-up is shared by every call on this instance, so framing and projection run
        // under the lock.
        std::lock_guard lock(fftMutex_);
        for (std::size_t t = 0; t < numFrames; ++t) {
            const float* start = padded.data() + t * hop;
            for (std::size_t i = 0; i < frame.size(); ++i)
                frame[i] = start[i] * paddedWindow_[i];
            fft_->powerSpectrum(frame.data(), spectrum.data());
            if (!powerSpectrum) {
                for (float& value : spectrum)
                    value = std::pow(value, halfPower);
            }
            for (std::size_t m = 0; m < mels; ++m) {
                const RowSpan span = spans_[m];
                const float* weights = melFilter_[m].data();
                float sum = 0.0f;
                // Sums only the filter's non-zero span.
                for (int k = span.first; k < span.end; ++k)
                    sum += weights[k] * spectrum[static_cast<std::size_t>(k)];
                // The guard keeps the following logarithm away from zero.
                output.mel[m][t] = sum + config_.logZeroGuard;
            }
        }
    }

    const std::size_t valid = static_cast<std::size_t>(validFrames);
    for (std::vector<float>& row : output.mel) {
        // The logarithm runs over every frame, padding included.
        vdsp::vlog(row.data(), row.data(), row.size());
        // The sample standard deviation needs at least two frames; with fewer the valid values are
        // left un-normalised.
        if (valid > 1) {
            double mean = 0.0;
            for (std::size_t t = 0; t < valid; ++t)
                mean += row[t];
            mean /= static_cast<double>(valid);
            double squares = 0.0;
            for (std::size_t t = 0; t < valid; ++t)
                squares += (row[t] - mean) * (row[t] - mean);
            double sigma = std::sqrt(squares / static_cast<double>(valid - 1));
            // A non-finite deviation leaves cmvnEpsilon alone as the divisor.
            if (!std::isfinite(sigma)) sigma = 0.0;
            const double divisor = static_cast<double>(config_.cmvnEpsilon) + sigma;
            for (std::size_t t = 0; t < valid; ++t)
                row[t] = static_cast<float>((row[t] - mean) / divisor);
        }
        // Frames from validFrames on are set to zero, so padding carries no log values.
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(std::min(valid, row.size())), row.end(), 0.0f);
    }
    return output;
}

int CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
    // A negative count clamps to 0 frames.
    return static_cast<int>(std::max<std::int64_t>(samples, 0) / config_.hopLength);
}

CohereMelSpectrogram::Fitted CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                 int validFrames, int fixedFrames) {
    // Without rows there is no column count to fit to.
    if (mel.empty()) return {std::move(mel), 0};
    // 101 columns with 100 valid, fitted to 3500, give a feature length of 100; a negative
    // fixedFrames passes through here while the column count is clamped to 0 below.
    const int featureLength = std::min(fixedFrames, validFrames);
    const std::size_t fixed = static_cast<std::size_t>(std::max(fixedFrames, 0));
    // The first row's width decides whether columns are cut or appended; every row gets the same
    // number of zeros appended.
    const std::size_t columns = mel.front().size();
    if (fixed < columns) {
        for (std::vector<float>& row : mel) {
            if (row.size() > fixed) row.resize(fixed);
        }
    } else if (fixed > columns) {
        for (std::vector<float>& row : mel)
            row.insert(row.end(), fixed - columns, 0.0f);
    }
    return {std::move(mel), featureLength};
}

} // namespace solvane
