// The first stage of offline diarization: overlapping windows over a sample source, segmented in batches of
// up to 32 by the powerset segmentation model, each window turned into per-frame log-probabilities over the
// eight powerset classes and 0/1 activities of three local speaker slots. Every finished window goes at once
// to an optional chunk handler, so embedding extraction can start while later windows are still segmented.
#pragma once

#include "Platform/Logging/Signposter.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineModel.hpp"
#include "Solvane/Diarizer/Offline/Core/SegmentationChunk.hpp"
#include "Solvane/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "Solvane/Diarizer/Offline/Segmentation/SegmentationChunkContinuation.hpp"
#include "Solvane/Shared/ANEMemoryOptimizer.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioSampleSource.hpp"

#include <array>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

namespace solvane {

class OfflineSegmentationProcessor {
  public:
    // Called with each window's chunk, the handler's to keep (it may move its tables out): its speakerWeights
    // are a copy of the output's, its logProbs exist only there.
    using ChunkHandler = std::function<SegmentationChunkContinuation(SegmentationChunk&)>;

    static constexpr std::int64_t maxBatchWindows = 32;
    static constexpr std::int64_t speakerSlots = 3;
    // Active local speaker slots of each powerset class.
    static constexpr std::array<std::array<bool, 3>, 8> powerset{{
        {false, false, false},
        {true, false, false},
        {false, true, false},
        {false, false, true},
        {true, true, false},
        {true, false, true},
        {false, true, true},
        {true, true, true},
    }};

    OfflineSegmentationProcessor();
    // Over a given pool of input arrays (shared with whoever else holds it).
    explicit OfflineSegmentationProcessor(std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer);

    // Segments the whole source: windows of samplesPerWindow() samples every samplesPerStep() samples (the
    // last ones zero-padded), one model input "audio" [B, 1, window] per batch. The chunk handler is called
    // on this thread once per window in order, until it answers stop; the result always holds every window.
    // Throws OfflineDiarizationError::noSpeechDetected for an empty source, CancellationError once `stop` is
    // requested (checked before the first batch, right before each prediction and after each batch), and
    // passes source and model errors through; no partial result is returned.
    SegmentationOutput process(const AudioSampleSource& audioSource, const OfflineModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                               const std::stop_token& stop = {}) const;

  private:
    AppLogger logger_{"OfflineSegmentation"};
    logging::Signposter signposter_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

} // namespace solvane
