// The flow decoder's part of a frame: 32 values of seeded Gaussian noise scaled by the temperature, and the
// fused flow decoder that turns the flow-LM transformer output and that noise into the frame's latent. Also
// the small float32 arrays the frame loop feeds its models.
#pragma once

#include "Solvane/TTS/PocketTTS/Pipeline/KVCacheState.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsModel.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace solvane::PocketTtsSynthesizer {

// The noise of one frame: 32 Box-Muller values from 64 bounded draws (more when a draw is rejected),
// times sqrt(temperature). Temperature 0 gives zeros and still advances the generator.
std::array<float, 32> drawFlowNoise(float temperature, SeededRNG& rng);

// One noise value from the two draws d1, d2 in 0 ... 2^24 (exposed for its edge cases).
float flowNoiseValue(std::uint32_t d1, std::uint32_t d2, float temperature);

// The frame's 32-value latent: "latent_final" (or the decoder's first output when it has no such name) of
// the decoder run on the first 1024 values of `transformerOut` and the frame's noise.
std::vector<float> flowDecode(const coreml::MLMultiArray& transformerOut, float temperature,
                              const PocketTtsModel& model, SeededRNG& rng);

Tensor createBosEmbedding(std::span<const float> values);       // [1, 32]
Tensor createSequenceFromLatent(std::span<const float> latent); // [1, 1, 32]
Tensor createNaNSequence();                                     // [1, 1, 32] of quiet NaN
// [1, dim] holding the first dim values of the array (float16 or float32, any strides).
Tensor reshapeToFlat(const coreml::MLMultiArray& array, int dim);

// The first `count` values of a float16 or float32 array, by element type and strides. Any other type, or
// fewer elements, throws PocketTTSError.processingFailed naming `what`.
std::vector<float> readLeadingFloats(const coreml::MLMultiArray& array, std::size_t count,
                                     std::string_view what);

} // namespace solvane::PocketTtsSynthesizer
