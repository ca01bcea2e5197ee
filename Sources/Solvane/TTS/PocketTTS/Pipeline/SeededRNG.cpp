/*
 * Deterministic random numbers. Four state words are derived from one 64-bit seed, each draw
 * scrambles and advances them, and a bounded draw turns the low 32 bits of a draw into an unbiased
 * index.
 */
#include "Solvane/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include "Solvane/TTS/PocketTTS/PocketTTSError.hpp"

#include <bit>

namespace solvane {

SeededRNG::SeededRNG(std::uint64_t seed) {
    // Each word mixes the seed plus k times the same constant, so k = 1 to 4 give four distinct
    // words from one seed.
    for (std::uint64_t k = 1; k <= 4; ++k) {
        std::uint64_t z = seed + k * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        state_[k - 1] = z ^ (z >> 31);
    }
}

std::uint64_t SeededRNG::next() {
    auto& s = state_;
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

std::uint32_t SeededRNG::next(std::uint32_t upperBound) {
    if (upperBound == 0) throw PocketTTSError::processingFailed("random draw bound must be above 0");
    const auto draw = [&] {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * upperBound;
    };
    std::uint64_t m = draw();
    // Rejection is only possible when the low half falls below upperBound, so most draws skip
    // computing the threshold.
    if (static_cast<std::uint32_t>(m) < upperBound) {
        const std::uint32_t threshold = (0u - upperBound) % upperBound;
        while (static_cast<std::uint32_t>(m) < threshold)
            m = draw();
    }
    return static_cast<std::uint32_t>(m >> 32);
}

} // namespace solvane
