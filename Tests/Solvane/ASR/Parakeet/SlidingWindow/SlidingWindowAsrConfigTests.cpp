// The sliding-window recognizer's configuration, presets and error texts.
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace solvane {
namespace {

using Config = SlidingWindowAsrConfig;

TEST(SlidingWindowAsrConfig, PresetsAndDerivedValues) {
    struct Case {
        std::string name;
        Config config;
        double chunk, hypothesis, threshold;
        std::int64_t windowSamples;
    };
    // Window sizes are checked against each duration's samples at 16 kHz, added up: the default 2
    // + 11 + 2 s is 240,000; custom 1.5 s gives 5.5 s, or 88,000; custom 4 s gives 8 s, or
    // 128,000; a NaN chunk adds nothing, leaving the two 2 s contexts, 64,000. The hypothesis is
    // half a custom chunk, but no more than 1.0 s in these rows.
    const Case cases[] = {
        {"default", Config::defaultPreset(), 11.0, 2.0, 0.85, 240'000},
        {"streaming", Config::streaming(), 11.0, 1.0, 0.80, 240'000},
        {"custom 1.5 s", Config::custom(1.5, 0.7), 1.5, 0.75, 0.7, 88'000},
        {"custom 4 s", Config::custom(4.0, 0.9), 4.0, 1.0, 0.9, 128'000},
        {"custom not a number", Config::custom(std::nan(""), 0.9), std::nan(""), 1.0, 0.9, 64'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // NaN never equals itself, so the NaN row counts as a match when both sides are NaN.
        EXPECT_TRUE(c.config.chunkSeconds == c.chunk ||
                    (std::isnan(c.chunk) && std::isnan(c.config.chunkSeconds)));
        EXPECT_EQ(c.config.hypothesisChunkSeconds, c.hypothesis);
        // Context lengths, the confirmation minimum and the absent TDT configuration are the same
        // for every preset and custom setting here.
        EXPECT_EQ(c.config.leftContextSeconds, 2.0);
        EXPECT_EQ(c.config.rightContextSeconds, 2.0);
        EXPECT_EQ(c.config.minContextForConfirmation, 10.0);
        EXPECT_EQ(c.config.confirmationThreshold, c.threshold);
        EXPECT_EQ(c.config.tdtConfig, std::nullopt);
        EXPECT_EQ(c.config.windowSamples(), c.windowSamples);
    }
    // Each duration is truncated on its own: 3 x 0.00006 s is 3 x 0.96 samples, so 0, not 2.
    Config tiny;
    // The chained assignment sets all three durations, so the only way to reach 0 is truncating
    // each one before adding.
    tiny.leftContextSeconds = tiny.chunkSeconds = tiny.rightContextSeconds = 0.00006;
    EXPECT_EQ(tiny.windowSamples(), 0);

    // The batch recognizer's configuration: defaults, with a given TDT configuration carried.
    EXPECT_EQ(Config::defaultPreset().asrConfig(), ASRConfig::defaultConfig());
    // Only blankId is set, so the check shows a given TDT configuration reaching asrConfig() as
    // is.
    TdtConfig tdt;
    tdt.blankId = 1024;
    const Config applied = Config::streaming().applying(tdt);
    EXPECT_EQ(applied.tdtConfig, tdt);
    EXPECT_EQ(applied.asrConfig().tdtConfig.blankId, 1024);
    // applying() keeps the streaming preset's own 0.80 threshold.
    EXPECT_EQ(applied.confirmationThreshold, 0.80);
}

TEST(SlidingWindowAsrConfig, ValidateRefusesWindowsLongerThanTheModelInput) {
    EXPECT_NO_THROW(Config::defaultPreset().validate()); // exactly 240,000 samples
    Config longer = Config::defaultPreset();
    longer.chunkSeconds = 12.0;
    // ADD_FAILURE runs only if validate() returns without throwing; the catch checks the kind and
    // the full message.
    try {
        longer.validate();
        ADD_FAILURE() << "no error";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
        // A 12 s chunk makes 2 + 12 + 2 = 16 s, or 256,000 samples, which is 16,000 over the
        // 240,000 limit.
        EXPECT_STREQ(error.what(),
                     "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = "
                     "16.0s (256000 samples) exceeds the model's maximum input of 15.0s (240000 "
                     "samples at 16 kHz)");
    }
    // Durations beyond any sample count still compare as too long.
    Config huge = Config::defaultPreset();
    // Each 1e300 s is far past the int64 range, so windowSamples() is expected to stop at the
    // int64 maximum rather than wrap to a small or negative count.
    huge.chunkSeconds = 1e300;
    huge.rightContextSeconds = 1e300;
    EXPECT_EQ(huge.windowSamples(), std::numeric_limits<std::int64_t>::max());
    EXPECT_THROW(huge.validate(), SlidingWindowAsrError);
}

// Each factory must give its own kind and a description made of a fixed prefix plus any detail
// passed in.
TEST(SlidingWindowAsrError, Descriptions) {
    struct Case {
        SlidingWindowAsrError error;
        SlidingWindowAsrError::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system),
         SlidingWindowAsrError::Kind::streamAlreadyExists, "A stream already exists for source: system"},
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone),
         SlidingWindowAsrError::Kind::streamAlreadyExists, "A stream already exists for source: microphone"},
        {SlidingWindowAsrError::audioBufferProcessingFailed("short read"),
         SlidingWindowAsrError::Kind::audioBufferProcessingFailed,
         "Audio buffer processing failed: short read"},
        {SlidingWindowAsrError::audioConversionFailed("bad rate"),
         SlidingWindowAsrError::Kind::audioConversionFailed, "Audio conversion failed: bad rate"},
        {SlidingWindowAsrError::modelProcessingFailed("encoder"),
         SlidingWindowAsrError::Kind::modelProcessingFailed, "Model processing failed: encoder"},
        {SlidingWindowAsrError::modelsNotLoaded(), SlidingWindowAsrError::Kind::modelsNotLoaded,
         "ASR models have not been loaded"},
        {SlidingWindowAsrError::bufferOverflow(), SlidingWindowAsrError::Kind::bufferOverflow,
         "Audio buffer overflow occurred"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.text);
    }
    // Only the streamAlreadyExists case takes a source, so only its first row is checked for it.
    EXPECT_EQ(cases[0].error.source(), AudioSource::system);
}

// tokens() is expected to list each timing's text in order, leaving out its ID, times and
// confidence.
TEST(SlidingWindowTranscriptionUpdate, TokensAreTheTimingsTexts) {
    SlidingWindowTranscriptionUpdate update;
    update.tokenTimings = {{"\u2581do", 5, 0.0, 0.08, 0.9f}, {"re", 6, 0.08, 0.16, 0.8f}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{"\u2581do", "re"}));
}

} // namespace
} // namespace solvane
