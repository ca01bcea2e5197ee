// The embedding stage of offline diarization. Holds the filter-bank and embedding models with the input
// names and shapes worked out from their descriptions, runs them (filter-bank windows in batches), and turns
// every sufficiently active local speaker of every segmented window into a speaker embedding with its PLDA
// features, while segmentation is still producing windows.
#pragma once

#include "Platform/CoreML/MLModelDescription.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/ThrowingStream.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineModel.hpp"
#include "Solvane/Diarizer/Offline/Core/SegmentationChunk.hpp"
#include "Solvane/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "Solvane/Diarizer/Offline/Core/TimedEmbedding.hpp"
#include "Solvane/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Solvane/Shared/ANEMemoryOptimizer.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

class OfflineEmbeddingExtractor {
  public:
    using SegmentationStream = foundation::ThrowingStream<SegmentationChunk>;

    // Reads the two models' descriptions. A model without one of the features the stage needs is refused:
    // the message is logged at error level and thrown as OfflineDiarizationError::modelNotLoaded, so a
    // refused extractor never exists.
    static OfflineEmbeddingExtractor make(std::shared_ptr<const OfflineModel> fbankModel,
                                          std::shared_ptr<const OfflineModel> embeddingModel,
                                          PLDATransform pldaTransform, OfflineDiarizerConfig config);

    // --- Extraction ---

    // Consumes the stream's chunks in order and returns one TimedEmbedding per embedded slot, windows in the
    // order received and slots ascending. `stop` is checked once per received chunk (CancellationError, no
    // result). When the run fails the stream is terminated, so its producer learns the consumer has gone.
    // `beforeStep`, when given, is called on the calling thread before each filter-bank batch and before each
    // window's embeddings (the pipeline widens the stage's share of the threads there once segmentation has
    // ended). With `keepFrameWeights` false the embeddings come without their frameWeights, which a caller
    // that does not read them need not hold for every embedding of the recording.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  SegmentationStream& segmentationStream,
                                                  const std::stop_token& stop = {},
                                                  const std::function<void()>& beforeStep = {},
                                                  bool keepFrameWeights = true) const;
    // The same over a finished segmentation.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const SegmentationOutput& segmentation,
                                                  const std::stop_token& stop = {}) const;
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                  const SegmentationOutput& segmentation,
                                                  const std::stop_token& stop = {}) const;

    // One embedding of [startSeconds, endSeconds) of the source, cut to one window from its start; the frames
    // holding audio are weighted 1, the rest 0. Throws OfflineDiarizationError::processingFailed for a span
    // shorter than one sample.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                 double endSeconds) const;

    // --- Model runs ---

    // A new input holding the first min(audioSampleCount, length) samples, zeros after them.
    std::shared_ptr<coreml::MLMultiArray> prepareFbankInput(const float* chunk, std::int64_t length) const;
    // A new weights input holding the first min(weightFrameCount, size) weights, zeros after them.
    std::shared_ptr<coreml::MLMultiArray> prepareWeightsInput(std::span<const float> weights) const;
    // One batch prediction; the features of each input, in order. No call for an empty list.
    std::vector<std::shared_ptr<coreml::MLMultiArray>>
    runFbankBatch(const std::vector<std::shared_ptr<coreml::MLMultiArray>>& audioArrays) const;
    std::shared_ptr<coreml::MLMultiArray>
    runFbankModel(const std::shared_ptr<coreml::MLMultiArray>& audioArray) const;
    std::vector<float> runEmbeddingModel(const std::shared_ptr<coreml::MLMultiArray>& fbankFeatures,
                                         const std::shared_ptr<coreml::MLMultiArray>& weightsArray) const;
    // One zero window through both models; failures reach the caller.
    void performEmbeddingWarmup() const;

    // --- Shape helpers (read from a model's multi-array constraint) ---

    static std::int64_t resolveElementCount(const std::optional<coreml::MLMultiArrayConstraint>& constraint,
                                            std::int64_t fallback);
    static std::int64_t dimensionHint(const coreml::MLMultiArrayConstraint& constraint);
    static std::vector<std::int64_t> sanitizedShape(const coreml::MLMultiArrayConstraint& constraint,
                                                    const std::vector<std::int64_t>& fallback);
    static std::vector<std::int64_t> sanitizedShape(const std::vector<std::int64_t>& shape,
                                                    const std::vector<std::int64_t>& fallback);

    const std::vector<std::int64_t>& fbankInputShape() const { return fbankInputShape_; }
    const std::vector<std::int64_t>& weightInputShape() const { return weightInputShape_; }
    std::int64_t audioSampleCount() const { return audioSampleCount_; }
    std::int64_t weightFrameCount() const { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const { return modelBatchLimit_; }
    const OfflineDiarizerConfig& config() const { return config_; }
    const PLDATransform& pldaTransform() const { return pldaTransform_; }
    // The pool of scratch arrays, shared by copies of the extractor.
    ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

    static inline const std::string fbankInputName = "audio";
    static inline const std::string fbankOutputName = "fbank_features";
    static inline const std::string fbankFeatureName = "fbank_features";
    static inline const std::string weightInputName = "weights";
    static inline const std::string embeddingOutputName = "embedding";

  private:
    OfflineEmbeddingExtractor(std::shared_ptr<const OfflineModel> fbankModel,
                              std::shared_ptr<const OfflineModel> embeddingModel, PLDATransform pldaTransform,
                              OfflineDiarizerConfig config);

    std::shared_ptr<const OfflineModel> fbankModel_;
    std::shared_ptr<const OfflineModel> embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<std::int64_t> fbankInputShape_;
    std::vector<std::int64_t> weightInputShape_;
    std::int64_t audioSampleCount_ = 0;
    std::int64_t weightFrameCount_ = 0;
    std::int64_t modelBatchLimit_ = 1;
};

} // namespace solvane
