// The starting point of flow matching: Gaussian noise over the latent frames a chunk's predicted duration
// needs, zero past each entry's own length, with the mask of the frames in use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace solvane {

// Fills the span with uniform floats in [0, 1), in draw order: one call stands for span.size() successive
// draws, so the sampler pays one indirect call per latent rather than one per value.
using Supertonic3UniformSource = std::function<void(std::span<float>)>;

namespace Supertonic3LatentSampler {

struct Sample {
    std::vector<float> noisyLatent; // [bsz][channels][length], row-major
    std::vector<float> latentMask;  // [bsz][length]
    std::int64_t bsz = 0;
    std::int64_t channels = 0;
    std::int64_t length = 0;
};

// The system's random generator: a generator per thread, seeded from getrandom(2); safe from any thread.
Supertonic3UniformSource systemUniformSource();

// One entry per duration (seconds). Frames hold baseChunkSize x chunkCompress samples; there are
// ceil(max duration x sampleRate / frame) of them and chunkCompress x latentDim channels. Each value is
// sqrt(-2 ln max(u1, 0.0001)) cos(6.283185 u2) from two draws (u1 first), in single precision, with the
// logarithm and cosine of the vector math library (within 1 ulp). Throws
// Supertonic3Error(inferenceFailed, "duration_predictor") for a duration that is not finite or whose
// sample count does not fit a 32-bit signed integer, and for a geometry below 1, before allocating.
Sample sampleNoisyLatent(std::span<const float> durations, int sampleRate, int baseChunkSize,
                         int chunkCompress, int latentDim,
                         const Supertonic3UniformSource& rng = systemUniformSource());

// B x maxLen floats: 1 at positions 0 ... min(len_b, maxLen) - 1 of row b, 0 elsewhere.
std::vector<float> mask(std::span<const std::int64_t> lengths, std::int64_t maxLen);

// Int(seconds x Float(sampleRate)), truncated; none when it is not finite, negative or past INT32_MAX.
std::optional<std::int64_t> sampleCount(float seconds, int sampleRate);

} // namespace Supertonic3LatentSampler
} // namespace solvane
