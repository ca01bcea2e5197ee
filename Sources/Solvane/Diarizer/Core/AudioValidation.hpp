// Sanity checks the streaming diarizer offers its callers: is a piece of 16 kHz audio long and loud enough,
// and does an embedding look like one. Stateless.
#pragma once

#include "Solvane/Diarizer/Core/AudioValidationResult.hpp"

#include <span>

namespace solvane {

struct AudioValidation {
    // Issues, in this order: shorter than 1 s, empty, RMS below 0.01 (empty audio has all three).
    static AudioValidationResult validateAudio(std::span<const float> samples);
    // Non-empty, every value finite, L2 norm above 0.1.
    static bool validateEmbedding(std::span<const float> embedding);
};

} // namespace solvane
