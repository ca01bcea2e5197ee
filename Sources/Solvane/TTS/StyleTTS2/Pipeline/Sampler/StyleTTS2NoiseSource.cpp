/*
 * Produces reproducible noise from the one 64-bit state: each draw advances it, a uniform keeps
 * the top 53 bits of a draw, and a Gaussian consumes two uniforms.
 */
#include "Solvane/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"

#include <cmath>

namespace solvane {

std::uint64_t StyleTTS2NoiseSource::nextUInt64() {
    // The output depends only on the state, so two copies with equal state yield identical
    // sequences.
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double StyleTTS2NoiseSource::nextUniform() {
    // The top 53 bits times 2^-53 give every multiple of 2^-53 in [0, 1), and never 1.
    return static_cast<double>(nextUInt64() >> 11) * 0x1.0p-53;
}

float StyleTTS2NoiseSource::nextGaussian() {
    // A zero uniform would take the logarithm of 0; the smallest normal double keeps the value finite.
    constexpr double tiny = 2.2250738585072014e-308;
    constexpr double twoPi = 6.283185307179586;
    double u1 = nextUniform();
    double u2 = nextUniform();
    if (u1 == 0.0)
        u1 = tiny;
    if (u2 == 0.0)
        u2 = tiny;
    // Only the cosine half of Box-Muller is returned, so every Gaussian costs exactly two draws
    // and the sine value is dropped.
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(twoPi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(long long count) {
    std::vector<float> values;
    // Returns before any draw, so the state is unchanged.
    if (count <= 0)
        return values;
    values.reserve(static_cast<std::size_t>(count));
    for (long long i = 0; i < count; ++i)
        values.push_back(nextGaussian());
    return values;
}

} // namespace solvane
