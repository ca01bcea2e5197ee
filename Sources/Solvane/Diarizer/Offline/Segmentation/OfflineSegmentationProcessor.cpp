#include "Solvane/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Platform/Accelerate/VectorMath.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/ThreadPool.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace solvane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kClasses = OfflineSegmentationProcessor::powerset.size();
constexpr std::array<float, 9> kHistogramThresholds = {0.5f,  0.7f,  0.8f,   0.9f,  0.95f,
                                                       0.98f, 0.99f, 0.995f, 0.999f};

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

void checkCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// The output array: "segments", else "log_probs", else the first multi-array of the result.
std::shared_ptr<coreml::MLMultiArray> pickOutput(const coreml::MLFeatureProvider& result) {
    for (const char* name : {"segments", "log_probs"})
        if (auto array = coreml::multiArrayFeature(result, name)) return array;
    const auto names = result.featureNames();
    for (const auto& name : names)
        if (auto array = coreml::multiArrayFeature(result, name)) return array;
    std::string available = "[";
    for (const auto& name : names)
        available += (available.size() > 1 ? ", \"" : "\"") + name + "\"";
    throw OfflineDiarizationError::processingFailed(
        "Segmentation model missing expected multiarray output. Available: " + available + "]");
}

// Only the empty class's probability sum is ever reported, so only it is kept.
struct RunStatistics {
    std::array<std::int64_t, kClasses> argmaxCounts{};
    double emptyProbabilitySum = 0.0;
    std::int64_t speechFrames = 0;
    double winningSum = 0.0;
    double emptyClassSum = 0.0;
    float smallestWinning = 1.0f;
    float largestWinning = 0.0f;
    std::array<std::int64_t, kHistogramThresholds.size()> histogram{};
    std::int64_t onsetFrames = 0;
    std::int64_t windows = 0;
    Clock::duration preparation{};
    Clock::duration prediction{};
};

// Fills windows that slide: a window that starts one step after the previous one copies the overlap from
// where the previous window was written and reads only the new samples from the source. Windows are written
// straight into the rows of the model input, so each sample is copied once per window and no window buffer
// is copied again. The result always equals samples [offset, offset + window) with zeros past the end.
class WindowReader {
  public:
    WindowReader(const AudioSampleSource& source, std::int64_t total, std::int64_t window, std::int64_t step)
        : source_(source), total_(total), window_(window), step_(step) {}

    // Writes the window at `offset` to `to`. The previous window's storage must still hold it (it may be
    // `to` itself).
    void read(std::int64_t offset, float* to) {
        if (step_ < window_ && previous_ && offset == previousOffset_ + step_) {
            const std::int64_t kept = window_ - step_;
            std::memmove(to, previous_ + step_, static_cast<std::size_t>(kept) * sizeof(float));
            fill(to + kept, offset + kept, step_);
        } else {
            fill(to, offset, window_);
        }
        previous_ = to;
        previousOffset_ = offset;
    }

  private:
    // Reads `count` samples from `start` into `to`, zeroing what lies past the end of the source.
    void fill(float* to, std::int64_t start, std::int64_t count) {
        const std::int64_t available = std::clamp<std::int64_t>(total_ - start, 0, count);
        if (available > 0) source_.copySamples(to, start, available);
        std::fill(to + available, to + count, 0.0f);
    }

    const AudioSampleSource& source_;
    std::int64_t total_, window_, step_;
    const float* previous_ = nullptr;
    std::int64_t previousOffset_ = 0;
};

// What the statistics need of one frame: its arg-max, the probability of the empty class and, on a speech
// frame, that of the decoded class.
struct FrameNote {
    std::size_t argmax = 0;
    bool speech = false;
    float empty = 0.0f;
    float winning = 0.0f;
};

struct DecodedWindow {
    std::vector<float> logProbs;      // [frame][class], made for a chunk handler only
    std::vector<float> handedWeights; // a copy of the activity table, for a chunk handler only
    std::vector<FrameNote> notes;     // [frame]
};

// One output window of F frames of C scores: the arg-max (ties to the lowest class), the log-softmax (the
// scores minus their log-sum-exp, taken with the largest score out first), and the slots of the decoded class
// (the arg-max, at most the last powerset class) set to 1 in `activity` (F rows of speakerSlots values, zero
// on entry). The exponentials and logarithms of the whole window go through the vector functions in a few
// calls rather than one call per value.
DecodedWindow decodeWindow(const float* scores, std::int64_t F, std::size_t C, float* activity, bool handing,
                           std::vector<float>& scratch) {
    constexpr auto slotCount = static_cast<std::size_t>(OfflineSegmentationProcessor::speakerSlots);
    const auto frames = static_cast<std::size_t>(F);
    DecodedWindow out;
    out.notes.resize(frames);
    // [F x C] the scores less their frame's largest, then their exponentials; [F] the largest scores; [F] the
    // sums of the exponentials, then their logarithms; [F] and [F] the log-probabilities of the empty and of
    // the decoded class, then the probabilities.
    scratch.resize(frames * C + 4 * frames);
    float* shifted = scratch.data();
    float* largest = shifted + frames * C;
    float* sums = largest + frames;
    float* empty = sums + frames;
    float* winning = empty + frames;
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = scores + f * C;
        std::size_t argmax = 0;
        for (std::size_t c = 1; c < C; ++c)
            if (frame[c] > frame[argmax]) argmax = c;
        out.notes[f].argmax = argmax;
        float m = frame[0];
        for (std::size_t c = 0; c < C; ++c)
            if (frame[c] > m) m = frame[c];
        largest[f] = m;
        for (std::size_t c = 0; c < C; ++c)
            shifted[f * C + c] = frame[c] - m;
    }
    vdsp::vexp(shifted, shifted, frames * C);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < C; ++c)
            sum += shifted[f * C + c];
        sums[f] = sum;
    }
    vdsp::vlog(sums, sums, frames);
    if (handing) out.logProbs.resize(frames * C);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = scores + f * C;
        const float m = largest[f] + sums[f];
        empty[f] = frame[0] - m;
        winning[f] = frame[std::min(out.notes[f].argmax, kClasses - 1)] - m;
        if (!handing) continue;
        float* row = out.logProbs.data() + f * C;
        for (std::size_t c = 0; c < C; ++c)
            row[c] = frame[c] - m;
    }
    vdsp::vexp(empty, empty, frames);
    vdsp::vexp(winning, winning, frames);

    // The statistics need the probabilities of the empty class and of the decoded class only.
    for (std::size_t f = 0; f < frames; ++f) {
        FrameNote& note = out.notes[f];
        note.empty = empty[f];
        const auto& slots = OfflineSegmentationProcessor::powerset[std::min(note.argmax, kClasses - 1)];
        if (slots[0] || slots[1] || slots[2]) {
            note.speech = true;
            note.winning = winning[f];
            for (std::size_t s = 0; s < slots.size(); ++s)
                if (slots[s]) activity[f * slotCount + s] = 1.0f;
        }
    }
    if (handing) out.handedWeights.assign(activity, activity + frames * slotCount);
    return out;
}

// Windows one thread prepares in a row while others prepare the rest of the batch.
constexpr std::int64_t kWindowsPerRun = 4;

// Where row `row` of a float input [B, 1, window] begins, or null when its rows are not runs of contiguous
// floats (never the case for the pool's aligned arrays).
float* rowStart(const coreml::MLMultiArray& input, std::int64_t row, std::int64_t window) {
    if (input.dataType() != coreml::MLMultiArrayDataType::float32 || input.strides().empty() ||
        input.strides().back() != 1)
        return nullptr;
    return static_cast<float*>(input.dataPointer()) + input.storageOffset(row * window);
}

} // namespace

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : OfflineSegmentationProcessor(std::make_shared<ANEMemoryOptimizer>()) {}

OfflineSegmentationProcessor::OfflineSegmentationProcessor(
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer)
    : signposter_(AppLogger::defaultSubsystem, "PointsOfInterest"),
      memoryOptimizer_(std::move(memoryOptimizer)) {}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const OfflineModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         const std::stop_token& stop) const {
    const std::int64_t total = audioSource.sampleCount();
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const std::int64_t window = config.samplesPerWindow();
    const std::int64_t step = config.samplesPerStep();
    if (window <= 0) {
        throw OfflineDiarizationError::invalidConfiguration("segmentation window holds no samples (" +
                                                            std::to_string(window) + ")");
    }
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(window) +
                  ", stepSize=" + std::to_string(step) + ", totalSamples=" + std::to_string(total));

    // Warm-up: one zero window, so the first real batch does not pay for first-use costs.
    try {
        const auto warmup =
            memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(window),
                                              {1, 1, window}, coreml::MLMultiArrayDataType::float32);
        memoryOptimizer_->optimizedCopy({}, *warmup, 0, true); // a reused array keeps its old contents
        segmentationModel.prediction(
            ZeroCopyDiarizerFeatureProvider({{"audio", coreml::MLFeatureValue::withMultiArray(warmup)}}), {});
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }

    const float onset = config.segmentation.speechOnsetThreshold;
    const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
    RunStatistics stats;
    WindowReader reader(audioSource, total, window, step); // for inputs without contiguous rows
    std::vector<float> scratch;
    SegmentationOutput output;
    output.numSpeakers = speakerSlots;
    bool handlerStopped = false;
    std::int64_t nextOffset = 0;
    std::int64_t framesPerWindow = 0;
    std::int64_t windowIndex = 0;
    std::vector<std::int64_t> batch;
    batch.reserve(maxBatchWindows);

    checkCancelled(stop);
    for (bool first = true;; first = false) {
        batch.clear();
        while (static_cast<std::int64_t>(batch.size()) < maxBatchWindows && nextOffset < total) {
            batch.push_back(nextOffset);
            nextOffset = step > total - nextOffset ? total : nextOffset + step;
        }
        if (batch.empty()) {
            if (first)
                throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
            break;
        }
        const auto batchSize = static_cast<std::int64_t>(batch.size());
        // Every window is written whole below: a new array needs no zeros first, unless its rows are padded.
        const auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(batchSize) + "_" + std::to_string(window),
            {batchSize, 1, window}, coreml::MLMultiArrayDataType::float32,
            window % ANEMemoryOptimizer::aneTileSize != 0);

        // Rows go in at the array's own row stride (logical offsets), so a window length that is not a
        // multiple of 16 still lands each window at the start of its padded row.
        const auto preparing = Clock::now();
        if (rowStart(*input, 0, window)) {
            // The windows of a batch are written by the runtime's threads in runs of consecutive windows:
            // each run reads its first window afresh and slides the others along from the one before.
            coreml::parallelFor(batchSize, kWindowsPerRun, [&](std::int64_t begin, std::int64_t end) {
                WindowReader run(audioSource, total, window, step);
                for (std::int64_t i = begin; i < end; ++i)
                    run.read(batch[static_cast<std::size_t>(i)], rowStart(*input, i, window));
            });
        } else {
            scratch.resize(static_cast<std::size_t>(window));
            for (std::int64_t i = 0; i < batchSize; ++i) {
                reader.read(batch[static_cast<std::size_t>(i)], scratch.data());
                memoryOptimizer_->optimizedCopy(scratch, *input, i * window);
            }
        }
        stats.preparation += Clock::now() - preparing;
        stats.windows += batchSize;

        const ZeroCopyDiarizerFeatureProvider features(
            {{"audio", coreml::MLFeatureValue::withMultiArray(input)}});
        std::shared_ptr<coreml::MLFeatureProvider> result;
        {
            auto interval = signposter_.beginInterval("Segmentation Model Prediction");
            checkCancelled(stop);
            const auto predicting = Clock::now();
            result = segmentationModel.prediction(features, {});
            stats.prediction += Clock::now() - predicting;
        }
        if (!result) throw OfflineDiarizationError::processingFailed("Segmentation model returned no result");

        const auto array = pickOutput(*result);
        const auto& shape = array->shape();
        std::int64_t outputWindows = 0, frames = 0, classes = 0;
        if (shape.size() == 2) {
            outputWindows = 1;
            frames = shape[0];
            classes = shape[1];
        } else if (shape.size() == 3) {
            outputWindows = shape[0];
            frames = shape[1];
            classes = shape[2];
        }
        // Without frames or classes there is nothing to decode and no frame duration: refused like a bad
        // rank.
        if (outputWindows <= 0 || frames <= 0 || classes <= 0)
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                            shapeText(shape));
        if (classes > static_cast<std::int64_t>(kClasses)) {
            logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                          std::to_string(kClasses) + " powerset entries available");
        }
        // The windows' activity tables lie end to end in the output: every window has the same frames.
        if (framesPerWindow != 0 && frames != framesPerWindow)
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model returned " + std::to_string(frames) + " frames per window after " +
                std::to_string(framesPerWindow));
        framesPerWindow = frames;
        const double frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(frames);
        output.frameDuration = frameDuration;
        // A contiguous float output is decoded in place; anything else is read out first.
        std::vector<float> converted;
        const float* scores = nullptr;
        if (array->dataType() == coreml::MLMultiArrayDataType::float32 && array->isContiguous()) {
            scores = static_cast<const float*>(array->dataPointer());
        } else {
            converted = coreml::readFloats(*array);
            scores = converted.data();
        }
        const auto C = static_cast<std::size_t>(classes);

        // Extra output windows beyond the batch have no offset to pair with and are not decoded. The
        // windows' activity tables are written into the output (and, for a chunk handler, copies of them and
        // the log-probabilities made to hand it) by the runtime's threads; the statistics and the handler
        // then take the windows one by one, in order, on this thread.
        const std::int64_t decoded = std::min(outputWindows, batchSize);
        const auto tableSize = static_cast<std::size_t>(frames * speakerSlots);
        if (windowIndex == 0) { // the whole run's tables at once, rather than grown by copies
            const std::int64_t windowCount = (total - 1) / step + 1;
            output.speakerWeights.reserve(static_cast<std::size_t>(windowCount) * tableSize);
            output.chunkOffsets.reserve(static_cast<std::size_t>(windowCount));
        }
        const std::size_t firstValue = output.speakerWeights.size();
        output.speakerWeights.resize(firstValue + static_cast<std::size_t>(decoded) * tableSize, 0.0f);
        float* activity = output.speakerWeights.data() + firstValue;
        std::vector<DecodedWindow> windows(static_cast<std::size_t>(decoded));
        const bool handing = chunkHandler && !handlerStopped;
        coreml::parallelFor(decoded, 1, [&](std::int64_t begin, std::int64_t end) {
            std::vector<float> scratch;
            for (std::int64_t b = begin; b < end; ++b)
                windows[static_cast<std::size_t>(b)] =
                    decodeWindow(scores + b * frames * classes, frames, C,
                                 activity + static_cast<std::size_t>(b) * tableSize, handing, scratch);
        });
        for (std::int64_t b = 0; b < decoded; ++b) {
            const std::int64_t offset = batch[static_cast<std::size_t>(b)];
            const double offsetSeconds = static_cast<double>(offset) / sampleRate;
            output.chunkOffsets.push_back(offsetSeconds);
            auto& [logTable, handed, notes] = windows[static_cast<std::size_t>(b)];
            for (const FrameNote& note : notes) {
                stats.emptyProbabilitySum += note.empty;
                if (note.argmax < kClasses) ++stats.argmaxCounts[note.argmax];
                if (note.speech) {
                    ++stats.speechFrames;
                    const float w = note.winning;
                    stats.smallestWinning = std::min(stats.smallestWinning, w);
                    stats.largestWinning = std::max(stats.largestWinning, w);
                    for (std::size_t t = 0; t < kHistogramThresholds.size(); ++t)
                        if (w >= kHistogramThresholds[t]) ++stats.histogram[t];
                    stats.emptyClassSum += note.empty;
                    stats.winningSum += w;
                }
                const float speech = std::clamp(1.0f - note.empty, 0.0f, 1.0f);
                if (speech >= onset) ++stats.onsetFrames;
            }

            if (chunkHandler && !handlerStopped) {
                SegmentationChunk chunk{windowIndex,
                                        offsetSeconds,
                                        frameDuration,
                                        std::move(logTable),
                                        std::move(handed),
                                        speakerSlots,
                                        static_cast<std::int64_t>(C)};
                handlerStopped = chunkHandler(chunk) == SegmentationChunkContinuation::stop;
            }
            if (windowIndex == 0) {
                const float* table = activity + static_cast<std::size_t>(b) * tableSize;
                std::array<std::int64_t, speakerSlots> counts{};
                for (std::int64_t f = 0; f < frames; ++f)
                    for (std::size_t s = 0; s < counts.size(); ++s)
                        if (table[static_cast<std::size_t>(f * speakerSlots) + s] >= onset) ++counts[s];
                logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " +
                              std::to_string(counts[1]) + ", " + std::to_string(counts[2]) + "]");
            }
            windows[static_cast<std::size_t>(b)] = {};
            ++windowIndex;
        }
        checkCancelled(stop);
    }

    std::int64_t argmaxTotal = 0;
    for (const auto count : stats.argmaxCounts)
        argmaxTotal += count;
    if (argmaxTotal >= 1) {
        const auto n = static_cast<double>(argmaxTotal);
        logger_.debug(
            "Segmentation histogram: speechFrames=" + std::to_string(argmaxTotal - stats.argmaxCounts[0]) +
            " totalFrames=" + std::to_string(argmaxTotal) +
            " speechRatio=" + format("%.3f", static_cast<double>(argmaxTotal - stats.argmaxCounts[0]) / n) +
            " avgNonSpeechProb=" + format("%.3f", stats.emptyProbabilitySum / n));
    }
    const std::int64_t allFrames = windowIndex * framesPerWindow;
    if (allFrames >= 1) {
        logger_.debug(
            "Segmentation mask speech frames = " + std::to_string(stats.onsetFrames) + " / " +
            std::to_string(allFrames) + " (ratio=" +
            format("%.3f", static_cast<double>(stats.onsetFrames) / static_cast<double>(allFrames)) +
            ", speechSeconds\u2248" +
            format("%.1f", static_cast<double>(stats.onsetFrames) * output.frameDuration) + "s)");
    }
    if (stats.speechFrames >= 1) {
        const auto n = static_cast<double>(stats.speechFrames);
        logger_.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                      ", avg=" + format("%.3f", stats.winningSum / n) +
                      ", min=" + format("%.3f", stats.smallestWinning) +
                      ", max=" + format("%.3f", stats.largestWinning));
        std::string distribution = "Winning probability distribution ";
        for (std::size_t t = 0; t < kHistogramThresholds.size(); ++t) {
            distribution += (t ? ", \u2265" : "\u2265") + format("%.3f", kHistogramThresholds[t]) + ":" +
                            std::to_string(stats.histogram[t]);
        }
        logger_.debug(distribution);
        logger_.debug("Empty-class probability on speech frames: avg=" +
                      format("%.3f", stats.emptyClassSum / n));
    }
    if (stats.windows >= 1) {
        const double prepareMs = std::chrono::duration<double, std::milli>(stats.preparation).count();
        const double predictMs = std::chrono::duration<double, std::milli>(stats.prediction).count();
        const auto w = static_cast<double>(stats.windows);
        const std::string line = "Segmentation timings: windows=" + std::to_string(stats.windows) +
                                 " prepareTotal=" + format("%.2f", prepareMs) +
                                 "ms (perWindow=" + format("%.4f", prepareMs / w) +
                                 "ms) predictionTotal=" + format("%.2f", predictMs) +
                                 "ms (perWindow=" + format("%.4f", predictMs / w) + "ms)";
        // Timings are for whoever reads the debug log, not for every run's standard error.
        logger_.debug(line);
    }

    output.numChunks = windowIndex;
    output.numFrames = framesPerWindow;
    return output;
}

} // namespace solvane
