// Encodes float samples as a complete 16-bit PCM mono WAV file in memory (44-byte header, little-endian).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace solvane::AudioWAV {

// Samples at or above 1 become 32767; others max(x, -1) * 32767 truncated toward zero.
// With `normalize`, samples are first divided by the largest magnitude (when it is above 0).
// The rate must lie in [0, 2^31), the data below 2^32 - 36 bytes and every sample be finite (a NaN or an
// infinity is a synthesis gone wrong, not loud audio); otherwise std::invalid_argument.
std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);

} // namespace solvane::AudioWAV
