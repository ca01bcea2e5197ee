// The seven-stage chain through the runtime on the tone voice: audio length and tones per phoneme, counts and
// timings, the duration rule and its cap, missing outputs and models, style-vector checks, cancellation, and
// the array conversions between stages.
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Shared/CancellationError.hpp"
#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezArrays.hpp"
#include "Solvane/TTS/ZezedoVez/Pipeline/ZezedoVezSynthesizer.hpp"
#include "Solvane/TTS/ZezedoVez/ZezedoVezError.hpp"
#include "Support/ZezedoVezToneVoice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using ondrel::test::kokoroToneHop;
using ondrel::test::KokoroToneOptions;
using Kind = ZezedoVezError::Kind;
using S = ZezedoVezStage;

// Stage models loaded from a folder, handed out like the store does, remembering which stages were asked
// for (each is asked for just before it runs).
class ToneStages : public ZezedoVezStageModels {
  public:
    // Loads the bundle of every stage except those in `leaveOut`; a left-out stage has no entry in
    // `models_`, so `model()` throws modelNotLoaded for it only when that stage is asked for.
    explicit ToneStages(const fs::path& folder, const std::vector<S>& leaveOut = {}) {
        for (const S stage : allZezedoVezStages) {
            if (std::find(leaveOut.begin(), leaveOut.end(), stage) != leaveOut.end()) continue;
            models_[stage] = coreml::MLModel::load(folder / std::string(bundleName(stage)));
        }
    }
    // The request is recorded and `onRequest` is called before the lookup, so a missing stage
    // still appears last in `requested`, and a test can act at exactly the moment a given stage is
    // fetched.
    std::shared_ptr<coreml::MLModel> model(S stage) const override {
        requested.push_back(stage);
        if (onRequest) onRequest(stage);
        const auto found = models_.find(stage);
        if (found == models_.end()) throw ZezedoVezError::modelNotLoaded(std::string(bundleName(stage)));
        return found->second;
    }
    // Mutable because `model()` is a const override; cleared in SetUp since `stages_` is shared by
    // every test in the suite.
    mutable std::vector<S> requested;
    std::function<void(S)> onRequest;

  private:
    std::map<S, std::shared_ptr<coreml::MLModel>> models_;
};

class ZezedoVezSynthesizerTest : public ::testing::Test {
  protected:
    // The tone stages are written and loaded once for the whole suite; TearDownTestSuite deletes
    // the stages before the folder they were loaded from.
    static void SetUpTestSuite() {
        folder_ = new foundation::ScopedTemporaryDirectory("kokoro-chain");
        ondrel::test::writeKokoroToneStages(folder_->path());
        stages_ = new ToneStages(folder_->path());
    }
    static void TearDownTestSuite() {
        delete stages_;
        delete folder_;
    }
    // Without this, stages requested by an earlier test would still be listed when a later test
    // checks `requested`.
    void SetUp() override { stages_->requested.clear(); }

    // A folder of stages written with `options` (the duration overrides and output variants).
    std::unique_ptr<ToneStages> stagesWith(const KokoroToneOptions& options,
                                           const std::vector<S>& leaveOut = {}) {
        // Every call writes into the same per-test `tmp_` folder, so a second call in one test
        // replaces the first variant's files.
        ondrel::test::writeKokoroToneStages(tmp_.path(), options);
        return std::make_unique<ToneStages>(tmp_.path(), leaveOut);
    }

    // Style_s is 128 values of 0.02, and style_timbre is 128 values of 0.01 whose first element is
    // replaced by `timbre`, the same value the test later passes to kokoroTonesHeard.
    static ZezedoVezSynthesisResult run(const std::vector<std::int32_t>& ids,
                                        const ZezedoVezStageModels& models, float speed = 1.0f,
                                        std::stop_token stop = {}, float timbre = 1.0f) {
        std::vector<float> timbreValues(128, 0.01f);
        timbreValues[0] = timbre;
        return ZezedoVezSynthesizer::synthesize(ids, std::vector<float>(128, 0.02f), timbreValues, speed,
                                                models, std::move(stop));
    }

    // Returns the caught error; if nothing is thrown it records a failure and returns an unrelated
    // downloadFailed error, so the caller's checks on kind and text fail instead of reading an
    // empty result.
    static ZezedoVezError chainError(const std::function<void()>& call) {
        try {
            call();
        } catch (const ZezedoVezError& error) {
            return error;
        }
        ADD_FAILURE() << "no ZezedoVezError";
        return ZezedoVezError::downloadFailed("none");
    }

    // Wraps the ids in boundary id 0 at both ends. A letter with no alphabet entry adds nothing,
    // and a letter matching several entries adds each of their ids.
    static std::vector<std::int32_t> idsOf(const std::string& letters) {
        std::vector<std::int32_t> ids{0};
        for (const char c : letters) {
            for (const auto& p : ondrel::test::kokoroToneAlphabet()) {
                if (p.character == std::string(1, c)) ids.push_back(p.id);
            }
        }
        ids.push_back(0);
        return ids;
    }

    static inline foundation::ScopedTemporaryDirectory* folder_ = nullptr;
    static inline ToneStages* stages_ = nullptr;
    foundation::ScopedTemporaryDirectory tmp_{"kokoro-chain-variant"};
};

TEST_F(ZezedoVezSynthesizerTest, EachPhonemeSoundsItsToneForItsDuration) {
    // Every speed is checked with every timbre, four runs in all, and each SCOPED_TRACE names the
    // combination that failed.
    const std::vector<std::int32_t> ids = idsOf("hat s");
    for (const float speed : {1.0f, 2.0f}) {
        for (const float timbre : {1.0f, 1.5f}) {
            SCOPED_TRACE(testing::Message() << "speed " << speed << ", timbre " << timbre);
            const ZezedoVezSynthesisResult result = run(ids, *stages_, speed, {}, timbre);
            // The helper's per-id frame counts at this speed are the expected durations; the audio
            // must hold exactly their sum times the hop in samples.
            const std::vector<std::int32_t> frames = ondrel::test::kokoroToneFrames(ids, speed);
            const int sum = std::accumulate(frames.begin(), frames.end(), 0);
            EXPECT_EQ(result.acousticFrames, sum);
            ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(sum * kokoroToneHop));
            EXPECT_EQ(ondrel::test::kokoroTonesHeard(result.samples, frames, timbre),
                      ondrel::test::kokoroTonesExpected(ids));
            // 7 tokens: the two boundary ids plus the five characters of "hat s".
            EXPECT_EQ(result.encoderTokens, 7);
            EXPECT_EQ(result.sampleRate, 24000);
            EXPECT_DOUBLE_EQ(result.durationSeconds(), static_cast<double>(result.samples.size()) / 24000.0);
            const ZezedoVezStageTimings& t = result.timings;
            // Each of the seven stages must report a positive time, and totalMs must be exactly
            // their sum.
            for (const double ms :
                 {t.albert, t.postAlbert, t.alignment, t.prosody, t.noise, t.vocoder, t.tail}) {
                EXPECT_GT(ms, 0.0);
            }
            EXPECT_DOUBLE_EQ(t.totalMs(), t.albert + t.postAlbert + t.alignment + t.prosody + t.noise +
                                              t.vocoder + t.tail);
        }
    }
    // Halving: 4, 5, 6, 7 frames become 2, 3 (2.5 rounds away from zero), 3, 4.
    EXPECT_EQ(ondrel::test::kokoroToneFrames(idsOf("abcd"), 2.0f),
              (std::vector<std::int32_t>{1, 2, 3, 3, 4, 1}));
    // At speed 1 the letters a to d take 4 to 7 frames, and each boundary id takes 1.
    EXPECT_EQ(ondrel::test::kokoroToneFrames(idsOf("abcd")), (std::vector<std::int32_t>{1, 4, 5, 6, 7, 1}));
}

TEST_F(ZezedoVezSynthesizerTest, TheTwoBoundaryIdsAloneRunTheWholeChain) {
    // Two boundary ids take one frame each, so 2 frames and 2 hops of samples come out, and each
    // of the seven stages is fetched once.
    const ZezedoVezSynthesisResult result = run({0, 0}, *stages_);
    EXPECT_EQ(result.encoderTokens, 2);
    EXPECT_EQ(result.acousticFrames, 2);
    EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(2 * kokoroToneHop));
    EXPECT_EQ(stages_->requested.size(), 7u);
}

TEST_F(ZezedoVezSynthesizerTest, DurationsAreRoundedHalfAwayFromZeroAndRaisedToOne) {
    // Id 1 gives 0.2 → 0 → raised to 1; 0.5 → 1; 1.49 → 1; 2.5 → 3; -3 → 1. That sums to 7 frames.
    // These ids carry no boundary ids.
    const auto stages = stagesWith({{{1, 0.2f}, {2, 0.5f}, {3, 1.49f}, {4, 2.5f}, {5, -3.0f}}});
    const ZezedoVezSynthesisResult result = run({1, 2, 3, 4, 5}, *stages);
    EXPECT_EQ(result.acousticFrames, 7);
    EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(7 * kokoroToneHop));
}

TEST_F(ZezedoVezSynthesizerTest, TheFrameCapPassesItsOwnValueAndStopsBeforeAlignmentAboveIt) {
    // Id 1 asks for exactly the 2000-frame cap and passes. Id 2 asks for one frame more and fails.
    const auto stages = stagesWith({{{1, 2000.0f}, {2, 2001.0f}}});
    EXPECT_EQ(run({1}, *stages).samples.size(), static_cast<std::size_t>(2000 * kokoroToneHop));

    // The passing run above fetched all seven stages; clearing shows which stages the failing run
    // reached.
    stages->requested.clear();
    const ZezedoVezError error = chainError([&] { run({2}, *stages); });
    EXPECT_EQ(error.kind(), Kind::acousticFramesExceedCap);
    EXPECT_EQ(error.count(), 2001);
    EXPECT_EQ(error.cap(), 2000);
    // Only the first two stages were fetched, so the cap is checked after postAlbert and before
    // alignment is requested.
    EXPECT_EQ(stages->requested, (std::vector<S>{S::albert, S::postAlbert}));
}

TEST(ZezedoVezDurationRule, NonFiniteAndHugeDurations) {
    using Rule = ZezedoVezSynthesizer::Durations;
    constexpr float inf = std::numeric_limits<float>::infinity();
    // -inf, -2.5 (rounded to -3) and 0 are each raised to 1 frame, and 2.4 rounds to 2, giving 1,
    // 1, 1, 2 with sum 5.
    const Rule low = ZezedoVezSynthesizer::roundDurations(std::vector<float>{-inf, -2.5f, 0.0f, 2.4f});
    EXPECT_EQ(low.frames, (std::vector<std::int32_t>{1, 1, 1, 2}));
    EXPECT_EQ(low.sum, 5);
    constexpr long long int32Max = std::numeric_limits<std::int32_t>::max();
    // Infinity, 3e9 and 2^31 are all past the int32 range; the error reports the count as int32
    // max + 1 whatever the value was.
    for (const float huge : {inf, 3e9f, 2147483648.0f}) {
        try {
            ZezedoVezSynthesizer::roundDurations(std::vector<float>{1.0f, huge});
            ADD_FAILURE() << huge << " passed the cap";
        } catch (const ZezedoVezError& error) {
            EXPECT_EQ(error.kind(), Kind::acousticFramesExceedCap) << huge;
            EXPECT_EQ(error.count(), int32Max + 1) << huge;
        }
    }
    try {
        // Infinity comes before the NaN here, yet the NaN error is the one thrown, so the infinite
        // value does not raise the cap error before the NaN is seen.
        ZezedoVezSynthesizer::roundDurations(std::vector<float>{1.0f, inf, std::nanf("")});
        ADD_FAILURE() << "not-a-number passed";
    } catch (const ZezedoVezError& error) {
        EXPECT_EQ(error.kind(), Kind::unexpectedOutputShape);
        EXPECT_STREQ(
            error.what(),
            "ZezedoVez stage 'postAlbert' returned unexpected shape (expected finite durations, got nan).");
    }
}

TEST_F(ZezedoVezSynthesizerTest, NotANumberDurationsFromTheModelFailTheRun) {
    // Zero frames at speed 0: 0 / 0.
    const auto stages = stagesWith({{{1, 0.0f}}});
    // The error's `got` text is "nan".
    const ZezedoVezError error = chainError([&] { run({1}, *stages, 0.0f); });
    EXPECT_EQ(error.kind(), Kind::unexpectedOutputShape);
    EXPECT_EQ(error.got(), "nan");
}

TEST_F(ZezedoVezSynthesizerTest, AMissingDurationOutputNamesTheStageAndTheOutput) {
    // This variant's postAlbert model has no 'duration' output; the error names the stage, the
    // missing output and "nil".
    const auto stages = stagesWith({.postAlbertWithoutDuration = true});
    const ZezedoVezError error = chainError([&] { run({0, 0}, *stages); });
    EXPECT_EQ(error.kind(), Kind::unexpectedOutputShape);
    EXPECT_EQ(error.text(), "postAlbert");
    EXPECT_EQ(error.expected(), "MLMultiArray for 'duration'");
    EXPECT_EQ(error.got(), "nil");
}

TEST_F(ZezedoVezSynthesizerTest, AMissingModelFailsOnlyWhenItsStageComes) {
    // With the vocoder left out, the first five stages run normally. The run fails only when the
    // vocoder is requested, and the error names its bundle.
    const auto stages = stagesWith({}, {S::vocoder});
    const ZezedoVezError error = chainError([&] { run({0, 0}, *stages); });
    EXPECT_EQ(error.kind(), Kind::modelNotLoaded);
    EXPECT_EQ(error.text(), "KokoroVocoder.mlmodelc");
    EXPECT_EQ(stages->requested,
              (std::vector<S>{S::albert, S::postAlbert, S::alignment, S::prosody, S::noise, S::vocoder}));
}

TEST_F(ZezedoVezSynthesizerTest, StyleVectorsOfTheWrongLengthFailBeforeAnyModelRuns) {
    const std::vector<float> good(128, 0.0f);
    // A 127-value style_s and a 256-value style_timbre are each refused with their length. Nothing
    // is requested from the stages, so this check comes before any model is fetched.
    ZezedoVezError error = chainError([&] {
        ZezedoVezSynthesizer::synthesize(std::vector<std::int32_t>{0, 0}, std::vector<float>(127), good, 1,
                                         *stages_);
    });
    EXPECT_EQ(error.kind(), Kind::invalidVoicePack);
    EXPECT_EQ(error.text(), "style_s must be length 128, got 127");
    error = chainError([&] {
        ZezedoVezSynthesizer::synthesize(std::vector<std::int32_t>{0, 0}, good, std::vector<float>(256), 1,
                                         *stages_);
    });
    EXPECT_EQ(error.text(), "style_timbre must be length 128, got 256");
    EXPECT_TRUE(stages_->requested.empty());
}

TEST_F(ZezedoVezSynthesizerTest, AStopBeforeOrDuringTheRunCancelsIt) {
    // GCC 12 at -Og takes std::stop_source's constructor, which hands the object to its own state, for a read
    // of an uninitialised object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source before;
#pragma GCC diagnostic pop
    // A stop requested before the call ends the run with CancellationError before any stage is
    // fetched.
    before.request_stop();
    EXPECT_THROW(run({0, 0}, *stages_, 1.0f, before.get_token()), CancellationError);
    EXPECT_TRUE(stages_->requested.empty());

    // Requested while the prosody stage is being fetched and run: the check after it ends the run.
    std::stop_source during;
    // The hook requests the stop while prosody is being fetched. Prosody is the last stage in
    // `requested`, so no later stage is fetched.
    stages_->onRequest = [&](S stage) {
        if (stage == S::prosody) during.request_stop();
    };
    EXPECT_THROW(run(idsOf("ab"), *stages_, 1.0f, during.get_token()), CancellationError);
    // Reset because `stages_` is shared, and the hook would stop every later run that reaches
    // prosody.
    stages_->onRequest = nullptr;
    EXPECT_EQ(stages_->requested.back(), S::prosody);
}

TEST(ZezedoVezArrays, ConversionsBetweenStages) {
    using coreml::MLMultiArrayDataType;
    // fp32 -> fp16 rounds to nearest even: 1 + 2^-11 is a tie (to 1), 1 + 3 x 2^-11 rounds up to 1 + 2^-9.
    const std::vector<float> values{1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, -2.5f, 65504.0f, 0.0f, 1e-8f};
    // Six values fill shape {2, 3} as fp16. 65504 is the largest finite fp16 and stays exact,
    // while 1e-8 is below half the smallest fp16 subnormal and becomes 0.
    const auto half = ZezedoVezArrays::float16Array({2, 3}, values);
    EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(ZezedoVezArrays::readFloats(*half),
              (std::vector<float>{1.0f, 1.0f + 0x1p-9f, -2.5f, 65504.0f, 0.0f, 0.0f}));
    // Widening to fp32 with a new shape {6} keeps the fp16 values unchanged.
    const auto wide = ZezedoVezArrays::float32Array({6}, *half);
    EXPECT_EQ(wide->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(wide->shape(), (std::vector<std::int64_t>{6}));
    EXPECT_EQ(ZezedoVezArrays::readFloats(*wide), ZezedoVezArrays::readFloats(*half));

    // A transposed view over 2 x 3 storage: elements in linear-index order of the view.
    std::vector<float> storage{0, 1, 2, 3, 4, 5};
    // Shape {3, 2} with strides {1, 3} puts element (i, j) at storage[i + 3j]. The view reads
    // (0,0)=0, (0,1)=3, (1,0)=1, (1,1)=4, (2,0)=2, (2,1)=5, which is not one dense run.
    const auto view =
        coreml::MLMultiArray::make(storage.data(), {3, 2}, MLMultiArrayDataType::float32, {1, 3});
    EXPECT_FALSE(ZezedoVezArrays::isContiguous(*view));
    EXPECT_EQ(ZezedoVezArrays::readFloats(*view), (std::vector<float>{0, 3, 1, 4, 2, 5}));
    // Copying the strided view to fp16 keeps the view's element order, not the storage order.
    EXPECT_EQ(ZezedoVezArrays::readFloats(*ZezedoVezArrays::float16Array({3, 2}, *view)),
              (std::vector<float>{0, 3, 1, 4, 2, 5}));
    // Sizes of 1 may carry any stride; an int32 source goes element by element.
    const auto padded =
        coreml::MLMultiArray::make(storage.data(), {1, 3}, MLMultiArrayDataType::float32, {16, 1});
    // The leading size-1 dimension's stride of 16 is never stepped over, so the array still counts
    // as contiguous.
    EXPECT_TRUE(ZezedoVezArrays::isContiguous(*padded));
    const std::vector<std::int32_t> ints{7, -8};
    // An int32 array of shape {1, 2} converts to fp32 of shape {2} with the same values.
    EXPECT_EQ(ZezedoVezArrays::readFloats(
                  *ZezedoVezArrays::float32Array({2}, *ZezedoVezArrays::int32Array({1, 2}, ints))),
              (std::vector<float>{7, -8}));
    // Six values cannot fill a four-element shape, so the call throws invalid_argument.
    EXPECT_THROW(ZezedoVezArrays::float32Array({4}, values), std::invalid_argument);
}

} // namespace
} // namespace solvane
