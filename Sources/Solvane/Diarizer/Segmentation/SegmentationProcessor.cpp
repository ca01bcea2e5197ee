/*
 * Runs the segmentation model on one chunk and turns its scores into speaker-slot activity.
 * getSegments fills a pooled [1, 1, chunkSize] float array from the audio slice, runs the model
 * with an "audio" input, takes the "segments" multi-array and hands it to decode. decode checks
 * the output shape, picks each frame's highest-scoring class and marks that class's slots from
 * kPowerset. The raw feature provider is returned next to the decoded segments so the caller keeps
 * the model's full output.
 */
#include "Solvane/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include "Solvane/Diarizer/Core/DiarizerError.hpp"
#include "Solvane/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <string>

namespace solvane {

SegmentationProcessor::SegmentationProcessor() : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const coreml::MLModel& segmentationModel,
                                                                 std::int64_t chunkSize) const {
    const auto input =
        memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, coreml::MLMultiArrayDataType::float32);
    // A negative chunkSize counts as 0, and a longer slice is cut: 170,000 samples into a
    // 160,000-sample input copy 160,000, while a 100,000-sample slice copies all 100,000.
    const auto copied = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0)),
                                              audioChunk.size());
    memoryOptimizer_->optimizedCopy(audioChunk.first(copied), *input, 0, true);

    const ZeroCopyDiarizerFeatureProvider features({{"audio", coreml::MLFeatureValue(input)}});
    Result result;
    result.featureProvider = segmentationModel.prediction(features, coreml::MLPredictionOptions{});
    const auto scores = coreml::multiArrayFeature(*result.featureProvider, "segments");
    // Without this output there is nothing to decode, so the call fails instead of returning empty
    // segments.
    if (!scores) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    result.segments = decode(*scores);
    return result;
}

SegmentationProcessor::Segments SegmentationProcessor::decode(const coreml::MLMultiArray& scores) {
    const auto& shape = scores.shape();
    // Rank 3 with at least one batch entry is required, because the rows read below belong to
    // batch 0.
    if (shape.size() != 3 || shape[0] < 1) {
        throw DiarizerError::processingFailed(
            "Segmentation output must be [batch, frames, classes], not rank " + std::to_string(shape.size()));
    }
    if (shape[2] != static_cast<std::int64_t>(kClasses)) {
        throw DiarizerError::processingFailed("Segmentation output has " + std::to_string(shape[2]) +
                                              " classes; the powerset decoding needs 7");
    }
    // shape[1] gives the frame count; the 7 scores of each frame are read together as one row.
    const auto frames = static_cast<std::size_t>(shape[1]);
    // Logical row-major order through the strides: batch 0 comes first.
    const std::vector<float> values = coreml::readFloats(scores);
    Segments segments(1, std::vector<std::vector<float>>(frames, std::vector<float>(kSlots, 0.0f)));
    for (std::size_t f = 0; f < frames; ++f) {
        // Row f of batch 0 starts at f * 7 because batch 0 comes first in this order. Any later
        // batch entries are never read, so Segments always holds exactly one entry.
        const float* row = values.data() + f * kClasses;
        std::size_t best = 0;
        for (std::size_t c = 1; c < kClasses; ++c) {
            // The strict comparison keeps the earlier class on a tie: scores 0.1, 0.5, 0.5, ...
            // pick class 1, so only slot 0 is active.
            if (row[c] > row[best]) best = c;
        }
        // Class 5, for example, sets slots 0 and 2 to 1.0 and leaves slot 1 at 0.0.
        for (std::size_t s = 0; s < kSlots; ++s) {
            if (kPowerset[best][s]) segments[0][f][s] = 1.0f;
        }
    }
    return segments;
}

} // namespace solvane
