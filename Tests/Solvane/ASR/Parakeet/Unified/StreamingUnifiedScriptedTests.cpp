// The unified streaming recognizer's own logic on scripted models run by the real runtime: where windows
// lie, which frames each decodes, the final flush, timings, the transcript and failures.
#include "UnifiedScriptedModels.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

using Plan = UnifiedStreamingWindower::WindowPlan;

TEST(UnifiedStreamingWindower, PlansWindowsOfTheLatencies) {
    struct Case {
        std::int64_t chunk, right;
        std::vector<Plan> firstPlans; // each after exactly enough audio for it
    };
    const Case cases[] = {
        {13, 13, {{0, 33'280, 0, 13}, {0, 49'920, 0, 13}, {0, 66'560, 0, 13}}},
        {7, 1, {{0, 10'240, 0, 1}, {0, 19'200, 0, 1}}},
    };
    for (const Case& c : cases) {
        UnifiedStreamingWindower windower(UnifiedConfig::shipped(c.chunk, c.right));
        for (const Plan& expected : c.firstPlans) {
            EXPECT_EQ(windower.nextWindow(expected.endSample - 1, false), std::nullopt);
            EXPECT_EQ(windower.nextWindow(expected.endSample, false), expected);
        }
    }
    // 2080 ms: the seventh window is the first full one.
    UnifiedStreamingWindower windower(UnifiedConfig::shipped(13, 13));
    std::optional<Plan> plan;
    for (int k = 0; k < 7; ++k)
        plan = windower.nextWindow(1'000'000, false);
    EXPECT_EQ(plan, (Plan{10'240, 133'120, 8, 13}));

    // The end of the stream: the rest, then nothing; a last window over the same end decodes the held frames.
    struct FinalCase {
        std::int64_t consumed, total;
        std::optional<Plan> plan;
    };
    const FinalCase finals[] = {
        {33'280, 40'000, Plan{0, 40'000, 0, 0}},
        {33'280, 33'280, Plan{0, 33'280, 0, 0}},
        {0, 10'000, Plan{0, 10'000, 0, 0}},
        {0, 0, std::nullopt},
        {133'120, 133'200, Plan{11'520, 133'200, 9, 0}},
    };
    for (const FinalCase& f : finals) {
        UnifiedStreamingWindower w(UnifiedConfig::shipped(13, 13));
        w.consumedSamples = f.consumed;
        EXPECT_EQ(w.nextWindow(f.total, true), f.plan) << f.consumed << " " << f.total;
        EXPECT_EQ(w.finalFlushEmitted, f.plan.has_value());
        if (f.plan) {
            EXPECT_EQ(w.nextWindow(f.total + 100'000, true), std::nullopt);
        }
    }
}

constexpr int kWord = 5, kS = 6;

// A 2080 ms recognizer on scripted models: local frame 13 of every window says "▁word" then "s"; every
// other frame is blank.
class StreamingUnifiedScripted : public ::testing::Test {
  protected:
    static ondrel::test::ScriptedTransducerOptions options() {
        auto o = unifiedtest::unifiedScriptedOptions();
        o.tokenClass = {{kWord, 1}, {kS, 2}};
        o.rows[{3, 0}] = {kWord, 0.5f};
        o.rows[{3, 1}] = {kS, 0.25f};
        return o;
    }
    static std::vector<int> codes() {
        std::vector<int> c(14, 0);
        c[13] = 3;
        return c;
    }

    StreamingUnifiedScripted() {
        recognizer.loadModels(models.models(), models.tokenizer);
        recognizer.setPartialTranscriptCallback([this](const std::string& text) {
            partials.push_back(text);
            partialsReadBack.push_back(recognizer.getPartialTranscript()); // the callback may call back in
        });
    }

    void append(std::int64_t count) {
        recognizer.appendSamples(std::vector<float>(static_cast<std::size_t>(count), 0.0f));
        total += count;
    }

    // The local frames the joint saw since `fromCall` (channel 1 of each encoder step), each once.
    std::vector<int> localFramesSince(std::size_t fromCall) const {
        std::vector<int> frames;
        for (std::size_t i = fromCall; i < models.joint->inputs.size(); ++i) {
            const int t = static_cast<int>(models.joint->inputs[i].at("encoder_step")[1]);
            if (frames.empty() || frames.back() != t) frames.push_back(t);
        }
        return frames;
    }
    static std::vector<int> range(int from, int to) {
        std::vector<int> r;
        for (int t = from; t < to; ++t)
            r.push_back(t);
        return r;
    }
    int lastMelLength() const {
        return static_cast<int>(models.encoder->inputs.back().at("mel_length").at(0));
    }

    unifiedtest::ScriptedUnified models{769, codes(), options(), {{kWord, "\u2581word"}, {kS, "s"}}};
    StreamingUnifiedAsrManager recognizer{nullptr, UnifiedConfig::shipped(13, 13),
                                          UnifiedEncoderPrecision::int8};
    std::vector<std::string> partials, partialsReadBack;
    std::int64_t total = 0;
};

TEST_F(StreamingUnifiedScripted, DecodesEachFrameOnceAsWindowsSlide) {
    struct Step {
        std::int64_t append;
        int windows;            // encoder runs this step
        int melLength;          // of the last window
        std::vector<int> local; // frames decoded in the last window
    };
    const std::vector<Step> steps = {
        {33'279, 0, 0, {}},
        {1, 1, 208, range(0, 13)},
        {16'640, 1, 312, range(13, 26)},
        {16'640, 1, 416, range(26, 39)},
        {16'640 * 2 + 500, 2, 624, range(52, 65)}, // two windows in one call, 500 samples left over
        {16'140, 1, 728, range(65, 78)},
        {16'640, 1, 768, range(70, 83)}, // window 7: samples 10,240 ..< 133,120, start frame 8
        {16'640, 1, 768, range(70, 83)},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        const int encoderCalls = models.encoder->calls;
        const std::size_t jointCalls = models.joint->inputs.size();
        append(s.append);
        recognizer.processBufferedAudio();
        EXPECT_EQ(models.encoder->calls - encoderCalls, s.windows);
        if (s.windows == 0) continue;
        EXPECT_EQ(lastMelLength(), s.melLength);
        const std::vector<int> local = localFramesSince(jointCalls);
        const std::vector<int> tail(local.end() - static_cast<std::ptrdiff_t>(s.local.size()), local.end());
        EXPECT_EQ(tail, s.local);
        // The buffer keeps at most one window before the last planned end, plus what came after it.
        const UnifiedStreamingWindower w = recognizer.windower();
        EXPECT_LE(static_cast<std::int64_t>(recognizer.bufferedSampleCount()),
                  recognizer.config().windowSamples() + (total - w.consumedSamples));
        EXPECT_EQ(recognizer.samplesGlobalStart() +
                      static_cast<std::int64_t>(recognizer.bufferedSampleCount()),
                  total);
    }
    EXPECT_EQ(recognizer.windower().decodedFrames, 8 + 83 + 13);
    EXPECT_EQ(recognizer.processedChunks(), 8);

    // Frame 13 was decoded once, in the second window: one partial, two timed tokens on it.
    EXPECT_EQ(partials, (std::vector<std::string>{"words"}));
    EXPECT_EQ(partialsReadBack, partials);
    EXPECT_EQ(recognizer.accumulatedTokenIds(), (std::vector<std::int64_t>{kWord, kS}));
    // The second token starts (1.04 s) before the first one's end (1.12 s): the first ends at 1.04.
    const std::vector<TokenTiming> timings = recognizer.consumeTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].token, " word");
    EXPECT_EQ(timings[1].token, "s");
    EXPECT_EQ(timings[1].tokenId, kS);
    EXPECT_NEAR(timings[0].startTime, 1.04, 1e-12);
    EXPECT_NEAR(timings[0].endTime, 1.04, 1e-12);
    EXPECT_NEAR(timings[1].startTime, 1.04, 1e-12);
    EXPECT_NEAR(timings[1].endTime, 1.12, 1e-12);
    EXPECT_EQ(timings[0].confidence, 0.5f);
    EXPECT_TRUE(recognizer.consumeTokenTimings().empty());
    EXPECT_EQ(recognizer.getPartialTranscript(), "words");
}

TEST_F(StreamingUnifiedScripted, FinishDecodesTheRestOnce) {
    struct Case {
        std::string name;
        std::int64_t samples;
        int windowsBeforeFinish;
        int finishMelLength;
        std::vector<int> finishLocal;
        std::string text;
    };
    const Case cases[] = {
        {"40,000 samples", 40'000, 1, 250, range(13, 31), "words"},
        {"exactly one window: only the held frames", 33'280, 1, 208, range(13, 26), "words"},
        {"10,000 samples: one final window", 10'000, 0, 62, range(0, 7), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recognizer.reset();
        models.encoder->calls = 0;
        append(c.samples);
        recognizer.processBufferedAudio();
        EXPECT_EQ(models.encoder->calls, c.windowsBeforeFinish);
        const std::size_t jointCalls = models.joint->inputs.size();
        EXPECT_EQ(recognizer.finish(), c.text);
        EXPECT_EQ(models.encoder->calls, c.windowsBeforeFinish + 1);
        EXPECT_EQ(lastMelLength(), c.finishMelLength);
        EXPECT_EQ(localFramesSince(jointCalls), c.finishLocal);

        // Finished: audio is buffered but never decoded, and finish() answers the same without decoding.
        append(50'000);
        recognizer.processBufferedAudio();
        EXPECT_EQ(recognizer.finish(), c.text);
        EXPECT_EQ(models.encoder->calls, c.windowsBeforeFinish + 1);
    }
}

TEST_F(StreamingUnifiedScripted, FinishWithoutAudioCallsNoModel) {
    EXPECT_EQ(recognizer.finish(), "");
    EXPECT_EQ(models.encoder->calls + models.decoder->calls + models.joint->calls, 0);
}

TEST_F(StreamingUnifiedScripted, AFailedWindowLeavesItsFramesToTheNext) {
    append(33'280);
    recognizer.processBufferedAudio(); // frames 0 ..< 13, one joint call each
    models.joint->failAt = models.joint->calls + 1;
    append(16'640);
    EXPECT_THROW(recognizer.processBufferedAudio(), std::runtime_error);
    EXPECT_EQ(recognizer.windower().consumedSamples, 49'920); // the plan is spent
    EXPECT_EQ(recognizer.windower().decodedFrames, 13);       // its frames are not
    EXPECT_TRUE(partials.empty());

    append(16'640);
    const std::size_t jointCalls = models.joint->inputs.size();
    recognizer.processBufferedAudio();
    EXPECT_EQ(localFramesSince(jointCalls), range(13, 39));
    EXPECT_EQ(partials, (std::vector<std::string>{"words"}));
}

TEST_F(StreamingUnifiedScripted, MissingEncoderOutputFailsTheWindow) {
    models.encoder->change = [](int, std::shared_ptr<coreml::MLFeatureProvider> out) {
        return unifiedtest::without(*out, {"encoder_length"});
    };
    append(33'280);
    try {
        recognizer.processBufferedAudio();
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: Unified encoder failed to produce output");
    }
    EXPECT_EQ(recognizer.windower().decodedFrames, 0);
}

TEST(StreamingUnifiedAsrManager, NeedsModelsToDecode) {
    StreamingUnifiedAsrManager recognizer(nullptr, UnifiedConfig::shipped(7, 1),
                                          UnifiedEncoderPrecision::int8);
    EXPECT_EQ(recognizer.displayName(), "Parakeet Unified 0.6B (640ms)");
    EXPECT_EQ(recognizer.mlConfiguration()->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(recognizer.mlConfiguration()->allowLowPrecisionAccumulationOnGPU);
    recognizer.appendSamples(std::vector<float>(20'000, 0.0f)); // buffering needs no model
    for (const auto& call : {std::function<void()>([&] { recognizer.processBufferedAudio(); }),
                             std::function<void()>([&] { recognizer.finish(); })}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
        }
    }
    EXPECT_EQ(recognizer.bufferedSampleCount(), 20'000u);
}

} // namespace
} // namespace solvane
