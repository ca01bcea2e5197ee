// Runs the powerset segmentation model on one chunk of 16 kHz mono audio and decodes its per-frame scores
// over 7 classes into on/off activity of the chunk's three local speaker slots. The slots are local to the
// chunk; the pipeline links them across chunks through speaker embeddings.
#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Solvane/Shared/ANEMemoryOptimizer.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace solvane {

class SegmentationProcessor {
  public:
    // [batch][frame][slot]: one batch entry, one row per model frame, three slots of 1.0 (active) or 0.0.
    using Segments = std::vector<std::vector<std::vector<float>>>;

    struct Result {
        Segments segments;
        std::shared_ptr<coreml::MLFeatureProvider> featureProvider; // the model's raw output
    };

    static constexpr std::size_t kClasses = 7;
    static constexpr std::size_t kSlots = 3;
    // Class -> active slots: none, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}.
    static constexpr std::array<std::array<bool, kSlots>, kClasses> kPowerset{{
        {false, false, false},
        {true, false, false},
        {false, true, false},
        {false, false, true},
        {true, true, false},
        {true, false, true},
        {false, true, true},
    }};

    SegmentationProcessor();

    // Feeds the model "audio" [1, 1, chunkSize]: the slice's first chunkSize samples, zero-padded when it is
    // shorter. Throws DiarizerError::processingFailed when the output has no "segments" multi-array or its
    // shape is not [batch, frames, 7]; allocation and runtime errors pass through.
    Result getSegments(std::span<const float> audioChunk, const coreml::MLModel& segmentationModel,
                       std::int64_t chunkSize) const;

    // Arg-max of each frame's 7 scores (the lowest class wins a tie), looked up in the powerset table.
    static Segments decode(const coreml::MLMultiArray& scores);

  private:
    AppLogger logger_{"Segmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

} // namespace solvane
