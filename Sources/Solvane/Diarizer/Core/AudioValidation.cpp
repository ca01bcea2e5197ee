/*
 * Checks 16 kHz audio for length, presence and loudness, and checks an embedding for finiteness
 * and norm; neither function keeps state.
 */
#include "Solvane/Diarizer/Core/AudioValidation.hpp"

#include <cmath>

namespace solvane {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
    AudioValidationResult result;
    // The rate is fixed at 16 kHz, so 8000 samples give 0.5 s.
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    // Sums in double so that long inputs lose less precision.
    double squares = 0.0;
    for (const float v : samples)
        squares += static_cast<double>(v) * v;
    // Empty input is given an RMS of 0 rather than dividing by zero, so it also collects the quiet
    // issue.
    const double rms = samples.empty() ? 0.0 : std::sqrt(squares / static_cast<double>(samples.size()));
    if (rms < 0.01) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) {
    if (embedding.empty()) return false;
    double squares = 0.0;
    for (const float v : embedding) {
        // Stops at the first non-finite value, before the norm is finished.
        if (!std::isfinite(v)) return false;
        squares += static_cast<double>(v) * v;
    }
    return std::sqrt(squares) > 0.1;
}

} // namespace solvane
