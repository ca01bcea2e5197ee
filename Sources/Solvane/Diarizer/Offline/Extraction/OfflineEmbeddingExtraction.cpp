// The extraction stage over the segmentation stream: windows read and batched through the filter-bank model,
// one embedding per sufficiently active local speaker, PLDA features in batches, and the summary lines.
#include "Solvane/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include "Platform/CoreML/ThreadPool.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Solvane/Shared/ArrayAudioSampleSource.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>

namespace solvane {
namespace {

using Clock = std::chrono::steady_clock;

// Formats one number into 64 characters at most; longer text is truncated by snprintf. Used only
// for the fixed-precision figures in the log lines.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// seconds x rate rounded half away from zero, clamped to [0, total] before any conversion, so a position that
// does not fit 64 bits never reaches an integer.
std::int64_t samplePosition(double seconds, double rate, std::int64_t total) {
    // Example: 2.00003 s at 16000 Hz is 32000.48, which rounds to 32000. Negative times give 0 and
    // positions past the end give total, so start never exceeds total and end - start is never
    // negative.
    const double position = std::round(seconds * rate);
    if (!(position > 0.0)) return 0; // NaN too
    if (position >= static_cast<double>(total)) return total;
    return static_cast<std::int64_t>(position);
}

// What one window keeps from its chunk until its filter-bank batch runs: the resolved offset and
// frame duration, and weights trimmed to whole frames.
struct ChunkBatchInfo {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0.0;
    double frameDuration = 0.0;
    std::vector<float> speakerWeights; // [frame][slot]
    std::int64_t slots = 0;
};

// The mask an embedding was computed from, together with that embedding. It is kept per local slot
// in cache_ for the mask-similarity skip strategy.
struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

// Accumulates in double. Mismatched lengths, empty vectors or a zero norm give 0 instead of a NaN.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        na += static_cast<double>(a[i]) * a[i];
        nb += static_cast<double>(b[i]) * b[i];
    }
    const double norms = std::sqrt(na) * std::sqrt(nb);
    return norms > 0.0 ? dot / norms : 0.0;
}

// The product of the dimensions; an empty shape gives 1. It is compared with the model's sample
// count to choose the view mode.
std::int64_t elements(const std::vector<std::int64_t>& shape) {
    return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

float sum(const std::vector<float>& values) {
    float total = 0.0f;
    for (const float v : values)
        total += v;
    return total;
}

} // namespace

// One extraction run: its batches, counters and timings. Lives for one call.
class OfflineEmbeddingRun {
  public:
    // The filter-bank batch is the model's batch limit capped at 32 windows. The PLDA batch is the
    // configured batch size capped by the same limit and raised to at least 1. View mode is
    // decided once, for the whole run: it holds when the filter-bank input has exactly as many
    // elements as the audio samples the model takes.
    OfflineEmbeddingRun(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source,
                        const std::stop_token& stop, const std::function<void()>& beforeStep,
                        bool keepFrameWeights)
        : e_(extractor), source_(source), stop_(stop), beforeStep_(beforeStep),
          keepFrameWeights_(keepFrameWeights), config_(extractor.config()),
          windowSamples_(config_.samplesPerWindow()),
          fbankBatch_(std::min<std::int64_t>(e_.modelBatchLimit(), 32)),
          pldaBatch_(std::max<std::int64_t>(std::min(e_.modelBatchLimit(), config_.embedding.batchSize), 1)),
          total_(source.sampleCount()), buffer_(static_cast<std::size_t>(windowSamples_), 0.0f),
          skip_(config_.embedding.skipStrategy),
          viewWindows_(e_.audioSampleCount() == elements(e_.fbankInputShape())) {
        // Room for eight PLDA batches of results up front.
        results_.reserve(
            static_cast<std::size_t>(8 * std::max<std::int64_t>(config_.embedding.batchSize, 1)));
    }

    void receive(SegmentationChunk&& chunk) {
        const std::int64_t slots = chunk.numSpeakers;
        // A slot count of 0 or below gives no frames, and the chunk is ignored. A trailing partial
        // frame is dropped by the division and cut from the weights further down.
        const auto frames = slots > 0 ? static_cast<std::int64_t>(chunk.speakerWeights.size()) / slots : 0;
        if (frames == 0) return;
        const double window = config_.segmentation.windowDurationSeconds;
        // A missing frame duration is derived from the window length, e.g. a 10 s window with 500
        // frames gives 0.02 s.
        const double frameDuration =
            chunk.frameDuration > 0.0 ? chunk.frameDuration : window / static_cast<double>(frames);
        // A non-finite offset falls back to the window index times the window duration.
        const double offset = std::isfinite(chunk.chunkOffsetSeconds)
                                  ? chunk.chunkOffsetSeconds
                                  : window * static_cast<double>(chunk.chunkIndex);
        const std::int64_t start =
            samplePosition(offset, static_cast<double>(config_.segmentation.sampleRate), total_);
        // The window is clamped to the audio. Example: with 100000 samples in total, a start of
        // 95000 and 160000-sample windows, end is 100000 and the window has 5000 samples. A start
        // at total gives end == start, and the window is skipped.
        const std::int64_t end = start + std::min(total_ - start, windowSamples_);
        if (end <= start) return;

        // In view mode only the first sample is noted, and the audio is read when the batch runs.
        // Otherwise an input is claimed now and its read is queued.
        if (viewWindows_)
            windowStarts_.push_back(start);
        else
            inputs_.push_back(readWindow(start, end - start));
        ++windowsRead_;
        chunk.speakerWeights.resize(static_cast<std::size_t>(frames * slots)); // whole frames only
        infos_.push_back({chunk.chunkIndex, offset, frameDuration, std::move(chunk.speakerWeights), slots});
        // A full batch runs at once; windows left over run in finish.
        if (static_cast<std::int64_t>(infos_.size()) == fbankBatch_) runFbankBatch();
    }

    // The filter-bank batch must run first because it can add pending embeddings; PLDA features
    // come next, then the summary.
    std::vector<TimedEmbedding> finish() {
        if (!infos_.empty()) runFbankBatch();
        if (!pending_.empty()) runPldaBatch();
        logSummary();
        return std::move(results_);
    }

  private:
    // The filter-bank input of the next window of the batch: `length` samples from `start`, zeros after them.
    // The run keeps one input per batch position and refills it batch after batch; the samples are read
    // straight from the source into it when the batch is complete (readWindows), by the runtime's threads.
    // The inputs are the model's alone until the batch has run.
    std::shared_ptr<coreml::MLMultiArray> readWindow(std::int64_t start, std::int64_t length) {
        // The batch position picks the pooled input, so the pool grows to the largest batch seen
        // and is refilled from then on.
        const std::size_t slot = inputs_.size();
        if (slot == inputPool_.size()) { // written whole by readWindows before each batch (when read at all)
            inputPool_.push_back(e_.memoryOptimizer().createAlignedArray(
                e_.fbankInputShape(), coreml::MLMultiArrayDataType::float32, false));
        }
        const auto& input = inputPool_[slot];
        // An input that is not contiguous float32 cannot be filled through a raw pointer. Its
        // samples go through buffer_ into a fresh input, and no read is queued for it.
        if (input->dataType() != coreml::MLMultiArrayDataType::float32 || !input->isContiguous()) {
            // Padded rows: through the window buffer and a fresh input.
            std::fill(buffer_.begin(), buffer_.end(), 0.0f);
            source_.copySamples(buffer_.data(), start, windowSamples_);
            return e_.prepareFbankInput(buffer_.data(), length);
        }
        // The number of samples to copy is bounded by the model's sample count, the window length
        // and the array size. readWindows zeroes the rest of the array.
        const std::int64_t n =
            std::max<std::int64_t>(std::min({e_.audioSampleCount(), length, input->count()}), 0);
        reads_.push_back({static_cast<float*>(input->dataPointer()), input->count(), start, n});
        return input;
    }

    // Must run before the model, because readWindow handed out inputs that are still unfilled. The
    // reads run in parallel with a grain of 4 windows; clearing them afterwards lets the next
    // batch start empty.
    void readWindows() {
        coreml::parallelFor(static_cast<std::int64_t>(reads_.size()), 4,
                            [&](std::int64_t begin, std::int64_t end) {
                                for (std::int64_t i = begin; i < end; ++i) {
                                    const PendingRead& read = reads_[static_cast<std::size_t>(i)];
                                    source_.copySamples(read.to, read.start, read.samples);
                                    std::fill(read.to + read.samples, read.to + read.size, 0.0f);
                                }
                            });
        reads_.clear();
    }

    // The filter-bank inputs of the batch when the model takes exactly the samples it is given: the batch's
    // windows are read once as the stretches of audio they cover (windows that overlap or touch share one),
    // zeros past the end of the audio, and each window's input is a view of its place in them. A batch of 32
    // windows 2 s apart reads 72 s of audio instead of 320 s, and the runtime reads the views where they lie.
    void viewWindows() {
        // Each window's view spans exactly this many samples.
        const std::int64_t count = e_.audioSampleCount();
        struct Stretch {
            std::int64_t from, to, at; // samples [from, to) at `at` in the stretch buffer
        };
        std::vector<Stretch> stretches;
        std::vector<std::int64_t> places;
        places.reserve(windowStarts_.size());
        std::int64_t size = 0;
        for (const std::int64_t start : windowStarts_) {
            // A window that starts inside the last stretch, or exactly at its end, extends it. One
            // that starts before that stretch or past its end opens a new stretch at the current
            // end of the buffer. Example with 160000-sample windows starting at 0, 32000 and
            // 64000: one stretch [0, 224000).
            if (stretches.empty() || start < stretches.back().from || start > stretches.back().to) {
                stretches.push_back({start, start + count, size});
            } else {
                stretches.back().to = std::max(stretches.back().to, start + count);
            }
            const Stretch& last = stretches.back();
            // Where the window's first sample lies in stretches_.
            places.push_back(last.at + (start - last.from));
            size = last.at + (last.to - last.from);
        }
        // The buffer only grows. Resizing may move it, which is why it happens before any view
        // into it is made; runFbankBatch drops the previous batch's views before this point.
        if (static_cast<std::int64_t>(stretches_.size()) < size)
            stretches_.resize(static_cast<std::size_t>(size));

        // Read in pieces of 64 Ki samples by the runtime's threads.
        constexpr std::int64_t kPiece = 1 << 16;
        struct Piece {
            std::int64_t from, to, at;
        };
        std::vector<Piece> pieces;
        // A 224000-sample stretch becomes three pieces of 65536 samples and one of 27392.
        for (const Stretch& stretch : stretches)
            for (std::int64_t from = stretch.from; from < stretch.to; from += kPiece)
                pieces.push_back(
                    {from, std::min(from + kPiece, stretch.to), stretch.at + (from - stretch.from)});
        coreml::parallelFor(
            static_cast<std::int64_t>(pieces.size()), 1, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t i = begin; i < end; ++i) {
                    const Piece& piece = pieces[static_cast<std::size_t>(i)];
                    float* to = stretches_.data() + piece.at;
                    // A piece that runs past the end of the audio copies what exists and
                    // zero-fills the rest. A piece wholly past the end copies nothing.
                    const std::int64_t samples =
                        std::clamp<std::int64_t>(total_ - piece.from, 0, piece.to - piece.from);
                    if (samples > 0) source_.copySamples(to, piece.from, samples);
                    std::fill(to + samples, to + (piece.to - piece.from), 0.0f);
                }
            });
        const auto& shape = e_.fbankInputShape();
        // Each view covers count samples with contiguous strides of the model's input shape.
        for (const std::int64_t place : places) {
            inputs_.push_back(coreml::MLMultiArray::make(stretches_.data() + place, shape,
                                                         coreml::MLMultiArrayDataType::float32,
                                                         coreml::contiguousStrides(shape)));
        }
        windowStarts_.clear();
    }

    // beforeStep is called once before the batch and once before each of its windows. The inputs
    // are filled before the model runs, and a result count that differs from the window count
    // throws.
    void runFbankBatch() {
        if (beforeStep_) beforeStep_();
        if (viewWindows_)
            viewWindows();
        else
            readWindows();
        const auto started = Clock::now();
        const auto features = e_.runFbankBatch(inputs_);
        fbankTime_ += Clock::now() - started;
        ++fbankBatches_;
        if (features.size() != infos_.size()) {
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(features.size()) + " vs " +
                                                            std::to_string(infos_.size()) + ")");
        }
        for (std::size_t k = 0; k < infos_.size(); ++k) {
            if (beforeStep_) beforeStep_();
            processChunk(infos_[k], features[k]);
        }
        // A window may reuse only an embedding of the same batch.
        if (skip_.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity) cache_.clear();
        // Clearing the inputs releases the views into stretches_ before the next batch may resize
        // it.
        inputs_.clear();
        infos_.clear();
    }

    void processChunk(const ChunkBatchInfo& info, const std::shared_ptr<coreml::MLMultiArray>& features) {
        const std::int64_t S = info.slots;
        const auto F = S > 0 ? static_cast<std::int64_t>(info.speakerWeights.size()) / S : 0;
        if (F == 0 || S == 0) return;
        // Example: a 0.5 s minimum with 0.0169 s frames gives ceil(29.6) = 30 frames. Without a
        // positive frame duration the minimum is 1 frame.
        const float minFrames =
            info.frameDuration > 0.0
                ? std::max(1.0f, static_cast<float>(std::ceil(config_.embedding.minSegmentDurationSeconds /
                                                              info.frameDuration)))
                : 1.0f;
        const auto weight = [&](std::int64_t f, std::int64_t s) {
            return info.speakerWeights[static_cast<std::size_t>(f * S + s)];
        };
        // A frame counts as overlap when two or more slots weigh above 0.001. This is computed
        // only when overlap exclusion is on.
        std::vector<bool> overlap(static_cast<std::size_t>(F), false);
        if (config_.embedding.excludeOverlap) {
            for (std::int64_t f = 0; f < F; ++f) {
                int active = 0;
                for (std::int64_t s = 0; s < S; ++s)
                    active += weight(f, s) > 0.001f;
                overlap[static_cast<std::size_t>(f)] = active >= 2;
            }
        }

        // The window's weights frame-major, then slot-major, in pooled arrays reused for every window of the
        // size.
        auto& optimizer = e_.memoryOptimizer();
        // Pooled arrays keyed by size. The weights are written frame-major, then again transposed,
        // and the masks are read back from the slot-major array, so slot j's mask is masks[j*F,
        // (j+1)*F).
        const auto rowMajor = optimizer.getPooledBuffer("offline_embedding_row_major_" + std::to_string(F) +
                                                            "_" + std::to_string(S),
                                                        {F, S}, coreml::MLMultiArrayDataType::float32);
        const auto slotMajor = optimizer.getPooledBuffer("offline_embedding_transposed_" + std::to_string(S) +
                                                             "_" + std::to_string(F),
                                                         {S, F}, coreml::MLMultiArrayDataType::float32);
        std::vector<float> values(static_cast<std::size_t>(F * S));
        for (std::int64_t f = 0; f < F; ++f)
            for (std::int64_t s = 0; s < S; ++s)
                values[static_cast<std::size_t>(f * S + s)] = weight(f, s);
        coreml::writeFloats(*rowMajor, values);
        for (std::int64_t s = 0; s < S; ++s)
            for (std::int64_t f = 0; f < F; ++f)
                values[static_cast<std::size_t>(s * F + f)] = weight(f, s);
        coreml::writeFloats(*slotMajor, values);
        const std::vector<float> masks = coreml::readFloats(*slotMajor);

        for (std::int64_t j = 0; j < S; ++j) {
            const auto slotStarted = Clock::now();
            std::vector<float> mask(masks.begin() + j * F, masks.begin() + (j + 1) * F);
            const float fullSum = sum(mask);
            // A slot with no positive weight, or with a NaN sum, counts as empty.
            if (!(fullSum > 0.0f)) {
                maskTime_ += Clock::now() - slotStarted;
                ++emptyMasks_;
                continue;
            }
            std::vector<float> clean = mask;
            if (config_.embedding.excludeOverlap)
                for (std::int64_t f = 0; f < F; ++f)
                    if (overlap[static_cast<std::size_t>(f)]) clean[static_cast<std::size_t>(f)] = 0.0f;
            const float cleanSum = sum(clean);
            // The clean mask must sum to at least 20% of the frames, e.g. 117.8 for 589 frames.
            // Without overlap exclusion the clean mask is the full mask.
            if (cleanSum < 0.2f * static_cast<float>(F)) {
                maskTime_ += Clock::now() - slotStarted;
                ++emptyMasks_;
                continue;
            }
            // The clean mask is used when it reaches the minimum frame count. Otherwise the full
            // mask, with its overlap frames, is used and counted as a fallback. After the 20% test
            // above, this happens only when the minimum exceeds 0.2·F.
            const bool useClean = cleanSum >= minFrames;
            std::vector<float> chosen = useClean ? std::move(clean) : mask;
            const float chosenSum = useClean ? cleanSum : fullSum;
            if (!useClean) ++fallbackMasks_;
            const auto masked = Clock::now();
            maskTime_ += masked - slotStarted;

            const std::int64_t W = e_.weightFrameCount();
            std::vector<float> weights;
            // Weights at the model's frame count are passed through unchanged; other counts are
            // resampled to W. A W below 1 leaves the weights empty, and the slot is skipped below.
            if (W == F) {
                weights = chosen;
            } else if (W >= 1) {
                weights = WeightInterpolation::InterpolationCoefficients(F, W).interpolate(chosen);
            }
            const auto resampled = Clock::now();
            resampleTime_ += resampled - masked;
            if (weights.empty() || !(sum(weights) > 0.0f)) {
                ++emptyMasks_;
                continue;
            }

            std::vector<float> embedding;
            bool reused = false;
            // Reuse needs an embedding computed earlier in this batch for the same local slot,
            // whose mask (before resampling) is at least the threshold in cosine to this one.
            if (skip_.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity) {
                const auto cached = cache_.find(j);
                if (cached != cache_.end() && cosine(chosen, cached->second.mask) >= skip_.threshold) {
                    embedding = cached->second.embedding;
                    reused = true;
                    ++reusedEmbeddings_;
                }
            }
            if (!reused) {
                embedding = e_.runEmbeddingModel(features, e_.prepareWeightsInput(weights));
                embeddingTime_ += Clock::now() - resampled;
                if (skip_.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity)
                    cache_[j] = {chosen, embedding};
            }

            // first and last are the outermost frames above 0.001. When none is above, both become
            // 0 even though the mask sum is positive.
            std::int64_t first = -1, last = -1;
            for (std::int64_t f = 0; f < F; ++f) {
                if (chosen[static_cast<std::size_t>(f)] > 0.001f) {
                    if (first < 0) first = f;
                    last = f;
                }
            }
            if (first < 0) first = last = 0;
            ++validEmbeddings_;
            activeWeight_ += chosenSum;
            TimedEmbedding pending;
            pending.chunkIndex = info.chunkIndex;
            pending.speakerIndex = j;
            pending.startFrame = first;
            pending.endFrame = last;
            pending.startTime = info.chunkOffsetSeconds + static_cast<double>(first) * info.frameDuration;
            // Example: offset 10 s, 0.02 s frames, first 5 and last 49 give the span 10.1 s to
            // 11.0 s.
            pending.endTime = info.chunkOffsetSeconds + static_cast<double>(last + 1) * info.frameDuration;
            // The kept weights are the chosen mask at the window's own frame count, not the
            // resampled weights.
            if (keepFrameWeights_) pending.frameWeights = std::move(chosen);
            pending.embedding256 = std::move(embedding);
            pending_.push_back(std::move(pending));
            // A PLDA batch may run in the middle of a window.
            if (static_cast<std::int64_t>(pending_.size()) == pldaBatch_) runPldaBatch();
        }
        maskEvaluations_ += S;
    }

    // Turns the pending embeddings into PLDA features in one call that sees the stop token. The
    // rows must match the pending embeddings one for one, and the results are appended in order.
    void runPldaBatch() {
        std::vector<std::vector<float>> embeddings;
        embeddings.reserve(pending_.size());
        for (const auto& p : pending_)
            embeddings.push_back(p.embedding256);
        const auto started = Clock::now();
        auto rows = e_.pldaTransform().transform(embeddings, stop_);
        pldaTime_ += Clock::now() - started;
        ++pldaBatches_;
        if (rows.size() != pending_.size()) {
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pending_.size()) + ", got " +
                                                            std::to_string(rows.size()) + ")");
        }
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            pending_[i].rho128 = std::move(rows[i]);
            results_.push_back(std::move(pending_[i]));
        }
        pending_.clear();
    }

    void logSummary() const {
        const AppLogger logger("OfflineEmbedding");
        // The mean active frames is the sum of the chosen mask weights divided by the valid
        // embeddings.
        if (validEmbeddings_ >= 1) {
            logger.debug("Embedding masks generated: " + std::to_string(results_.size()) +
                         " (meanActiveFrames=" +
                         format("%.2f", activeWeight_ / static_cast<double>(validEmbeddings_)) +
                         ", fallbackMasks=" + std::to_string(fallbackMasks_) +
                         ", emptyMasks=" + std::to_string(emptyMasks_) + ")");
        } else {
            logger.debug("Embedding extractor produced no valid speaker masks");
        }
        // With no window read there is no timings line.
        if (windowsRead_ < 1) return;
        // Averages are 0 where the count is 0.
        const auto per = [](double total, std::int64_t count) {
            return format("%.3f", count > 0 ? total / static_cast<double>(count) : 0.0);
        };
        const double fbank = milliseconds(fbankTime_), mask = milliseconds(maskTime_),
                     resample = milliseconds(resampleTime_), embedding = milliseconds(embeddingTime_),
                     plda = milliseconds(pldaTime_);
        std::string line =
            "Embedding timings: fbankTotal=" + format("%.2f", fbank) +
            "ms (perWindow=" + per(fbank, windowsRead_) + "ms), maskPrepTotal=" + format("%.2f", mask) +
            "ms (perEval=" + per(mask, maskEvaluations_) + "ms), resampleTotal=" + format("%.2f", resample) +
            "ms (perValid=" + per(resample, validEmbeddings_) +
            "ms), embeddingTotal=" + format("%.2f", embedding) +
            "ms (perValid=" + per(embedding, validEmbeddings_) + "ms), pldaTotal=" + format("%.2f", plda) +
            "ms (perValid=" + per(plda, validEmbeddings_) +
            "ms), batches(fbank=" + std::to_string(fbankBatches_) + ", plda=" + std::to_string(pldaBatches_) +
            ")";
        if (reusedEmbeddings_ > 0)
            line += ", skipped=" + std::to_string(reusedEmbeddings_) + "/" + std::to_string(validEmbeddings_);
        // Timings are for whoever reads the debug log, not for every run's standard error.
        logger.debug(line);
    }

    // References to the caller's objects: the run must not outlive the extractEmbeddings call that
    // builds it.
    const OfflineEmbeddingExtractor& e_;
    const AudioSampleSource& source_;
    const std::stop_token& stop_;
    const std::function<void()>& beforeStep_;
    const bool keepFrameWeights_;
    const OfflineDiarizerConfig& config_;
    const std::int64_t windowSamples_, fbankBatch_, pldaBatch_, total_;
    // Whole-window scratch used only for inputs that are not contiguous float32.
    std::vector<float> buffer_;
    const OfflineDiarizerConfig::EmbeddingSkipStrategy skip_;

    std::vector<TimedEmbedding> results_;
    std::vector<std::shared_ptr<coreml::MLMultiArray>> inputs_;
    std::vector<std::shared_ptr<coreml::MLMultiArray>> inputPool_;
    struct PendingRead {
        float* to;
        std::int64_t size, start, samples;
    };
    std::vector<PendingRead> reads_;         // windows of the batch still to read into their inputs
    const bool viewWindows_;                 // inputs are views of the stretches (see viewWindows)
    std::vector<std::int64_t> windowStarts_; // first samples of the batch's windows, still to view
    std::vector<float> stretches_;           // the audio the batch's windows cover
    std::vector<ChunkBatchInfo> infos_;
    std::vector<TimedEmbedding> pending_; // rho128 still empty
    std::map<std::int64_t, CachedSpeakerEmbedding> cache_;

    std::int64_t windowsRead_ = 0, maskEvaluations_ = 0, validEmbeddings_ = 0, reusedEmbeddings_ = 0,
                 fallbackMasks_ = 0, emptyMasks_ = 0, fbankBatches_ = 0, pldaBatches_ = 0;
    double activeWeight_ = 0.0;
    Clock::duration fbankTime_{}, maskTime_{}, resampleTime_{}, embeddingTime_{}, pldaTime_{};
};

// A failed warmup is only logged. Chunks are pulled until the stream ends, and stop is checked
// after each one. Any exception terminates the stream before it is rethrown, so the producer is
// not left waiting.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, SegmentationStream& segmentationStream, const std::stop_token& stop,
    const std::function<void()>& beforeStep, bool keepFrameWeights) const {
    try {
        OfflineEmbeddingRun run(*this, audioSource, stop, beforeStep, keepFrameWeights);
        try {
            performEmbeddingWarmup();
        } catch (const std::exception& error) {
            logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
        }
        // next returns nothing both at the end of the stream and when woken by stop; the check
        // after the loop tells the two apart.
        while (auto chunk = segmentationStream.next(stop)) {
            if (stop.stop_requested()) throw CancellationError();
            run.receive(std::move(*chunk));
        }
        if (stop.stop_requested()) throw CancellationError(); // woken from the wait by the stop
        return run.finish();
    } catch (...) {
        // The consumer has gone: the producer's next yield learns it.
        segmentationStream.terminate();
        throw;
    }
}

// Streams a finished segmentation: every chunk is yielded and the stream finished before
// consumption starts, so all windows sit in the stream at once. Windows the array does not hold
// are skipped, and a missing offset becomes the index times the window duration.
std::vector<TimedEmbedding>
OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                             const SegmentationOutput& segmentation,
                                             const std::stop_token& stop) const {
    SegmentationStream stream;
    const double window = config_.segmentation.windowDurationSeconds;
    for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const std::span<const float> table = segmentation.window(i);
        if (table.empty()) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = i;
        chunk.chunkOffsetSeconds = at < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[at]
                                                                         : static_cast<double>(i) * window;
        chunk.frameDuration = segmentation.frameDuration;
        // The window's table is copied, since the chunk owns its weights.
        chunk.speakerWeights.assign(table.begin(), table.end());
        chunk.numSpeakers = segmentation.numSpeakers;
        stream.yield(std::move(chunk));
    }
    stream.finish();
    return extractEmbeddings(audioSource, stream, stop);
}

std::vector<TimedEmbedding>
OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                             const SegmentationOutput& segmentation,
                                             const std::stop_token& stop) const {
    return extractEmbeddings(BorrowedAudioSampleSource(audio), segmentation, stop);
}

std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource,
                                                        double startSeconds, double endSeconds) const {
    const double rate = static_cast<double>(config_.segmentation.sampleRate);
    const std::int64_t total = audioSource.sampleCount();
    const std::int64_t windowSamples = config_.samplesPerWindow();
    const std::int64_t start = samplePosition(startSeconds, rate, total);
    const std::int64_t end = samplePosition(endSeconds, rate, total);
    // The span is capped at one window, so a longer span embeds only its first window's worth of
    // samples.
    const std::int64_t length = std::min(end - start, windowSamples);
    if (length < 1) {
        throw OfflineDiarizationError::processingFailed(
            "embedSpan: empty span [" + formatNumber(startSeconds) + "s, " + formatNumber(endSeconds) + "s)");
    }
    std::vector<float> buffer(static_cast<std::size_t>(windowSamples), 0.0f);
    // The buffer is zero past length, so a short span is padded to a whole window.
    audioSource.copySamples(buffer.data(), start, length);
    const auto features = runFbankModel(prepareFbankInput(buffer.data(), length));
    const std::int64_t W = weightFrameCount_;
    // The weights mark the share of weight frames the span covers. Example: 2.5 s of a 10 s window
    // with 589 frames gives 147.25, rounded to 147 frames at 1 and the rest at 0. The count is
    // kept between 1 and W.
    const double share =
        std::round(static_cast<double>(length) / static_cast<double>(windowSamples) * static_cast<double>(W));
    const auto active =
        static_cast<std::size_t>(std::max<std::int64_t>(std::min(static_cast<std::int64_t>(share), W), 1));
    std::vector<float> weights(static_cast<std::size_t>(W), 0.0f);
    std::fill(weights.begin(),
              weights.begin() + static_cast<std::ptrdiff_t>(std::min(active, weights.size())), 1.0f);
    return runEmbeddingModel(features, prepareWeightsInput(weights));
}

} // namespace solvane
