/*
 * Builds the diarizer configuration from sections or from flat values, derives the window and step
 * sample counts, and checks each tunable against its allowed range. Both sample-count helpers
 * share one guard that refuses any product a signed 64-bit integer cannot hold. validate() throws
 * for the first broken rule: invalidBatchSize for the batch limits and invalidConfiguration for
 * the rest. withSpeakers returns modified copies and leaves the receiver untouched.
 */
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Shared/NumberFormat.hpp"

#include <cmath>
#include <utility>

namespace solvane {

namespace {

// The largest threshold that still means something for unit vectors: their greatest Euclidean distance.
constexpr double kMaxClusteringThreshold = 1.4142135623730951;
// validate() rejects batch sizes above this; its message repeats the limit as the literal 32.
constexpr std::int64_t kMaxEmbeddingBatchSize = 32; // the PLDA model's batch limit

// A product truncated toward zero, refused when it is not finite or leaves the signed 64-bit range
// (converting such a double to an integer is undefined).
std::int64_t truncatedCount(double product, const char* what) {
    // 2^63 is exactly representable as a double, while 2^63 - 1 is not, so the upper bound is
    // strict; -2^63 itself fits and is allowed. For example, 1e19 is refused, while 160000.7
    // passes and becomes 160000.
    constexpr double kLimit = 9223372036854775808.0; // 2^63
    if (!std::isfinite(product) || !(product >= -kLimit && product < kLimit))
        throw OfflineDiarizationError::invalidConfiguration(
            std::string(what) + " must be a finite sample count within the 64-bit range, got " +
            formatNumber(product));
    // Truncates rather than rounds: 10.5 s at 16000 Hz gives 168000, and 0.99 of a sample gives 0.
    return static_cast<std::int64_t>(std::trunc(product));
}

// Shorthand for the invalidConfiguration throws in validate(); it never returns.
void fail(std::string message) {
    throw OfflineDiarizationError::invalidConfiguration(std::move(message));
}

} // namespace

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding,
                                             Clustering clustering, VBx vbx, PostProcessing postProcessing,
                                             ZeroVoteReembed zeroVoteReembed, Export exportSection,
                                             bool exposeChunkEmbeddings)
    : segmentation(std::move(segmentation)), embedding(std::move(embedding)),
      clustering(std::move(clustering)), vbx(std::move(vbx)), postProcessing(std::move(postProcessing)),
      zeroVoteReembed(std::move(zeroVoteReembed)), exportSection(std::move(exportSection)),
      exposeChunkEmbeddings(exposeChunkEmbeddings) {}

// Maps each flat value into its section. Whatever the flat values hold, the three speaker counts
// start absent, zero-vote re-embedding takes its disabled() defaults and chunk embeddings stay
// off.
OfflineDiarizerConfig::OfflineDiarizerConfig(const FlatValues& v)
    : segmentation{v.windowDuration,
                   v.sampleRate,
                   v.segmentationMinDurationOn,
                   v.segmentationMinDurationOff,
                   v.segmentationStepRatio,
                   v.speechOnsetThreshold,
                   v.speechOffsetThreshold},
      embedding{v.embeddingBatchSize, v.embeddingExcludeOverlap, v.minSegmentDuration,
                v.embeddingSkipStrategy},
      clustering{v.clusteringThreshold, v.Fa, v.Fb, std::nullopt, std::nullopt, std::nullopt},
      vbx{v.maxVBxIterations, v.convergenceTolerance}, postProcessing{v.minGapDuration, v.exclusiveSegments},
      zeroVoteReembed(ZeroVoteReembed::disabled()), exportSection{v.embeddingExportPath},
      exposeChunkEmbeddings(false) {}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    // Setting one form clears the other, so a copy never carries an exact count together with
    // bounds; either bound may stay absent.
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    // With the defaults, 10.0 s x 16000 Hz = 160000 samples; a huge or NaN duration throws instead
    // of overflowing the conversion.
    return truncatedCount(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate),
                          "segmentation.windowDurationSeconds x sampleRate");
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    // Propagates any throw from samplesPerWindow. With the defaults, 0.2 x 160000 = 32000. A tiny
    // window such as 0.00001 s at 16000 Hz gives 0 samples per window and a step of 0, which the
    // floor raises to 1 so stepping always advances.
    const std::int64_t step = truncatedCount(segmentation.stepRatio * static_cast<double>(samplesPerWindow()),
                                             "segmentation.stepRatio x samplesPerWindow");
    return step < 1 ? 1 : step;
}

void OfflineDiarizerConfig::validate() const {
    const auto& c = clustering;
    const auto& s = segmentation;
    // Each comparison is written so that NaN fails it.
    if (!(c.threshold > 0.0 && c.threshold <= kMaxClusteringThreshold))
        fail("clustering.threshold must be within (0, sqrt(2)], got " + formatNumber(c.threshold));
    // Only positivity is checked here; there is no upper bound on Fa or Fb.
    if (!(c.warmStartFa > 0.0 && c.warmStartFb > 0.0))
        fail("clustering warm-start Fa/Fb must be positive (Fa=" + formatNumber(c.warmStartFa) +
             ", Fb=" + formatNumber(c.warmStartFb) + ")");
    if (!(s.windowDurationSeconds > 0.0))
        fail("segmentation.windowDurationSeconds must be positive, got " +
             formatNumber(s.windowDurationSeconds));
    if (!(s.sampleRate >= 1)) fail("sampleRate must be positive");
    if (!(s.stepRatio > 0.0 && s.stepRatio <= 1.0))
        fail("segmentation.stepRatio must be within (0, 1], got " + formatNumber(s.stepRatio));
    // The batch-size rules throw invalidBatchSize instead of invalidConfiguration, so callers can
    // tell them apart by kind().
    if (!(embedding.batchSize >= 1))
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= kMaxEmbeddingBatchSize))
        throw OfflineDiarizationError::invalidBatchSize(
            "embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1))
        fail("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0.0)) fail("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0.0)) fail("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0.0)) fail("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0.0))
        fail("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
             formatNumber(zeroVoteReembed.minDurationSeconds));
    if (!(s.minDurationOn >= 0.0)) fail("segmentation.minDurationOn must be >= 0");
    if (!(s.minDurationOff >= 0.0)) fail("segmentation.minDurationOff must be >= 0");
    if (!(s.speechOnsetThreshold >= 0.0f && s.speechOnsetThreshold <= 1.0f))
        fail("speechOnsetThreshold must be within [0, 1], got " + formatNumber(s.speechOnsetThreshold));
    // The offset threshold may not exceed the onset threshold; with the 0.5 defaults both are
    // equal, which is allowed. The onset is checked first, so a NaN onset fails there.
    if (!(s.speechOffsetThreshold >= 0.0f && s.speechOffsetThreshold <= s.speechOnsetThreshold))
        fail("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
             formatNumber(s.speechOffsetThreshold));
}

} // namespace solvane
