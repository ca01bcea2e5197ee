// The voice activity value types: thresholds, configuration ranges, sample conversions, initial states,
// errors.
#include "Solvane/VAD/VadConfig.hpp"
#include "Solvane/VAD/VadError.hpp"
#include "Solvane/VAD/VadSegment.hpp"
#include "Solvane/VAD/VadSegmentationConfig.hpp"
#include "Solvane/VAD/VadStream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace solvane {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Builds a config with the default durations, padding and split threshold, choosing only the
// negative threshold and its offset.
VadSegmentationConfig withNegative(float negative, float offset = 0.15f) {
    return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, negative, offset);
}

TEST(VadTypes, DefaultsAndThresholds) {
    const VadConfig& manager = VadConfig::defaultConfig();
    EXPECT_EQ(manager.defaultThreshold, 0.85f);
    EXPECT_FALSE(manager.debugMode);
    EXPECT_EQ(manager.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);

    const VadSegmentationConfig& d = VadSegmentationConfig::defaultConfig();
    EXPECT_EQ(d.minSpeechDuration(), 0.15);
    EXPECT_EQ(d.minSilenceDuration(), 0.75);
    EXPECT_EQ(d.maxSpeechDuration(), 14.0);
    EXPECT_EQ(d.speechPadding(), 0.1);
    EXPECT_EQ(d.silenceThresholdForSplit(), 0.3f);
    EXPECT_FALSE(d.negativeThreshold());
    EXPECT_EQ(d.negativeThresholdOffset(), 0.15f);
    EXPECT_EQ(d.minSilenceAtMaxSpeech(), 0.098);
    EXPECT_TRUE(d.useMaxPossibleSilenceAtMaxSpeech());

    struct Case {
        const char* what;
        VadSegmentationConfig config;
        float base, entry, exit;
    };
    // Without a negative threshold, the entry is the base and the exit is base − 0.15, floored at
    // 0.01: 0.85 gives 0.70, and 0.1 gives 0.01 instead of −0.05. With one set, the exit is that
    // value and the entry is that value plus the offset, capped at 1.0, whatever the base: 0.4
    // gives 0.55, 0.9 gives 1.05 capped to 1.0, and 0.5 gives 0.65.
    const Case cases[] = {
        {"base 0.85", d, 0.85f, 0.85f, 0.70f},
        {"floor at 0.01", d, 0.1f, 0.1f, 0.01f},
        {"negative threshold set", withNegative(0.4f), 0.2f, 0.55f, 0.4f},
        {"entry clamped to 1.0", withNegative(0.9f), 0.85f, 1.0f, 0.9f},
        {"entry from the negative threshold, whatever the base", withNegative(0.5f), 0.3f, 0.65f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // effectiveNegativeThreshold is the exit half of thresholds(), checked here on its own.
        EXPECT_NEAR(c.config.effectiveNegativeThreshold(c.base), c.exit, 1e-6f);
        const auto [entry, exit] = c.config.thresholds(c.base);
        EXPECT_NEAR(entry, c.entry, 1e-6f);
        EXPECT_NEAR(exit, c.exit, 1e-6f);
    }
}

// Each bad value must throw std::invalid_argument with a message naming the parameter. NaN is
// rejected wherever it is tried. The maximum must be positive, not merely non-negative, since 0
// fails while 1e-9 passes.
TEST(VadTypes, ConfigurationsOutOfRangeAreRejectedNamingTheValue) {
    using Make = std::function<VadSegmentationConfig()>;
    const std::pair<const char*, Make> rejected[] = {
        {"silenceThresholdForSplit", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 1.5f); }},
        {"silenceThresholdForSplit", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, -0.1f); }},
        {"silenceThresholdForSplit",
         [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, static_cast<float>(nan)); }},
        {"minSpeechDuration", [] { return VadSegmentationConfig(-0.01); }},
        {"minSpeechDuration", [] { return VadSegmentationConfig(nan); }},
        {"minSilenceDuration", [] { return VadSegmentationConfig(0.15, -1); }},
        {"maxSpeechDuration", [] { return VadSegmentationConfig(0.15, 0.75, 0.0); }},
        {"maxSpeechDuration", [] { return VadSegmentationConfig(0.15, 0.75, nan); }},
        {"speechPadding", [] { return VadSegmentationConfig(0.15, 0.75, 14, -0.1); }},
        {"negativeThreshold", [] { return withNegative(1.01f); }},
        {"negativeThreshold", [] { return withNegative(static_cast<float>(nan)); }},
        {"negativeThresholdOffset", [] { return withNegative(0.5f, -0.1f); }},
        {"minSilenceAtMaxSpeech",
         [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, {}, 0.15f, -1); }},
    };
    for (const auto& [name, make] : rejected) {
        SCOPED_TRACE(name);
        try {
            make();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            // find only requires the name to appear somewhere in the message.
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
    // The edges of the ranges, and an unlimited maximum, are accepted.
    EXPECT_NO_THROW(VadSegmentationConfig(0, 0, inf, 0, 1.0f, 0.0f, 0.0f, 0));
    EXPECT_NO_THROW(VadSegmentationConfig(0, 0, 1e-9, 0, 0.0f, 1.0f));
}

TEST(VadTypes, SegmentSamplesTruncateAndRejectWhatDoesNotFit) {
    const VadSegment segment{1.5, 2.25};
    // Sample positions are seconds times the rate, truncated: 1.5 × 16,000 = 24,000 and 2.25 ×
    // 16,000 = 36,000, giving 12,000 samples over 0.75 s.
    EXPECT_EQ(segment.startSample(16000), 24000);
    EXPECT_EQ(segment.endSample(16000), 36000);
    EXPECT_EQ(segment.sampleCount(16000), 12000);
    EXPECT_EQ(segment.duration(), 0.75);
    // Each end truncated on its own: 0.99999 and 1.00006 s at 16 kHz are 15,999 and 16,000.
    EXPECT_EQ((VadSegment{0.99999, 1.00006}).sampleCount(16000), 1);

    // NaN and infinity cannot be converted, and ±1e15 s × 16,000 = ±1.6e19 exceeds the int64 range
    // of about ±9.2e18. In the pair below, each end is ±8e18, which fits, while their difference
    // of 1.6e19 does not.
    const VadSegment unfit[] = {{nan, 1.0}, {0.0, inf}, {0.0, 1e15}, {-1e15, 0.0}};
    for (const VadSegment& s : unfit) {
        EXPECT_THROW(s.sampleCount(16000), std::invalid_argument) << s.startTime << " " << s.endTime;
    }
    // Both ends fit but their difference does not.
    EXPECT_THROW((VadSegment{-5e14, 5e14}).sampleCount(16000), std::invalid_argument);
}

TEST(VadTypes, InitialStatesAndErrorTexts) {
    // A new stream starts with zeroed model state (128 hidden, 128 cell and 64 context values),
    // outside speech, with no pending silence and nothing processed.
    const VadStreamState initial = VadStreamState::initial();
    EXPECT_EQ(initial.modelState.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(initial.modelState.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(initial.modelState.context, std::vector<float>(64, 0.0f));
    EXPECT_FALSE(initial.triggered);
    EXPECT_FALSE(initial.tempEndSample);
    EXPECT_EQ(initial.processedSamples, 0);

    const VadStreamEvent start{VadStreamEvent::Kind::speechStart, 10, std::nullopt};
    EXPECT_TRUE(start.isStart());
    EXPECT_FALSE(start.isEnd());

    // modelProcessingFailed puts its fixed prefix before the detail it is given.
    EXPECT_STREQ(VadError::modelProcessingFailed("No VAD output").what(),
                 "Model processing failed: No VAD output");
    EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
    EXPECT_EQ(VadError::modelProcessingFailed("x").kind(), VadError::Kind::modelProcessingFailed);
}

} // namespace
} // namespace solvane
