// Streaming speaker diarization: audio is cut into fixed chunks (10 s by default); each chunk goes through
// powerset segmentation, one masked embedding per local speaker slot and matching against the persistent
// speaker database, and each slot's frame activity becomes time segments. Speaker ids stay stable across the
// recording and across calls, because the database lives as long as the manager.
//
// Holds no lock: one call at a time per manager. Everything runs on the caller's thread.
#pragma once

#include "Solvane/Diarizer/Clustering/Speaker.hpp"
#include "Solvane/Diarizer/Clustering/SpeakerManager.hpp"
#include "Solvane/Diarizer/Core/AudioValidation.hpp"
#include "Solvane/Diarizer/Core/DiarizationResult.hpp"
#include "Solvane/Diarizer/Core/DiarizerConfig.hpp"
#include "Solvane/Diarizer/Core/DiarizerModels.hpp"
#include "Solvane/Diarizer/Core/SlidingWindow.hpp"
#include "Solvane/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Solvane/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Solvane/Shared/ANEMemoryOptimizer.hpp"
#include "Solvane/Shared/AppLogger.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace solvane {

class DiarizerManager {
  public:
    using ProgressHandler = std::function<void(double)>;

    // The segmentation model's frame grid and its fixed input length.
    static constexpr double kFrameStep = 0.016875;
    static constexpr double kFrameDuration = 0.0619375;
    static constexpr std::int64_t kModelInputSamples = 160000;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

    bool isAvailable() const { return models_.has_value(); }
    std::shared_ptr<coreml::MLModel> segmentationModel() const;
    const DiarizerConfig& config() const { return config_; }

    // Takes the models and makes a new embedding extractor; the speaker database is kept.
    void initialize(DiarizerModels models);
    // Drops the models; the extractor and the speaker database stay.
    void cleanup();

    AudioValidationResult validateAudio(std::span<const float> samples) const;
    bool validateEmbedding(std::span<const float> embedding) const;
    // Enrols known speakers (stored ids are skipped, permanent speakers kept); they are matched like any
    // other.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One raw embedding of a whole clip: its first 160,000 samples, a shorter clip repeated to fill them.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

    // Diarizes 16 kHz mono samples chunk by chunk; segment times start at `atTime`. Progress (0 to 1) after
    // each chunk, then 1.0 once more. The chunk parameters are checked before any chunk runs: a chunk
    // duration or overlap that is not finite, a zero step, a chunk that overflows, is not positive or is
    // longer than the model's 160,000-sample input, and a sample rate that is not positive are
    // DiarizerError::processingFailed; an overlap longer than the chunk runs nothing. A failing chunk ends
    // the call with its error; speakers that earlier chunks enrolled stay in the database.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int sampleRate = 16000,
                                                 double atTime = 0.0,
                                                 const ProgressHandler& progressHandler = {});

    std::shared_ptr<EmbeddingExtractor> embeddingExtractor; // set by initialize(); callers may replace it
    SpeakerManager speakerManager;                          // the speaker database, carried across calls

  private:
    struct ChunkTimings {
        double segmentationSeconds = 0.0;
        double embeddingExtractionSeconds = 0.0;
        double speakerClusteringSeconds = 0.0;
    };
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        ChunkTimings timings;
    };

    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                const DiarizerModels& models, int sampleRate,
                                                std::int64_t chunkSize, std::vector<float>& chunkBuffer);
    static std::vector<float> calculateSpeakerActivities(const SegmentationProcessor::Segments& binarized);
    std::vector<TimedSpeakerSegment> createTimedSegments(const SegmentationProcessor::Segments& binarized,
                                                         const SlidingWindow& slidingWindow,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& speakerActivities) const;

    AppLogger logger_{"Diarizer"};
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    AudioValidation audioValidation_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

} // namespace solvane
