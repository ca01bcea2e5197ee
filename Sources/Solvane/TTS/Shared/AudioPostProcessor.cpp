/*
 * Filters mono float samples in place: a first-order high-pass against rumble, an optional
 * high-shelf cut around 6 kHz, then an optional first-order low-pass. Each filter keeps its state
 * in locals, so every call starts fresh over the whole span. applyTtsPostProcessing fixes the
 * order and the cutoffs.
 */
#include "Solvane/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

namespace solvane::AudioPostProcessor {

namespace {

// 2π as the float one unit in the last place below the nearest float, which the filters' coefficients were
// tuned with.
constexpr float twoPi = 6.283185f;

} // namespace

void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    // One-pole RC high-pass, y[i] = a·(y[i-1] + x[i] − x[i-1]). At 80 Hz and 24 kHz, rc ≈ 0.00199
    // and dt ≈ 0.0000417, so a ≈ 0.98. The first sample is left untouched.
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float a = rc / (rc + dt);
    float y = 0.0f;
    float previous = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        y = a * (y + x - previous);
        samples[i] = y;
        previous = x;
    }
}

void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float dt = 1.0f / sampleRate;
    const float rc = 1.0f / (twoPi * cutoffHz);
    // Exponential smoothing, y += a·(x − y), starting from the first sample, which stays
    // unchanged.
    const float a = dt / (dt + rc);
    float y = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        y = (1.0f - a) * y + a * samples[i];
        samples[i] = y;
    }
}

void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    // A = 10^(dB/40), so a negative reductionDb gives A below 1 and the shelf cuts the highs; −6
    // dB gives A ≈ 0.708.
    const float A = std::pow(10.0f, reductionDb / 40.0f);
    const float w = twoPi * cutoffHz / sampleRate;
    const float c = std::cos(w);
    const float s = std::sin(w);
    // 2·√A·α with α = sin w / (2Q) and Q = 0.707.
    const float q = 2.0f * std::sqrt(A) * s / 1.414f;

    // High-shelf biquad coefficients, all divided by a0 so the recursion needs no leading term.
    const float a0 = (A + 1.0f) - (A - 1.0f) * c + q;
    const float b0 = A * ((A + 1.0f) + (A - 1.0f) * c + q) / a0;
    const float b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c) / a0;
    const float b2 = A * ((A + 1.0f) + (A - 1.0f) * c - q) / a0;
    const float a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c) / a0;
    const float a2 = ((A + 1.0f) - (A - 1.0f) * c - q) / a0;

    float z1 = 0.0f;
    float z2 = 0.0f;
    // Transposed direct form II: z1 and z2 carry the two delayed terms from sample to sample.
    for (float& sample : samples) {
        const float x = sample;
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        sample = y;
    }
}

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
    removeRumble(samples, sampleRate, 80.0f);
    // twoPi · 6000 rounds to 37699.109375 in single precision, the shelf's w numerator.
    if (deEssAmount < 0.0f) deEss(samples, sampleRate, 6000.0f, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

} // namespace solvane::AudioPostProcessor
