// Turns one sequence of phoneme token ids and a reference mel into 24 kHz samples by running the eight
// StyleTTS2 models in their fixed order, with the glue arithmetic between them: text encoder, BERT, reference
// encoder, diffusion sampler (seeded noise), style blend, duration predictor, alignment, F0/noise/harmonic
// source, decoder front and decoder upsampler. Models come from the store, which picks the token bucket.
// Keeps no state between calls besides the store and the noise of the last seed; calls may overlap.
#pragma once

#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace coreml {
class MLModel;
class MLFeatureProvider;
} // namespace coreml

namespace solvane {

class StyleTTS2ModelStore;

class StyleTTS2Synthesizer {
  public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // `referenceMel` holds 80 rows of `referenceMelFrames` values. Seed 0 stands for the noise source's fixed
    // seed. Returns the samples without the last 50 (none when there are no more). Throws StyleTTS2Error: an
    // empty token list (inferenceFailed "text_encoder"), more than 256 tokens (noBucketAvailable, before any
    // model runs), a failed prediction, or an output whose size does not fit the chain (invalidTensorShape
    // naming the stage).
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  int referenceMelFrames, float alpha, float beta,
                                  std::uint64_t noiseSeed) const;

    // The model's output names in ascending byte order.
    static std::vector<std::string> orderedOutputs(const coreml::MLModel& model);

  private:
    // The sampler's seeded noise: 256 values of "noise_init", then 1,024 of "noises_aux". The manager gives
    // every chunk of a text the same seed, so the last seed's noise is kept (1,280 Gaussians in double
    // precision cost as much as a small model).
    std::shared_ptr<const std::vector<float>> samplerNoise(std::uint64_t seed) const;

    AppLogger logger_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    mutable std::mutex noiseMutex_;
    mutable std::uint64_t noiseSeed_ = 0;
    mutable std::shared_ptr<const std::vector<float>> noise_;
};

} // namespace solvane
