// Small in-place filters for synthesized speech: a first-order high-pass against rumble, a high-shelf
// biquad against sibilance, a first-order low-pass that smooths the top of the spectrum, and one call that
// chains them. Single precision throughout; any sample rate; pure functions, safe from any thread.
#pragma once

#include <span>

namespace solvane::AudioPostProcessor {

// First-order high-pass. The first sample is kept, and the filter starts from rest rather than from it.
// Fewer than 2 samples: nothing changes.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);

// First-order low-pass starting from the first sample, which is kept. Fewer than 2 samples: nothing
// changes.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);

// High shelf (RBJ cookbook, Q 0.707) in the transposed direct form II: a negative `reductionDb` lowers the
// band above `cutoffHz` by that many decibels, a positive one raises it. Fewer than 3 samples: nothing
// changes.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);

// removeRumble at 80 Hz; then, only for a negative `deEssAmount`, deEss at 6 kHz by that many decibels;
// then, when `smoothing` is set, smoothHighFrequencies at 10 kHz.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);

} // namespace solvane::AudioPostProcessor
