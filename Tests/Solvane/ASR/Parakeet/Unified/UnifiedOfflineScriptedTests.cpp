// The unified offline recognizer's own logic: where its windows lie, what each window decodes and how the
// results are joined, and the streaming interface over it; scripted models run by the real runtime.
#include "UnifiedScriptedModels.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Solvane/ASR/Parakeet/Unified/UnifiedBatchLayout.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

// The stride is the window minus the overlap, 239,360 − 32,000 = 207,360. A further start is added
// only while the previous window ends before the total: 239,361 needs a second window, but 207,360
// and 239,360 do not.
TEST(UnifiedBatchLayout, PlacesFifteenSecondWindows) {
    const UnifiedBatchLayout layout{UnifiedConfig::shipped(13, 13)};
    EXPECT_EQ(layout.windowSamples(), 239'360);
    EXPECT_EQ(layout.overlapSamples(), 32'000);
    EXPECT_EQ(layout.strideSamples(), 207'360);
    struct Case {
        std::int64_t total;
        std::vector<std::int64_t> starts;
    };
    const Case cases[] = {
        {500'000, {0, 207'360, 414'720}},
        {239'360, {0}},
        {239'361, {0, 207'360}},
        {207'360, {0}},
        {1, {0}},
        {0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(layout.chunkStarts(c.total), c.starts) << c.total;
}

// Builds a mono 16 kHz buffer whose capacity equals the sample count.
avf::AVAudioPCMBuffer pcm(const std::vector<float>& samples) {
    avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000.0, 1),
                                 static_cast<avf::AVAudioFrameCount>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData()[0]);
    // Marks every copied sample as valid audio.
    buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(samples.size()));
    return buffer;
}

constexpr int kWord = 5, kS = 6;

// Local frame 5 of every window says "▁word" then "s".
class UnifiedOfflineScripted : public ::testing::Test {
  protected:
    // Scripts code 3 to give kWord with confidence 0.5, then kS with 0.25.
    static ondrel::test::ScriptedTransducerOptions options() {
        auto o = unifiedtest::unifiedScriptedOptions();
        o.tokenClass = {{kWord, 1}, {kS, 2}};
        o.rows[{3, 0}] = {kWord, 0.5f};
        o.rows[{3, 1}] = {kS, 0.25f};
        return o;
    }
    UnifiedOfflineScripted() { recognizer.loadModels(models.models(), models.tokenizer); }

    // 1501 mel frames matches the 15 s front end; code 3 sits at local frame 5.
    unifiedtest::ScriptedUnified models{
        1501, {0, 0, 0, 0, 0, 3}, options(), {{kWord, "\u2581word"}, {kS, "s"}}};
    UnifiedAsrManager recognizer{nullptr, UnifiedConfig::shipped(13, 13), UnifiedEncoderPrecision::int8};
};

// 300,000 samples give windows at 0 and 207,360; mel lengths are 239,360/160 = 1496 and 92,640/160
// = 579. The first window yields nothing, so "words" comes from the second alone.
TEST_F(UnifiedOfflineScripted, AnEmptyFirstWindowIsFollowedAsItIs) {
    // The first window's encoder output loses its codes: no tokens there.
    models.encoder->change = [](int call, std::shared_ptr<coreml::MLFeatureProvider> out) {
        // Only the first encoder call is altered.
        if (call != 1) return out;
        auto encoder = coreml::multiArrayFeature(*out, "encoder");
        std::vector<float> values = coreml::readFloats(*encoder);
        std::fill(values.begin(), values.begin() + encoder->shape()[2], 0.0f);
        std::map<std::string, coreml::MLFeatureValue> changed{
            {"encoder", coreml::makeArray(encoder->shape(), coreml::MLMultiArrayDataType::float32, values)},
            {"encoder_length", *out->featureValue("encoder_length")}};
        return std::shared_ptr<coreml::MLFeatureProvider>(
            std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(changed)));
    };
    EXPECT_EQ(recognizer.transcribe(std::vector<float>(300'000, 0.0f)), "words");
    ASSERT_EQ(models.encoder->calls, 2);
    EXPECT_EQ(models.encoder->inputs[0].at("mel_length"), (std::vector<float>{1496}));
    EXPECT_EQ(models.encoder->inputs[1].at("mel_length"), (std::vector<float>{579}));
    // Each window starts from the zero state with the blank.
    for (std::size_t call = 0; call < models.decoder->inputs.size(); ++call) {
        // Calls fed target 1024 are the ones starting a window; each must start from a zero h_in.
        if (models.decoder->inputs[call].at("targets") == std::vector<float>{1024}) {
            EXPECT_EQ(models.decoder->inputs[call].at("h_in").front(), 0.0f) << call;
        }
    }
}

TEST_F(UnifiedOfflineScripted, FinishTranscribesWhatWasCollected) {
    std::vector<std::string> partials;
    recognizer.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
    // No model runs before finish: the encoder count is still 0 after 40,000 samples.
    recognizer.processBufferedAudio(); // nothing to do
    recognizer.appendAudio(pcm(std::vector<float>(20'000, 0.0f)));
    recognizer.appendAudio(pcm(std::vector<float>(20'000, 0.0f)));
    EXPECT_EQ(models.encoder->calls, 0);
    EXPECT_EQ(recognizer.finish(), "words");
    // 40,000 / 160 = 250, so finish decodes all the collected audio as one window.
    EXPECT_EQ(models.encoder->inputs.back().at("mel_length"), (std::vector<float>{250}));
    EXPECT_EQ(partials, (std::vector<std::string>{"words"}));

    // A failed finish keeps the audio and the last text; the callback is not called.
    recognizer.appendAudio(pcm(std::vector<float>(16'000, 0.0f)));
    models.encoder->failAt = models.encoder->calls + 1;
    // The failed finish keeps its 16,000 samples: the retry sees mel_length 16,000 / 160 = 100,
    // not audio from the earlier finish.
    EXPECT_THROW(recognizer.finish(), std::runtime_error);
    EXPECT_EQ(recognizer.getPartialTranscript(), "words");
    EXPECT_EQ(partials.size(), 1u);
    EXPECT_EQ(recognizer.finish(), "words");
    EXPECT_EQ(models.encoder->inputs.back().at("mel_length"), (std::vector<float>{100}));

    // Nothing collected: no window, no model call, "".
    const int calls = models.encoder->calls;
    // A successful finish empties the collection, so the next finish calls no model.
    EXPECT_EQ(recognizer.finish(), "");
    EXPECT_EQ(models.encoder->calls, calls);
    // reset also clears the last transcript.
    recognizer.reset();
    EXPECT_EQ(recognizer.getPartialTranscript(), "");
}

// Without models, collecting audio and processBufferedAudio succeed. finish and transcribe, even
// on empty input, throw notInitialized.
TEST(UnifiedAsrManager, UnloadedCollectsButCannotTranscribe) {
    UnifiedAsrManager recognizer(nullptr, UnifiedConfig::shipped(13, 13), UnifiedEncoderPrecision::int8);
    EXPECT_EQ(recognizer.displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
    recognizer.processBufferedAudio();
    recognizer.appendAudio(pcm(std::vector<float>(1'000, 0.0f)));
    for (const auto& call : {std::function<void()>([&] { recognizer.finish(); }),
                             std::function<void()>([&] { recognizer.transcribe(std::vector<float>{}); })}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
        }
    }
}

} // namespace
} // namespace solvane
