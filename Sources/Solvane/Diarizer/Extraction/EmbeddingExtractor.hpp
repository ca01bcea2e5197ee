// Runs the speaker embedding model: for each local speaker of a chunk, the chunk's audio and a per-frame mask
// become one 256-value embedding, as the model gives it (not normalised). Audio shorter than the model's
// 160,000-sample input is repeated to fill it, and the mask's covered frames are repeated the same way.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/Shared/ANEMemoryOptimizer.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace solvane {

class EmbeddingExtractor {
  public:
    static constexpr std::int64_t kWaveformSamples = 160000;
    static constexpr std::size_t kEmbeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel);
    virtual ~EmbeddingExtractor() = default;
    EmbeddingExtractor(const EmbeddingExtractor&) = delete;
    EmbeddingExtractor& operator=(const EmbeddingExtractor&) = delete;

    // One embedding per mask, in mask order. A mask whose values sum to less than minActivityThreshold gets
    // 256 zeros without running the model, and so does an output without "embedding". The first mask's
    // length sizes the mask input; a shorter later mask counts as zeros past its end. No masks: nothing, and
    // no model call. Allocation and runtime errors end the call.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

    const std::shared_ptr<coreml::MLModel>& model() const { return wespeakerModel_; }

  protected:
    // The one place the model runs ("waveform" [3, 160000], "mask" [3, F]).
    virtual std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& input) const;

  private:
    void fillWaveformBuffer(std::span<const float> audio, coreml::MLMultiArray& buffer) const;
    std::vector<float> extractEmbeddingOptimized(const std::shared_ptr<coreml::MLMultiArray>& output,
                                                 std::int64_t speakerIndex) const;

    std::shared_ptr<coreml::MLModel> wespeakerModel_;
    AppLogger logger_{"EmbeddingExtractor"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

} // namespace solvane
