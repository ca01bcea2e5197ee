// Whole-recording speaker diarization: a recording (samples, a file or a sample source) goes in, speaker
// segments "S1", "S2", ... with a speaker database, optional per-window chunk embeddings, an optional
// embedding export file and stage timings come out. Segmentation and embedding extraction run at the same
// time on two threads; clustering, assignment and reconstruction follow on the caller's thread.
//
// The manager holds no lock: one call at a time per instance.
#pragma once

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Solvane/Diarizer/Core/ChunkEmbedding.hpp"
#include "Solvane/Diarizer/Core/DiarizationResult.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Solvane/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "Solvane/Diarizer/Offline/Core/TimedEmbedding.hpp"
#include "Solvane/Diarizer/Offline/Core/VBxOutput.hpp"
#include "Solvane/Shared/AppLogger.hpp"
#include "Solvane/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace solvane {

class OfflineDiarizerManager final {
  public:
    // (windows segmented so far, window estimate); called as segmentation goes (on the calling thread), so it
    // must be safe to call from any thread and return quickly.
    using ProgressCallback = std::function<void(std::int64_t done, std::int64_t estimate)>;

    // Does not validate the configuration (each run does). Models load through the catalogue.
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});
    // Model preparation loads through `loader` in place of the catalogue.
    OfflineDiarizerManager(OfflineDiarizerConfig config, OfflineDiarizerModels::ModelLoader loader);

    // Uses already loaded models (replacing earlier ones); no warm-up.
    void initialize(OfflineDiarizerModels models);

    // Loads the models below `directory` (the package's models folder when absent) and warms them up. Once
    // prepared, a later call returns at once unless forceRedownload, which loads them again. Nothing is ever
    // deleted (the repository folder is shared with the streaming diarizer): the catalogue load fetches what is
    // missing and fetches a damaged model anew. A failed first load is retried once; throws the second load's
    // error; warm-up failures are only logged.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false);

    const std::optional<OfflineDiarizerModels>& models() const { return models_; }
    const OfflineDiarizerConfig& config() const { return config_; }

    // --- Runs ---

    // Mono samples at the configured sample rate.
    DiarizationResult process(const std::vector<float>& audio, const ProgressCallback& progress = {});
    // An audio file, converted into a temporary memory-mapped file that is deleted again on every path.
    DiarizationResult process(const std::filesystem::path& audioFile, const ProgressCallback& progress = {});
    // Any source at the configured sample rate; audioLoadingSeconds is only reported in the timings.
    // Throws the configuration's, the model preparation's or a stage's error unchanged, noSpeechDetected
    // when no embedding was found, and the export's encoding or file error. Both stage threads have ended
    // when this returns or throws.
    DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progress = {});

    // --- Steps of a run (public so that each can be checked on its own) ---

    // Indices of the embeddings whose values are all finite; every index when none is.
    static std::vector<std::int64_t>
    selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
    // The speaker-count correction's centroids when it made some; else the gamma-weighted means of the
    // speakers VBx kept (pi above 1e-7); else the means per initial cluster.
    static std::vector<std::vector<double>>
    computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
                     const std::vector<std::int64_t>& initialClusters);
    // The mean of each label, labels ascending; nothing when the lists differ in length.
    static std::vector<std::vector<double>>
    computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                 const std::vector<std::int64_t>& clusters);
    // One centroid, the mean of all rows; nothing for no rows.
    static std::vector<std::vector<double>>
    computeFallbackCentroids(const std::vector<std::vector<double>>& rows);
    // Per feature, the centroid of highest cosine similarity (the first of equal maxima; 0 when none wins).
    static std::vector<std::int64_t>
    assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                     const std::vector<std::vector<double>>& centroids);
    // Per window and local slot, the centroid of the slot's embedding, or -2.
    static std::vector<std::vector<std::int64_t>>
    buildChunkAssignments(const SegmentationOutput& segmentation,
                          const std::vector<TimedEmbedding>& timedEmbeddings,
                          const std::vector<std::int64_t>& assignments, std::int64_t clusterCount);
    // One chunk embedding per embedding with its speaker "S<assignment + 1>"; a warning and nothing when the
    // two lists differ in length.
    static std::vector<ChunkEmbedding>
    buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                               const std::vector<std::int64_t>& assignments, const AppLogger& logger);
    // Writes the embeddings as one JSON array (cluster -1 where there is no assignment). The whole file is
    // encoded first and replaces the target by a rename, so a failure leaves an earlier file untouched.
    // Throws nlohmann's type_error for a non-finite value and std::filesystem::filesystem_error for a file
    // that cannot be written.
    void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                          const std::vector<std::int64_t>& assignments, const std::string& path) const;

  private:
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const OfflineDiarizerModels::Model& model) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    // windowDurationSeconds x sampleRate, refused when not finite or outside a 64-bit integer.
    std::int64_t warmupSampleCount() const;

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
    OfflineDiarizerModels::ModelLoader loader_;
};

} // namespace solvane
