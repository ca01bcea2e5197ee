#include "Solvane/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace solvane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kClasses = OfflineSegmentationProcessor::powerset.size();
constexpr std::array<float, 9> kHistogramThresholds = {0.5f,  0.7f,  0.8f,   0.9f,  0.95f,
                                                       0.98f, 0.99f, 0.995f, 0.999f};

const AppLogger& profilingLogger() {
    static const AppLogger log("OfflineSegmentation");
    return log;
}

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

struct RunStatistics {
    std::array<std::int64_t, kClasses> argmaxCounts{};
    std::array<double, kClasses> probabilitySums{};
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

// One window buffer that slides: a window that starts one step after the previous one keeps the overlap and
// reads only the new samples. The result always equals samples [offset, offset + window) with zeros past the
// end.
class WindowReader {
  public:
    WindowReader(const AudioSampleSource& source, std::int64_t total, std::int64_t window, std::int64_t step)
        : source_(source), total_(total), window_(window), step_(step),
          buffer_(static_cast<std::size_t>(window), 0.0f) {}

    const std::vector<float>& read(std::int64_t offset) {
        if (step_ < window_ && hasRead_ && offset == previous_ + step_) {
            const std::int64_t kept = window_ - step_;
            std::memmove(buffer_.data(), buffer_.data() + step_,
                         static_cast<std::size_t>(kept) * sizeof(float));
            fill(buffer_.data() + kept, offset + kept, step_);
        } else {
            fill(buffer_.data(), offset, window_);
        }
        previous_ = offset;
        hasRead_ = true;
        return buffer_;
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
    std::vector<float> buffer_;
    std::int64_t previous_ = 0;
    bool hasRead_ = false;
};

} // namespace

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : OfflineSegmentationProcessor(std::make_shared<ANEMemoryOptimizer>()) {}

OfflineSegmentationProcessor::OfflineSegmentationProcessor(
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer)
    : signposter_(AppLogger::defaultSubsystem, "PointsOfInterest"),
      memoryOptimizer_(std::move(memoryOptimizer)) {}

void OfflineSegmentationProcessor::emitProfileLog(std::string_view message) {
    const std::string line = "[Profiling] " + std::string(message) + "\n";
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0) {
        profilingLogger().warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
    } else if (static_cast<std::size_t>(written) != line.size()) {
        profilingLogger().warning("Failed to write profiling log: short write of " + std::to_string(written) +
                                  " of " + std::to_string(line.size()) + " bytes");
    }
}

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
    WindowReader reader(audioSource, total, window, step);
    SegmentationOutput output;
    output.numSpeakers = speakerSlots;
    bool handlerStopped = false;
    std::int64_t nextOffset = 0;
    std::int64_t framesPerWindow = 0;
    std::int64_t windowIndex = 0;
    std::vector<std::int64_t> batch;
    batch.reserve(maxBatchWindows);
    std::vector<float> logProbs, probabilities;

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
        const auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(batchSize) + "_" + std::to_string(window),
            {batchSize, 1, window}, coreml::MLMultiArrayDataType::float32);

        // Rows go in at the array's own row stride (logical offsets), so a window length that is not a
        // multiple of 16 still lands each window at the start of its padded row.
        const auto preparing = Clock::now();
        for (std::int64_t i = 0; i < batchSize; ++i)
            memoryOptimizer_->optimizedCopy(reader.read(batch[static_cast<std::size_t>(i)]), *input,
                                            i * window);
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
        framesPerWindow = frames;
        const double frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(frames);
        output.frameDuration = frameDuration;
        const std::vector<float> scores = coreml::readFloats(*array);
        const auto C = static_cast<std::size_t>(classes);
        logProbs.resize(C);
        probabilities.resize(C);

        // Extra output windows beyond the batch have no offset to pair with and are not decoded.
        const std::int64_t decoded = std::min(outputWindows, batchSize);
        for (std::int64_t b = 0; b < decoded; ++b) {
            const std::int64_t offset = batch[static_cast<std::size_t>(b)];
            const double offsetSeconds = static_cast<double>(offset) / sampleRate;
            output.chunkOffsets.push_back(offsetSeconds);
            std::vector<std::vector<float>> logTable(static_cast<std::size_t>(frames),
                                                     std::vector<float>(C, 0.0f));
            std::vector<std::vector<float>> activity(static_cast<std::size_t>(frames),
                                                     std::vector<float>(speakerSlots, 0.0f));
            for (std::int64_t f = 0; f < frames; ++f) {
                const float* frame = scores.data() + (b * frames + f) * classes;
                std::size_t argmax = 0;
                for (std::size_t c = 1; c < C; ++c)
                    if (frame[c] > frame[argmax]) argmax = c;
                logProbs.assign(frame, frame + C);
                const float m = VDSPOperations::logSumExp(logProbs);
                for (std::size_t c = 0; c < C; ++c)
                    logProbs[c] = frame[c] - m;
                for (std::size_t c = 0; c < C; ++c)
                    probabilities[c] = std::exp(logProbs[c]);
                logTable[static_cast<std::size_t>(f)] = logProbs;

                for (std::size_t c = 0; c < std::min(C, kClasses); ++c)
                    stats.probabilitySums[c] += probabilities[c];
                if (argmax < kClasses) ++stats.argmaxCounts[argmax];

                const std::size_t cls = std::min(argmax, kClasses - 1);
                const auto& slots = powerset[cls];
                if (slots[0] || slots[1] || slots[2]) {
                    ++stats.speechFrames;
                    const float w = probabilities[cls];
                    stats.smallestWinning = std::min(stats.smallestWinning, w);
                    stats.largestWinning = std::max(stats.largestWinning, w);
                    for (std::size_t t = 0; t < kHistogramThresholds.size(); ++t)
                        if (w >= kHistogramThresholds[t]) ++stats.histogram[t];
                    stats.emptyClassSum += probabilities[0];
                    stats.winningSum += w;
                    for (std::size_t s = 0; s < slots.size(); ++s)
                        if (slots[s]) activity[static_cast<std::size_t>(f)][s] = 1.0f;
                }
                const float speech = std::clamp(1.0f - probabilities[0], 0.0f, 1.0f);
                if (speech >= onset) ++stats.onsetFrames;
            }

            if (chunkHandler && !handlerStopped) {
                // The tables move into the chunk and back out again: the handler only reads them.
                SegmentationChunk chunk{windowIndex, offsetSeconds, frameDuration, std::move(logTable),
                                        std::move(activity)};
                handlerStopped = chunkHandler(chunk) == SegmentationChunkContinuation::stop;
                logTable = std::move(chunk.logProbs);
                activity = std::move(chunk.speakerWeights);
            }
            if (windowIndex == 0) {
                std::array<std::int64_t, speakerSlots> counts{};
                for (const auto& row : activity)
                    for (std::size_t s = 0; s < counts.size(); ++s)
                        if (row[s] >= onset) ++counts[s];
                logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " +
                              std::to_string(counts[1]) + ", " + std::to_string(counts[2]) + "]");
            }
            output.logProbs.push_back(std::move(logTable));
            output.speakerWeights.push_back(std::move(activity));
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
            " avgNonSpeechProb=" + format("%.3f", stats.probabilitySums[0] / n));
    }
    const std::int64_t allFrames = static_cast<std::int64_t>(output.logProbs.size()) * framesPerWindow;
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
        logger_.debug(line);
        emitProfileLog(line);
    }

    output.numChunks = static_cast<std::int64_t>(output.logProbs.size());
    output.numFrames = framesPerWindow;
    return output;
}

} // namespace solvane
