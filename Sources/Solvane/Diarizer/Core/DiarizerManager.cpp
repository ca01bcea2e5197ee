/*
 * Runs the streaming diarizer over a sample buffer. planChunks checks the chunk length and step,
 * then each chunk is zero-padded to the model input, segmented, embedded once per local speaker
 * slot and matched against speakerManager, whose database persists between chunks and calls. The
 * frame activity of each slot decides whether that slot gets a speaker id, and is cut into timed
 * segments with a hysteresis threshold. Segments from all chunks are appended in chunk order; in
 * debug mode the speaker database and summed stage timings are attached. initialize must supply
 * the models before diarizing or extracting an embedding.
 */
#include "Solvane/Diarizer/Core/DiarizerManager.hpp"

#include "Solvane/Diarizer/Core/DiarizerError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <map>
#include <string>

namespace solvane {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Chunk length and step in samples, checked before any chunk runs; a negative step means no chunk at all.
struct ChunkPlan {
    std::int64_t chunkSize = 0;
    std::int64_t step = 0;
};

// Whole-second rounding: at 16 kHz, a 10.4 s chunk with a 2.5 s overlap becomes 10 s and 3 s, so
// chunkSize is 160,000 and step is 112,000.
ChunkPlan planChunks(const DiarizerConfig& config, int sampleRate) {
    if (sampleRate <= 0) {
        throw DiarizerError::processingFailed("Sample rate must be positive, not " +
                                              std::to_string(sampleRate));
    }
    if (!std::isfinite(config.chunkDuration) || !std::isfinite(config.chunkOverlap)) {
        throw DiarizerError::processingFailed("Chunk duration and overlap must be finite numbers of seconds");
    }
    // Whole seconds, halves away from zero.
    const double size =
        static_cast<double>(sampleRate) * std::round(static_cast<double>(config.chunkDuration));
    const double overlap =
        static_cast<double>(sampleRate) * std::round(static_cast<double>(config.chunkOverlap));
    // Each bound is at most 4e18 in magnitude, so the difference stays within 8e18, below the
    // int64 maximum of about 9.2e18, and both casts are defined.
    constexpr double kLimit = 4.0e18; // well inside a 64-bit sample count, so the step cannot overflow either
    if (std::fabs(size) > kLimit || std::fabs(overlap) > kLimit) {
        throw DiarizerError::processingFailed("Chunk duration or overlap is too large to count in samples");
    }
    ChunkPlan plan;
    plan.chunkSize = static_cast<std::int64_t>(size);
    plan.step = plan.chunkSize - static_cast<std::int64_t>(overlap);
    // Both models see exactly 160,000 samples: a longer chunk would step past audio they never hear.
    if (plan.chunkSize > DiarizerManager::kModelInputSamples) {
        throw DiarizerError::processingFailed("Chunk of " + std::to_string(plan.chunkSize) +
                                              " samples is longer than the model input of 160000 samples");
    }
    if (plan.step == 0) {
        throw DiarizerError::processingFailed(
            "Chunk overlap equals the chunk duration: the chunks would not advance");
    }
    // A negative duration with a more negative overlap gives a positive step over a non-positive
    // chunk: -5 s and -10 s give step 80,000. A negative step passes these checks and runs no
    // chunk.
    if (plan.step > 0 && plan.chunkSize <= 0) {
        throw DiarizerError::processingFailed("Chunk duration must be at least one second after rounding");
    }
    return plan;
}

float l2Norm(std::span<const float> values) {
    double squares = 0.0;
    for (const float v : values)
        squares += static_cast<double>(v) * v;
    return static_cast<float>(std::sqrt(squares));
}

} // namespace

// With the default threshold of 0.7 the speaker manager gets 0.84 and 0.56.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : speakerManager(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold,
                     config.minSpeechDuration, config.minEmbeddingUpdateDuration),
      config_(config), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

std::shared_ptr<coreml::MLModel> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

// The extractor is built before the models are stored, so if that construction throws, models_
// keeps its previous value.
void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    embeddingExtractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

// isAvailable turns false, and both diarizing and extracting an embedding throw notInitialized
// until initialize runs again.
void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    return audioValidation_.validateAudio(samples);
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
    return audioValidation_.validateEmbedding(embedding);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    if (!embeddingExtractor || !models_) throw DiarizerError::notInitialized();
    // The frame count is the second dimension of the segmentation model's "segments" output; a
    // missing output, a shape with fewer than two dimensions or a negative size there throws
    // before any inference.
    const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
    const auto found = outputs.find("segments");
    if (found == outputs.end() || !found->second.multiArrayConstraint ||
        found->second.multiArrayConstraint->shape.size() < 2 ||
        found->second.multiArrayConstraint->shape[1] < 0) {
        throw DiarizerError::processingFailed(
            "Cannot determine segmentation frame count from model output shape");
    }
    const auto frames = static_cast<std::size_t>(found->second.multiArrayConstraint->shape[1]);
    // One all-ones mask covers every frame, so the embedding draws on the whole clip, with 10 as
    // the minimum active frame count.
    const auto embeddings =
        embeddingExtractor->getEmbeddings(samples, {std::vector<float>(frames, 1.0f)}, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return embeddings.front();
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int sampleRate,
                                                              double atTime,
                                                              const ProgressHandler& progressHandler) {
    if (!models_) throw DiarizerError::notInitialized();
    const ChunkPlan plan = planChunks(config_, sampleRate);
    const DiarizerModels models = *models_;

    std::vector<float> chunkBuffer(static_cast<std::size_t>(std::max<std::int64_t>(plan.chunkSize, 1)), 0.0f);
    DiarizationResult result;
    ChunkTimings sums;
    const auto total = static_cast<std::int64_t>(samples.size());
    // A non-positive step runs no chunk. Each chunk is chunkSize samples or whatever remains:
    // 400,000 samples at step 160,000 give chunks at 0, 160,000 and 320,000, the last of 80,000
    // samples, with progress 0.4, 0.8 and 1.0.
    for (std::int64_t start = 0; plan.step > 0 && start < total; start += plan.step) {
        const std::span<const float> chunk =
            samples.subspan(static_cast<std::size_t>(start),
                            static_cast<std::size_t>(std::min(plan.chunkSize, total - start)));
        // Start 160,000 at 16 kHz places the chunk 10 s after atTime.
        const double chunkOffset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
        ChunkResult chunkResult = processChunkWithSpeakerTracking(chunk, chunkOffset, models, sampleRate,
                                                                  plan.chunkSize, chunkBuffer);
        std::move(chunkResult.segments.begin(), chunkResult.segments.end(),
                  std::back_inserter(result.segments));
        if (progressHandler) {
            progressHandler(static_cast<double>(std::min(start + plan.step, total)) /
                            static_cast<double>(total));
        }
        sums.segmentationSeconds += chunkResult.timings.segmentationSeconds;
        sums.embeddingExtractionSeconds += chunkResult.timings.embeddingExtractionSeconds;
        sums.speakerClusteringSeconds += chunkResult.timings.speakerClusteringSeconds;
        if (total - start <= plan.step)
            break; // the next start would pass the end; also keeps start from overflowing
    }
    if (progressHandler) progressHandler(1.0);

    const auto postStart = Clock::now();
    const double postProcessingSeconds = secondsSince(postStart);
    // Without debugMode only the segments are returned; speakerDatabase and timings stay empty.
    if (!config_.debugMode) return result;

    std::map<std::string, std::vector<float>> database;
    // Taken after the last chunk, so it reflects every assignment made during this call.
    for (const auto& [id, speaker] : speakerManager.getAllSpeakers())
        database.emplace(id, speaker.currentEmbedding);
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models.compilationDuration, 0.0, sums.segmentationSeconds,
                                     sums.embeddingExtractionSeconds, sums.speakerClusteringSeconds,
                                     postProcessingSeconds);
    return result;
}

DiarizerManager::ChunkResult
DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                 const DiarizerModels& models, int /*sampleRate*/,
                                                 std::int64_t chunkSize, std::vector<float>& chunkBuffer) {
    ChunkResult result;
    auto clock = Clock::now();
    // Zeroing and then copying pads a short final chunk with silence up to chunkSize, and cuts any
    // input longer than chunkSize.
    const auto size = static_cast<std::size_t>(chunkSize);
    if (chunkBuffer.size() != size) chunkBuffer.assign(size, 0.0f);
    std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
    std::copy_n(chunk.begin(), std::min(size, chunk.size()), chunkBuffer.begin());
    const std::span<const float> audio(chunkBuffer.data(), size);

    const SegmentationProcessor::Segments binarized =
        segmentationProcessor_.getSegments(audio, *models.segmentationModel, kModelInputSamples).segments;
    // Later steps read binarized[0][0] for the slot count, so an empty result has to stop here.
    if (binarized.empty() || binarized[0].empty()) {
        throw DiarizerError::processingFailed("Segmentation model returned no frames");
    }
    result.timings.segmentationSeconds = secondsSince(clock);

    clock = Clock::now();
    if (!embeddingExtractor) throw DiarizerError::notInitialized();
    const auto& frames = binarized[0];
    const std::size_t slots = frames[0].size();
    // Frames in which two speakers overlap are left out of every mask.
    std::vector<std::vector<float>> masks(slots, std::vector<float>(frames.size(), 0.0f));
    // Each mask is one slot's column of the frame-major matrix; with 0/1 values, a frame with two
    // active slots sums to 2 and stays 0 in every mask.
    for (std::size_t f = 0; f < frames.size(); ++f) {
        float sum = 0.0f;
        for (const float v : frames[f])
            sum += v;
        if (sum >= 2.0f) continue;
        for (std::size_t s = 0; s < slots && s < frames[f].size(); ++s)
            masks[s][f] = frames[f][s];
    }
    const std::vector<std::vector<float>> embeddings =
        embeddingExtractor->getEmbeddings(audio, masks, config_.minActiveFramesCount);
    result.timings.embeddingExtractionSeconds = secondsSince(clock);

    clock = Clock::now();
    const std::vector<float> activities = calculateSpeakerActivities(binarized);
    std::vector<std::string> speakerIds(slots);
    for (std::size_t s = 0; s < slots; ++s) {
        // A slot gets an id only with more than minActiveFramesCount active frames and a valid
        // embedding at its index; any other slot keeps an empty id, which createTimedSegments
        // skips. Duration passed on: 100 active frames x 0.016875 = 1.6875 s.
        if (!(activities[s] > config_.minActiveFramesCount) || s >= embeddings.size() ||
            !validateEmbedding(embeddings[s])) {
            continue;
        }
        const auto speaker =
            speakerManager.assignSpeaker(embeddings[s], activities[s] * static_cast<float>(kFrameStep));
        // A slot whose assignSpeaker result is empty also keeps an empty id.
        if (speaker) speakerIds[s] = speaker->id;
    }
    result.timings.speakerClusteringSeconds = secondsSince(clock);

    const SlidingWindow window{chunkOffset, kFrameDuration, kFrameStep};
    result.segments = createTimedSegments(binarized, window, embeddings, speakerIds, activities);
    return result;
}

std::vector<float>
DiarizerManager::calculateSpeakerActivities(const SegmentationProcessor::Segments& binarized) {
    // The slot count comes from frames[0], so callers must pass at least one frame. With 0/1
    // frames each sum is the number of active frames; a row shorter than the first adds nothing
    // for the slots it lacks.
    const auto& frames = binarized[0];
    std::vector<float> activities(frames[0].size(), 0.0f);
    for (const auto& frame : frames) {
        for (std::size_t s = 0; s < activities.size() && s < frame.size(); ++s)
            activities[s] += frame[s];
    }
    return activities;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const SegmentationProcessor::Segments& binarized, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
    std::vector<TimedSpeakerSegment> segments;
    const auto& frames = binarized[0];
    const std::size_t slots = frames[0].size();
    const auto emit = [&](std::size_t s, std::size_t a, std::size_t b) {
        // Runs are dropped for slots without an id or an embedding, and when they last less than
        // minSpeechDuration once mapped to seconds.
        if (s >= speakerIds.size() || speakerIds[s].empty() || s >= embeddings.size()) return;
        const double start = slidingWindow.time(static_cast<long long>(a));
        const double end = slidingWindow.time(static_cast<long long>(b));
        if (static_cast<float>(end - start) < config_.minSpeechDuration) return;
        // b > a always holds, since a run spans at least one frame. The slot's activity over the
        // whole chunk per frame of this run is scaled by the embedding norm, capped at 10:
        // activity 50 over a 100-frame run with norm 12 gives 0.5 x 1 = 0.5.
        const float quality = (speakerActivities[s] / static_cast<float>(b - a)) *
                              std::min(l2Norm(embeddings[s]) / 10.0f, 1.0f);
        segments.emplace_back(speakerIds[s], embeddings[s], static_cast<float>(start),
                              static_cast<float>(end), quality);
    };
    for (std::size_t s = 0; s < slots && s < speakerActivities.size(); ++s) {
        // A slot exactly at the minimum passes here, but it got no id in
        // processChunkWithSpeakerTracking, so emit drops its runs.
        if (speakerActivities[s] < config_.minActiveFramesCount) continue;
        // The first frame of the slot's current run (none: past the frames). A plain index, not an optional:
        // GCC 12 takes an optional's value here for one used uninitialised.
        const std::size_t none = frames.size();
        std::size_t runStart = none;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            // A slot speaking over another needs less evidence to stay active.
            bool otherActive = false;
            for (std::size_t o = 0; o < frames[f].size(); ++o) {
                if (o != s && frames[f][o] > 0.3f) otherActive = true;
            }
            // A slot value of 0.2 keeps the slot active only while another slot exceeds 0.3; a
            // slot index past the frame's width is inactive.
            const bool active = s < frames[f].size() && frames[f][s] > (otherActive ? 0.15f : 0.3f);
            if (active && runStart == none) runStart = f;
            if (!active && runStart != none) {
                emit(s, runStart, f);
                runStart = none;
            }
        }
        // A run still open at the last frame closes at frames.size().
        if (runStart != none) emit(s, runStart, frames.size());
    }
    // Only this chunk's segments are sorted; equal start times keep slot order and then run order,
    // and across chunks the list stays in chunk order.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TimedSpeakerSegment& x, const TimedSpeakerSegment& y) {
                         return x.startTimeSeconds < y.startTimeSeconds;
                     });
    return segments;
}

} // namespace solvane
