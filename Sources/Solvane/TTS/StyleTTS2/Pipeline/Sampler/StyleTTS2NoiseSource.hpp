// The seeded Gaussian noise of the diffusion sampler: SplitMix64 draws turned into standard normals by
// Box-Muller in double precision, so a seed gives the same noise on every machine. Copying copies the generator.
#pragma once

#include <cstdint>
#include <vector>

namespace solvane {

struct StyleTTS2NoiseSource {
    // Seed 0 would start SplitMix64 at a weak all-zero state; it stands for this seed instead.
    static constexpr std::uint64_t zeroSeedReplacement = 0xDEADBEEFCAFEBABEull;

    explicit StyleTTS2NoiseSource(std::uint64_t seed) : state(seed == 0 ? zeroSeedReplacement : seed) {}

    // One 64-bit SplitMix64 draw; advances the state.
    std::uint64_t nextUInt64();
    // A uniform in [0, 1) from the top 53 bits of one draw.
    double nextUniform();
    // One standard normal from two draws (u1 first).
    float nextGaussian();
    // `count` Gaussians in order; a count of 0 (or below) gives none and leaves the state alone.
    std::vector<float> nextGaussianArray(long long count);

    std::uint64_t state;
};

} // namespace solvane
