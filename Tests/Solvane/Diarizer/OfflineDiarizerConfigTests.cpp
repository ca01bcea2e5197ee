/*
 * Tests the offline diarizer configuration: each validation rule and its exact message, the error
 * texts, the presets, the speaker-count copies, the flat form and its accessors, and the guarded
 * sample-count arithmetic, followed by two numeric helpers, l2Normalize and logSumExp.
 * validationError turns the exception from validate() into an optional, so the table of cases can
 * compare kind and message without a try block in each case. Every case starts from a
 * default-constructed config and breaks only the fields named in it, so the other factor's default
 * shows up in messages such as Fa=0.07 or Fb=0.8.
 */
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Solvane/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Solvane/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using solvane::OfflineDiarizationError;
using solvane::OfflineDiarizerConfig;
using Kind = OfflineDiarizationError::Kind;

namespace {

// The error validate() throws, or nothing.
std::optional<OfflineDiarizationError> validationError(const OfflineDiarizerConfig& config) {
    // Only OfflineDiarizationError is caught; any other exception escapes and fails the test that
    // called this.
    try {
        config.validate();
    } catch (const OfflineDiarizationError& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

TEST(OfflineDiarizerConfig, EveryValidationRuleWithItsMessage) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::function<void(OfflineDiarizerConfig&)> breakIt;
        Kind kind;
        const char* message;
    };
    // The expected messages print numbers with at least one decimal ("0.0", "2.0") and NaN as
    // "nan". The NaN threshold case shows that the range check rejects NaN, which fails every
    // comparison.
    const Case cases[] = {
        {[](auto& c) { c.clustering.threshold = 0.0; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {[](auto& c) { c.clustering.threshold = 1.5; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, sqrt(2)], got 1.5"},
        {[](auto& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, sqrt(2)], got nan"},
        {[](auto& c) { c.Fa() = 0.0; }, Kind::invalidConfiguration,
         "clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {[](auto& c) { c.Fb() = -1.0; }, Kind::invalidConfiguration,
         "clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=-1.0)"},
        {[](auto& c) { c.windowDuration() = 0.0; }, Kind::invalidConfiguration,
         "segmentation.windowDurationSeconds must be positive, got 0.0"},
        {[](auto& c) { c.sampleRate() = 0; }, Kind::invalidConfiguration, "sampleRate must be positive"},
        {[](auto& c) { c.segmentationStepRatio() = 1.5; }, Kind::invalidConfiguration,
         "segmentation.stepRatio must be within (0, 1], got 1.5"},
        {[](auto& c) { c.embeddingBatchSize() = 0; }, Kind::invalidBatchSize,
         "embeddingBatchSize must be > 0"},
        {[](auto& c) { c.embeddingBatchSize() = 33; }, Kind::invalidBatchSize,
         "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {[](auto& c) { c.maxVBxIterations() = 0; }, Kind::invalidConfiguration,
         "maxVBxIterations must be > 0, got 0"},
        {[](auto& c) { c.convergenceTolerance() = 0.0; }, Kind::invalidConfiguration,
         "convergenceTolerance must be positive"},
        {[](auto& c) { c.minSegmentDuration() = -0.5; }, Kind::invalidConfiguration,
         "embedding.minSegmentDuration must be >= 0"},
        {[](auto& c) { c.minGapDuration() = nan; }, Kind::invalidConfiguration,
         "minGapDuration must be >= 0"},
        {[](auto& c) { c.zeroVoteReembed.minDurationSeconds = -0.25; }, Kind::invalidConfiguration,
         "zeroVoteReembed.minDurationSeconds must be >= 0, got -0.25"},
        {[](auto& c) { c.segmentationMinDurationOn() = -1.0; }, Kind::invalidConfiguration,
         "segmentation.minDurationOn must be >= 0"},
        {[](auto& c) { c.segmentationMinDurationOff() = -1.0; }, Kind::invalidConfiguration,
         "segmentation.minDurationOff must be >= 0"},
        {[](auto& c) { c.speechOnsetThreshold() = 1.1f; }, Kind::invalidConfiguration,
         "speechOnsetThreshold must be within [0, 1], got 1.1"},
        {[](auto& c) { c.speechOffsetThreshold() = 0.6f; }, Kind::invalidConfiguration,
         "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        {[](auto& c) { c.speechOffsetThreshold() = -0.1f; }, Kind::invalidConfiguration,
         "speechOffsetThreshold must be within [0, speechOnsetThreshold], got -0.1"},
        // Rules 1 and 16 both broken: only the first is reported.
        {[](auto& c) {
             c.clustering.threshold = 2.0;
             c.speechOffsetThreshold() = 0.9f;
         },
         Kind::invalidConfiguration, "clustering.threshold must be within (0, sqrt(2)], got 2.0"},
    };
    // ASSERT_TRUE ends the whole test at the first case that does not throw, so later cases are
    // not run against a missing error.
    for (const auto& c : cases) {
        OfflineDiarizerConfig config;
        c.breakIt(config);
        const auto error = validationError(config);
        ASSERT_TRUE(error.has_value()) << c.message;
        EXPECT_EQ(error->kind(), c.kind) << c.message;
        EXPECT_EQ(error->message(), c.message);
    }
    // what() is the message with a prefix for its kind, here "Invalid configuration: ".
    const auto fa = validationError([] {
        OfflineDiarizerConfig c;
        c.Fa() = 0.0;
        return c;
    }());
    EXPECT_STREQ(fa->what(),
                 "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)");

    // Each boundary value is accepted: a threshold of exactly sqrt(2) as a double, a step ratio of
    // 1, a batch size of 32, and an offset equal to the onset. This shows that those upper bounds
    // are inclusive.
    EXPECT_FALSE(validationError(OfflineDiarizerConfig::defaultConfig()));
    OfflineDiarizerConfig boundary;
    boundary.clusteringThreshold() = 1.4142135623730951;
    boundary.segmentationStepRatio() = 1.0;
    boundary.embeddingBatchSize() = 32;
    boundary.speechOnsetThreshold() = 0.7f;
    boundary.speechOffsetThreshold() = 0.7f;
    // Fields outside the rules are not checked.
    boundary.clustering.minSpeakers = -5;
    boundary.embeddingSkipStrategy() = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(-3.0f);
    EXPECT_FALSE(validationError(boundary));
}

TEST(OfflineDiarizerConfig, ErrorDescriptions) {
    // Each factory puts its own prefix before the detail. An empty detail still keeps the space
    // after the colon.
    const std::pair<OfflineDiarizationError, const char*> cases[] = {
        {OfflineDiarizationError::modelNotLoaded("segmentation"), "Model not loaded: segmentation"},
        {OfflineDiarizationError::invalidConfiguration("x"), "Invalid configuration: x"},
        {OfflineDiarizationError::invalidBatchSize("y"), "Invalid batch size: y"},
        {OfflineDiarizationError::processingFailed(""), "Processing failed: "},
        {OfflineDiarizationError::exportFailed("disk full"), "Failed to export data: disk full"},
        {OfflineDiarizationError::noSpeechDetected(), "No speech detected in audio"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_STREQ(error.what(), text);
}

TEST(OfflineDiarizerConfig, DefaultsPresetsAndSpeakerCounts) {
    using C = OfflineDiarizerConfig;
    const C d = C::defaultConfig();
    // The default equals the section constructor given the community presets, disabled
    // re-embedding, no export and false for the last flag.
    EXPECT_EQ(d, C(C::Segmentation::community(), C::Embedding::community(), C::Clustering::community(),
                   C::VBx::community(), C::PostProcessing::community(), C::ZeroVoteReembed::disabled(),
                   C::Export::none(), false));
    EXPECT_EQ(d.clusteringThreshold(), 0.6);
    EXPECT_EQ(d.speechOnsetThreshold(), 0.5f);
    EXPECT_EQ(d.embeddingSkipStrategy(), C::EmbeddingSkipStrategy::none());
    EXPECT_EQ(d.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(d.embeddingExportPath().has_value());
    // These samples come from a 10 s window at 16000 Hz: 10 × 16000 = 160000, and a step ratio of
    // 0.2 gives 160000 × 0.2 = 32000.
    EXPECT_EQ(d.samplesPerWindow(), 160000);
    EXPECT_EQ(d.samplesPerStep(), 32000);

    // Each withSpeakers call returns a changed copy. An exact count clears the range, and a range
    // clears the exact count, as the next checks show.
    C ranged = d.withSpeakers(std::optional<std::int64_t>(2), std::optional<std::int64_t>(5));
    EXPECT_EQ(ranged.clustering.minSpeakers, 2);
    EXPECT_EQ(ranged.clustering.maxSpeakers, 5);
    const C exact = ranged.withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers || exact.clustering.maxSpeakers);
    const C back = exact.withSpeakers(std::nullopt, std::optional<std::int64_t>(4));
    EXPECT_FALSE(back.clustering.numSpeakers || back.clustering.minSpeakers);
    EXPECT_EQ(back.clustering.maxSpeakers, 4);
    EXPECT_EQ(ranged.clustering.numSpeakers, std::nullopt); // the copies left their source alone

    // The flat form keeps its labels; what it does not name takes the fixed values.
    C withExtras = d.withSpeakers(3);
    withExtras.zeroVoteReembed.enabled = true;
    withExtras.exposeChunkEmbeddings = true;
    // Designated initialisers set only some fields; every field not named keeps its default.
    const C flat(C::FlatValues{.clusteringThreshold = 0.7,
                               .Fa = 0.1,
                               .sampleRate = 8000,
                               .embeddingSkipStrategy = C::EmbeddingSkipStrategy::maskSimilarity(0.9f),
                               .speechOffsetThreshold = 0.25f,
                               .maxVBxIterations = 5,
                               .embeddingExportPath = "/tmp/e.json"});
    // Fields follow the section order: threshold, Fa, Fb, then the three speaker counts, which are
    // all empty here.
    EXPECT_EQ(flat.clustering, (C::Clustering{0.7, 0.1, 0.8, std::nullopt, std::nullopt, std::nullopt}));
    // The Segmentation order is window seconds, sample rate, min duration on, min duration off,
    // step ratio, onset, offset. The accessor test below confirms this order.
    EXPECT_EQ(flat.segmentation, (C::Segmentation{10.0, 8000, 0.0, 0.0, 0.2, 0.5f, 0.25f}));
    EXPECT_EQ(flat.embedding.skipStrategy.threshold, 0.9f);
    EXPECT_EQ(flat.vbx.maxIterations, 5);
    EXPECT_EQ(flat.exportSection.embeddingsPath, "/tmp/e.json");
    EXPECT_EQ(flat.zeroVoteReembed, C::ZeroVoteReembed::disabled());
    // Re-embedding and exposeChunkEmbeddings are not fields of FlatValues, so they keep the values
    // the flat constructor fixes.
    EXPECT_FALSE(flat.exposeChunkEmbeddings);
    EXPECT_EQ(C(C::FlatValues{}), d);
}

TEST(OfflineDiarizerConfig, FlatAccessorsWriteTheirSectionField) {
    using C = OfflineDiarizerConfig;
    C c;
    // Each flat accessor returns a reference into its section. The assignments below must
    // therefore end up in the section-built expected config.
    c.clusteringThreshold() = 0.9;
    c.Fa() = 0.2;
    c.Fb() = 0.3;
    c.windowDuration() = 5.0;
    c.sampleRate() = 8000;
    c.segmentationStepRatio() = 0.5;
    c.segmentationMinDurationOn() = 0.1;
    c.segmentationMinDurationOff() = 0.2;
    c.speechOnsetThreshold() = 0.6f;
    c.speechOffsetThreshold() = 0.4f;
    c.embeddingBatchSize() = 8;
    c.embeddingExcludeOverlap() = false;
    c.embeddingSkipStrategy() = C::EmbeddingSkipStrategy::maskSimilarity(0.95f);
    c.minSegmentDuration() = 0.5;
    c.maxVBxIterations() = 7;
    c.convergenceTolerance() = 0.01;
    c.minGapDuration() = 0.3;
    c.exclusiveSegments() = false;
    c.embeddingExportPath() = "out.json";

    C expected;
    expected.segmentation = {5.0, 8000, 0.1, 0.2, 0.5, 0.6f, 0.4f};
    expected.embedding = {8, false, 0.5, C::EmbeddingSkipStrategy::maskSimilarity(0.95f)};
    expected.clustering = {0.9, 0.2, 0.3, std::nullopt, std::nullopt, std::nullopt};
    expected.vbx = {7, 0.01};
    expected.postProcessing = {0.3, false};
    expected.exportSection.embeddingsPath = "out.json";
    EXPECT_EQ(c, expected);
    // The const overloads read the same fields the non-const ones wrote.
    const C& view = c;
    EXPECT_EQ(view.Fb(), 0.3);
    EXPECT_EQ(view.embeddingExportPath(), "out.json");
}

TEST(OfflineDiarizerConfig, SampleCountsNeverOverflow) {
    OfflineDiarizerConfig c;
    // The step is clamped to at least one sample, even when the window times the ratio rounds down
    // to zero.
    c.segmentationStepRatio() = 1e-9;
    EXPECT_EQ(c.samplesPerStep(), 1);
    c.windowDuration() = 0.99999;
    c.sampleRate() = 1;
    // 0.99999 s at 1 Hz truncates to 0 samples, yet the step stays at 1.
    EXPECT_EQ(c.samplesPerWindow(), 0); // truncated toward zero
    EXPECT_EQ(c.samplesPerStep(), 1);
    c.windowDuration() = 2.5;
    c.sampleRate() = 16000;
    c.segmentationStepRatio() = 0.3;
    // 2.5 × 16000 = 40000 samples per window; 40000 × 0.3 = 12000 per step.
    EXPECT_EQ(c.samplesPerWindow(), 40000);
    EXPECT_EQ(c.samplesPerStep(), 12000);

    // A window that is huge, infinite, NaN or hugely negative cannot become a sample count. Both
    // counts throw instead of producing an overflowed integer.
    for (const double window : {1e300, std::numeric_limits<double>::infinity(), std::nan(""), -1e300}) {
        c.windowDuration() = window;
        try {
            (void)c.samplesPerWindow();
            FAIL() << window;
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), Kind::invalidConfiguration);
        }
        EXPECT_THROW((void)c.samplesPerStep(), OfflineDiarizationError);
    }
    c.windowDuration() = 1e6;
    // 1e6 seconds times the largest int64 rate overflows and must throw.
    c.sampleRate() = std::numeric_limits<std::int64_t>::max();
    EXPECT_THROW((void)c.samplesPerWindow(), OfflineDiarizationError);
    c.windowDuration() = 1.0;
    c.sampleRate() = 16000;
    c.segmentationStepRatio() = std::nan("");
    // A NaN step ratio throws even though the window itself is valid.
    EXPECT_THROW((void)c.samplesPerStep(), OfflineDiarizationError);
}

TEST(VDSPOperations, L2NormalizeAndLogSumExp) {
    using namespace solvane::VDSPOperations;
    // For the 3-4-5 triangle the norm is 5, giving 0.6 and 0.8.
    const auto unit = l2Normalize({3.0f, 4.0f});
    ASSERT_EQ(unit.size(), 2u);
    EXPECT_FLOAT_EQ(unit[0], 0.6f);
    EXPECT_FLOAT_EQ(unit[1], 0.8f);
    // A zero vector stays zero rather than becoming NaN from 0/0, and an empty input gives an
    // empty output.
    EXPECT_EQ(l2Normalize({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(l2Normalize({}).empty());
    // The divisor has a floor of 1e-12, so 1e-13 / 1e-12 = 0.1 instead of 1.
    const auto tiny = l2Normalize({1e-13f}); // divided by 1e-12, not by its own norm
    EXPECT_NEAR(tiny[0], 0.1f, 1e-6f);
    // One NaN entry makes the norm NaN, so every output entry is NaN.
    for (const float x : l2Normalize({1.0f, std::nanf("")}))
        EXPECT_TRUE(std::isnan(x));

    // The sum of no terms is exp(-inf), so an empty input gives negative infinity.
    EXPECT_EQ(logSumExp({}), -std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(logSumExp({0.0f, 0.0f}), std::log(2.0f));
    // The maximum is taken out before exponentiating: exp(1000) would overflow a float, yet the
    // result is 1000 + log 2. In the same way, -1000 does not underflow to -inf.
    EXPECT_FLOAT_EQ(logSumExp({1000.0f, 1000.0f}), 1000.0f + std::log(2.0f));
    EXPECT_FLOAT_EQ(logSumExp({-1000.0f, -1000.0f, -1000.0f}), -1000.0f + std::log(3.0f));
    EXPECT_FLOAT_EQ(logSumExp({2.0f}), 2.0f);
}
