// One offline run: segmentation and embedding extraction on two threads linked by a stream of windows, then
// clustering, assignment, reconstruction, export and timings on the caller's thread.
#include "Platform/CoreML/ThreadPolicy.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Solvane/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Solvane/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Solvane/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineModel.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineReconstruction.hpp"
#include "Solvane/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Solvane/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Solvane/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Solvane/Shared/AudioSourceFactory.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace solvane {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one stage thread leaves behind: its result and duration, or its error.
template <typename T> struct StageOutcome {
    T value{};
    double seconds = 0.0;
    std::exception_ptr error;
};

// Gives back to the system the memory that a finished step freed. The C library keeps freed memory for later
// allocations, in the arena of the thread that made it: on a long recording what the stages freed (windows in
// flight between them, their batches' arrays) would stay resident beside what the later steps allocate.
void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::shared_ptr<const OfflineModel> stageModel(const OfflineDiarizerModels::Model& model) {
    return std::make_shared<CoreMLOfflineModel>(model);
}

} // namespace

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio,
                                                  const ProgressCallback& progress) {
    return process(BorrowedAudioSampleSource(audio), 0.0, progress);
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& audioFile,
                                                  const ProgressCallback& progress) {
    // Checked before the conversion so an unusable rate never reaches the converter.
    config_.validate();
    const std::int64_t rate = config_.segmentation.sampleRate;
    if (rate > std::numeric_limits<int>::max())
        throw OfflineDiarizationError::invalidConfiguration("sampleRate " + std::to_string(rate) +
                                                            " is too large to convert audio to");
    const AudioSourceFactory::Result made =
        AudioSourceFactory().makeDiskBackedSource(audioFile, static_cast<int>(rate));
    struct Cleanup {
        const DiskBackedAudioSampleSource& source;
        ~Cleanup() { source.cleanup(); }
    } cleanup{made.source};
    return process(made.source, made.loadDuration, progress);
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource,
                                                  double audioLoadingSeconds,
                                                  const ProgressCallback& progress) {
    config_.validate();
    if (!models_) prepareModels();
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const OfflineDiarizerModels models = *models_;
    const OfflineDiarizerConfig config = config_;

    const auto runStart = Clock::now();
    const std::int64_t total = std::max<std::int64_t>(0, audioSource.sampleCount());
    const std::int64_t step = config.samplesPerStep();
    const std::int64_t estimate = std::max<std::int64_t>(1, total / step + (total % step != 0 ? 1 : 0));

    // Segmentation and extraction run at once; the stream buffers every window segmentation has made. While
    // both run they share the caller's threads, each stage on its share with workers of its own: on shared
    // workers, a loop of one stage that starts while the other's runs would run on its stage's thread alone.
    // Extraction takes a quarter of the threads (at least one) and segmentation the rest: extraction's work
    // is the smaller and the less parallel (one embedding prediction per active speaker, in order), so on a
    // quarter it still keeps up with segmentation, which sets the pace; halves left segmentation short and
    // extraction waiting for windows. A stage alone has all the threads on the shared workers: segmentation
    // until it hands over its first window (extraction has nothing to work on before that), extraction once
    // segmentation has ended. (A stage's own workers are never more than its share needs: a worker without a
    // seat in its pool's loops spins for the next one.)
    const int threads = coreml::parallelThreads();
    const int extractionThreads = std::max(1, threads / 4);
    const int segmentationThreads = std::max(1, threads - extractionThreads);
    auto stream = std::make_shared<OfflineEmbeddingExtractor::SegmentationStream>();
    std::atomic<bool> segmentationEnded{false};
    StageOutcome<SegmentationOutput> segmentation;
    StageOutcome<std::vector<TimedEmbedding>> extraction;
    {
        // Segmentation runs on the calling thread, which waits for it first anyway: a thread of its own would
        // start with nothing of the runtime's per-thread buffers and memory in place.
        const auto segment = [&](std::stop_token stop) {
            const coreml::ThreadCountScope alone(threads);
            std::optional<coreml::ThreadCountScope> share;
            std::optional<coreml::OwnWorkers> workers;
            try {
                const auto start = Clock::now();
                const auto handler = [&](SegmentationChunk& chunk) {
                    if (!workers) {
                        share.emplace(segmentationThreads);
                        workers.emplace();
                    }
                    if (progress) progress(chunk.chunkIndex + 1, estimate);
                    // Extraction reads only the speaker weights, which are the handler's to keep: they move
                    // on; the log-probabilities are not copied along.
                    SegmentationChunk handed{chunk.chunkIndex,
                                             chunk.chunkOffsetSeconds,
                                             chunk.frameDuration,
                                             {},
                                             std::move(chunk.speakerWeights),
                                             chunk.numSpeakers,
                                             chunk.numClasses};
                    return stream->yield(std::move(handed)) ==
                                   OfflineEmbeddingExtractor::SegmentationStream::YieldResult::terminated
                               ? SegmentationChunkContinuation::stop
                               : SegmentationChunkContinuation::proceed;
                };
                CoreMLOfflineModel model(models.segmentationModel());
                // The processor goes with the call, and with it its batches' input arrays.
                segmentation.value =
                    OfflineSegmentationProcessor().process(audioSource, model, config, handler, stop);
                segmentation.seconds = secondsSince(start);
                segmentationEnded.store(true, std::memory_order_relaxed);
                stream->finish();
                releaseFreedMemory();
            } catch (...) {
                segmentation.error = std::current_exception();
                stream->finish(segmentation.error);
            }
        };
        std::jthread extractor([&](std::stop_token stop) {
            const coreml::ThreadCountScope share(extractionThreads);
            std::optional<coreml::OwnWorkers> workers(std::in_place);
            std::optional<coreml::ThreadCountScope> alone;
            const auto widen = [&] {
                if (workers && segmentationEnded.load(std::memory_order_relaxed)) {
                    workers.reset();
                    alone.emplace(threads);
                }
            };
            try {
                PLDATransform plda(stageModel(models.pldaRhoModel()), models.pldaPsi());
                const auto embedder = OfflineEmbeddingExtractor::make(stageModel(models.fbankModel()),
                                                                      stageModel(models.embeddingModel()),
                                                                      std::move(plda), config);
                const auto start = Clock::now();
                extraction.value = embedder.extractEmbeddings(audioSource, *stream, stop, widen, false);
                extraction.seconds = secondsSince(start);
            } catch (...) {
                extraction.error = std::current_exception();
                stream->terminate(); // segmentation stops handing on windows nobody reads
            }
        });
        // Segmentation first, then extraction, each to its end.
        std::stop_source segmentationStop; // never requested: segmentation has ended when a stop could be
        segment(segmentationStop.get_token());
        extractor.join();
        if (segmentation.error || extraction.error) {
            extractor.request_stop();
            stream->finish(segmentation.error ? segmentation.error : extraction.error);
        }
    }
    if (segmentation.error) std::rethrow_exception(segmentation.error);
    if (extraction.error) std::rethrow_exception(extraction.error);
    releaseFreedMemory();

    std::vector<TimedEmbedding>& embeddings = extraction.value;
    logger_.debug("Segmentation completed in " + formatNumber(segmentation.seconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                  formatNumber(extraction.seconds) + "s (async)");

    const PLDATransform plda(stageModel(models.pldaRhoModel()), models.pldaPsi());
    if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

    // The embeddings come without frame weights, which no later step reads. Their PLDA features move out
    // for the clustering and come back after it, for the export and the chunk embeddings.
    std::vector<std::vector<double>> features;
    std::vector<std::vector<double>> rhos;
    features.reserve(embeddings.size());
    rhos.reserve(embeddings.size());
    for (auto& e : embeddings) {
        features.emplace_back(e.embedding256.begin(), e.embedding256.end());
        rhos.push_back(std::move(e.rho128));
    }
    const auto clusteringStart = Clock::now();

    // The training set is every embedding unless some are not finite: only then a copy of the rest.
    const std::vector<std::int64_t> trainingIndices = selectTrainingEmbeddings(embeddings);
    const bool everyEmbedding = trainingIndices.size() == embeddings.size();
    std::vector<std::vector<double>> selectedEmbeddings;
    std::vector<std::vector<double>> selectedRho;
    if (!everyEmbedding) {
        for (const std::int64_t i : trainingIndices) {
            selectedEmbeddings.push_back(features[static_cast<std::size_t>(i)]);
            selectedRho.push_back(rhos[static_cast<std::size_t>(i)]);
        }
    }
    const std::vector<std::vector<double>>& trainingEmbeddings =
        everyEmbedding ? features : selectedEmbeddings;
    const std::vector<std::vector<double>>& trainingRho = everyEmbedding ? rhos : selectedRho;
    logger_.debug("Clustering will use " + std::to_string(trainingEmbeddings.size()) + "/" +
                  std::to_string(embeddings.size()) + " embeddings (NaN filtered)");

    std::vector<std::int64_t> initialClusters;
    if (trainingEmbeddings.size() >= 2)
        initialClusters = AHCClustering().cluster(trainingEmbeddings, config.clustering.threshold);
    else if (trainingEmbeddings.size() == 1)
        initialClusters = {0};

    VBxOutput vbx;
    if (!trainingRho.empty() && !initialClusters.empty()) {
        std::optional<SpeakerCountConstraints> constraints;
        const auto& c = config.clustering;
        if (c.numSpeakers || c.minSpeakers || c.maxSpeakers)
            constraints =
                SpeakerCountConstraints::resolve(static_cast<std::int64_t>(trainingEmbeddings.size()),
                                                 c.numSpeakers, c.minSpeakers, c.maxSpeakers);
        vbx = VBxClustering(config, plda)
                  .refineWithConstraints(trainingRho, trainingEmbeddings, initialClusters, constraints);
    } else {
        vbx.hardClusters = {initialClusters};
        vbx.numClusters = initialClusters.empty()
                              ? 0
                              : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
    }

    std::vector<std::vector<double>> centroids = computeCentroids(trainingEmbeddings, vbx, initialClusters);
    if (centroids.empty()) centroids = computeFallbackCentroids(features);
    const std::vector<std::int64_t> assignments = assignEmbeddings(features, centroids);
    const auto chunkAssignments = buildChunkAssignments(segmentation.value, embeddings, assignments,
                                                        static_cast<std::int64_t>(centroids.size()));
    // The embeddings are read again only for the export and the chunk embeddings; else they go before the
    // reconstruction, with the clustering's inputs.
    const bool embeddingsRead = config.exportSection.embeddingsPath || config.exposeChunkEmbeddings;
    if (embeddingsRead) {
        for (std::size_t i = 0; i < embeddings.size(); ++i)
            embeddings[i].rho128 = std::move(rhos[i]);
    } else {
        embeddings = {};
    }
    selectedEmbeddings = {};
    selectedRho = {};
    features = {};
    rhos = {};
    releaseFreedMemory();

    const double clusteringSeconds = secondsSince(clusteringStart);
    if (assignments.empty()) {
        logger_.debug("Clustering completed in " + formatNumber(clusteringSeconds) + "s with no assignments");
    } else {
        std::map<std::int64_t, std::int64_t> histogram;
        for (const std::int64_t a : assignments)
            ++histogram[a];
        std::string entries;
        for (const auto& [index, count] : histogram)
            entries += (entries.empty() ? "" : ", ") + std::to_string(index) + ": " + std::to_string(count);
        logger_.debug("Clustering completed in " + formatNumber(clusteringSeconds) + "s with " +
                      std::to_string(centroids.size()) + " centroids (assignment histogram: [" + entries +
                      "])");
    }

    OfflineReconstruction::SpanEmbedder spanEmbedder;
    std::optional<OfflineEmbeddingExtractor> spanExtractor;
    if (config.zeroVoteReembed.enabled && !centroids.empty()) {
        spanExtractor.emplace(OfflineEmbeddingExtractor::make(
            stageModel(models.fbankModel()), stageModel(models.embeddingModel()), plda, config));
        spanEmbedder = [&](double start, double end) -> std::optional<std::vector<float>> {
            try {
                return spanExtractor->embedSpan(audioSource, start, end);
            } catch (...) {
                return std::nullopt; // that span keeps its tie-break speaker
            }
        };
    }
    const OfflineReconstruction reconstruction(config);
    DiarizationResult result;
    result.segments =
        reconstruction.buildSegments(segmentation.value, chunkAssignments, centroids, spanEmbedder);
    result.speakerDatabase = OfflineReconstruction::buildSpeakerDatabase(result.segments);

    if (config.exportSection.embeddingsPath)
        exportEmbeddings(embeddings, assignments, *config.exportSection.embeddingsPath);
    if (config.exposeChunkEmbeddings)
        result.chunkEmbeddings = buildPublicChunkEmbeddings(embeddings, assignments, logger_);

    const double elapsed = secondsSince(runStart);
    const double rest = elapsed - segmentation.seconds - extraction.seconds - clusteringSeconds;
    result.timings =
        PipelineTimings(models.compilationDuration(), audioLoadingSeconds, segmentation.seconds,
                        extraction.seconds, clusteringSeconds, std::isnan(rest) ? 0.0 : std::max(0.0, rest));
    return result;
}

} // namespace solvane
