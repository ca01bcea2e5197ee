// SenseVoiceManager: tone speech through the real runtime for every precision, the exact encoder inputs
// with scripted models (bucket, padding, lengths, query ids, the 1,800-frame cut), greedy decoding with tag
// removal, and the checks on model outputs that are missing or smaller than what is read.
#include "Solvane/ASR/SenseVoice/ScriptedUtteranceModel.hpp"

#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Support/FixtureFamilies.hpp"
#include "Support/LogCapture.hpp"
#include "Support/SenseVoiceToneBundle.hpp"

#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using test::filledArray;
using test::ScriptedUtteranceModel;

// Width of one feature frame; the output checks count values against it, so 3 frames need 3 × 560
// = 1680 values.
constexpr std::int64_t kDim = 560;

// Runs real models from a generated tone bundle. One WAV must decode to the same words with every
// encoder precision. The span overload must match the text the helper derives from the tones, and
// 9600 zero samples must give the empty string.
TEST(SenseVoiceManager, TranscribesToneSpeechWithEveryPrecisionAndDropsTheTags) {
    foundation::ScopedTemporaryDirectory dir("sensevoice-tones");
    ondrel::test::writeSenseVoiceToneBundle(dir.path());
    const std::vector<int> tones{2, 0, 0, 5, 3};
    const std::vector<float> speech = ondrel::test::utteranceToneSpeech({.tones = tones, .burstFrames = 5});
    ondrel::test::writeFixtureWav(dir.path() / "tones.wav", speech);
    for (const auto precision : allSenseVoiceEncoderPrecisions) {
        // The two integers become the encoder's `language` and `textnorm` inputs, as the scripted
        // test below shows with 7 and 3.
        SenseVoiceManager manager(SenseVoiceModels::load(dir.path(), precision), 3, 14);
        EXPECT_EQ(manager.transcribe(dir.path() / "tones.wav"), "mi do do la fa") << rawValue(precision);
    }
    // 0 and 15 are the values the download test reads back from a manager built by
    // `SenseVoiceManager::load`.
    SenseVoiceManager manager(SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16), 0, 15);
    EXPECT_EQ(manager.transcribe(std::span<const float>(speech)), ondrel::test::senseVoiceToneText(tones));
    EXPECT_EQ(manager.transcribe(std::vector<float>(9600, 0.0f)), "");
}

// Holds the scripted models as shared pointers, so a test can still read the inputs they recorded
// after the manager has run.
struct Scripted {
    std::shared_ptr<ScriptedUtteranceModel> preprocessor, encoder;
    // Only ids 1 and 2 have pieces, each led by U+2581; id 0, which the script scores as the
    // blank, has none.
    SenseVoiceModels models() const { return {preprocessor, encoder, {{1, "\u2581a"}, {2, "\u2581b"}}}; }
};

// Features [1, frames, 560] of 1s; logits [1, L, 3] scoring piece 1 at each frame listed in `tokenFrames`
// and the blank elsewhere, L = the bucket + 4.
Scripted scripted(std::int64_t frames, std::vector<std::int64_t> tokenFrames = {}) {
    Scripted s;
    // The preprocessor ignores its input and returns fixed features, so the frame count is set
    // here and not by the audio length.
    s.preprocessor = std::make_shared<ScriptedUtteranceModel>(ScriptedUtteranceModel::Outputs{
        {"features", filledArray({1, frames, kDim}, [](std::int64_t) { return 1.0f; })}});
    // The logit length is the padded `speech` frames plus 4, so a 512-frame bucket gives 516 logit
    // frames, more than the decoder may read.
    s.encoder = std::make_shared<ScriptedUtteranceModel>([tokenFrames](const coreml::MLFeatureProvider& in) {
        const std::int64_t length = coreml::multiArrayFeature(in, "speech")->shape()[1] + 4;
        auto logits = filledArray({1, length, 3}, [&](std::int64_t i) {
            // The fill callback gets a flat index; with 3 classes per frame, index 31 is frame 10,
            // class 1.
            const std::int64_t t = i / 3, v = i % 3;
            const bool token = std::find(tokenFrames.begin(), tokenFrames.end(), t) != tokenFrames.end();
            return v == (token ? 1 : 0) ? 1.0f : 0.0f;
        });
        return ScriptedUtteranceModel::Outputs{{"ctc_logits", logits}};
    });
    return s;
}

TEST(SenseVoiceManager, EncoderGetsTheBucketTheLengthAndTheQueryIdsAndAtMostTPlusFourFramesAreRead) {
    // 300 frames go to the 512 bucket; tokens sit at frame 10 and at 302 and 304, past the real
    // frames.
    const Scripted s = scripted(300, {10, 302, 304});
    SenseVoiceManager manager(s.models(), 7, 3);
    // Only 300 + 4 = 304 logit frames (0 to 303) are read out of 516. Frames 10 and 302 give the
    // two "a"s with blanks between them, and frame 304 is never reached.
    EXPECT_EQ(manager.transcribe(std::vector<float>(1000, 0.25f)), "a a");

    const auto waveform = s.preprocessor->input(0, "waveform");
    EXPECT_EQ(waveform->shape(), (std::vector<std::int64_t>{1, 1000}));
    // A 0.25 sample arrives as 8192, which is 0.25 × 32768.
    EXPECT_EQ(waveform->floatValue(999), 8192.0f);
    const auto speech = s.encoder->input(0, "speech");
    // ASSERT, since the value checks below index the buffer by this shape.
    ASSERT_EQ(speech->shape(), (std::vector<std::int64_t>{1, 512, kDim}));
    const std::vector<float> values = coreml::readFloats(*speech);
    // The 300 real frames are copied unchanged; the other 212 frames of the bucket are zero
    // padding.
    EXPECT_TRUE(std::all_of(values.begin(), values.begin() + 300 * kDim, [](float v) { return v == 1.0f; }));
    EXPECT_TRUE(std::all_of(values.begin() + 300 * kDim, values.end(), [](float v) { return v == 0.0f; }));
    // The lengths input carries the true 300 frames, not the padded 512.
    EXPECT_EQ(coreml::readInt32s(*s.encoder->input(0, "speech_lengths")), std::vector<std::int32_t>{300});
    EXPECT_EQ(coreml::readInt32s(*s.encoder->input(0, "language")), std::vector<std::int32_t>{7});
    EXPECT_EQ(coreml::readInt32s(*s.encoder->input(0, "textnorm")), std::vector<std::int32_t>{3});
    EXPECT_EQ(s.encoder->input(0, "language")->dataType(), MLMultiArrayDataType::int32);
}

TEST(SenseVoiceManager, AudioPastEighteenHundredFramesIsCutWithAWarning) {
    // The tokens at 1803 and 1804 probe where reading stops after the cut to 1800.
    const Scripted s = scripted(2000, {1803, 1804});
    SenseVoiceManager manager(s.models(), 0, 15);
    ondrel::test::LogCapture log;
    // Ten samples suffice because the script fixes the frame count. After the cut the logits have
    // 1800 + 4 = 1804 frames (0 to 1803): frame 1803 gives the one "a", and frame 1804 does not
    // exist.
    EXPECT_EQ(manager.transcribe(std::vector<float>(10, 0.0f)), "a");
    EXPECT_EQ(log.lines(AppLogger::Level::warning),
              std::vector<std::string>{"Audio exceeds max length; truncating 2000 \u2192 1800 frames"});
    EXPECT_EQ(s.encoder->input(0, "speech")->shape(), (std::vector<std::int64_t>{1, 1800, kDim}));
    EXPECT_EQ(coreml::readInt32s(*s.encoder->input(0, "speech_lengths")), std::vector<std::int32_t>{1800});
}

// Logits [1, frames, V] whose frame t has its maximum at argmaxes[t].
std::shared_ptr<MLMultiArray> logitsOf(const std::vector<std::int64_t>& argmaxes, std::int64_t classes,
                                       MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    // Frame i / classes, class i % classes: with 8 classes, index 13 is frame 1, class 5. The
    // chosen class scores 2 and the rest score -1.
    return filledArray(
        {1, static_cast<std::int64_t>(argmaxes.size()), classes},
        [&](std::int64_t i) {
            return argmaxes[static_cast<std::size_t>(i / classes)] == i % classes ? 2.0f : -1.0f;
        },
        type);
}

TEST(SenseVoiceManager, GreedyDecodingAndTagRemoval) {
    // Ids 1 to 4 are tag-shaped pieces: one has a leading U+2581, one has an inner bar, and one is
    // empty. Id 0 is the blank and has no piece.
    const CtcVocabulary vocabulary{{1, "<|en|>"},     {2, "\u2581<|HAPPY|>"}, {3, "<|a|b|>"},
                                   {4, "<||>"},       {5, "\u2581hello"},     {6, "lo"},
                                   {7, "\u2581world"}};
    struct Case {
        const char* what;
        std::vector<std::int64_t> argmaxes;
        std::int64_t valid;
        const char* text;
    } cases[] = {
        {"repeats collapse, a blank separates", {0, 5, 5, 0, 5, 7, 7, 0}, 8, "hello hello world"},
        {"a leading tag is dropped with its space", {1, 5, 6}, 3, "hellolo"},
        {"a tag in the middle keeps the spaces around it", {5, 2, 7}, 3, "hello  world"},
        {"a second bar inside is no tag", {5, 3}, 3, "hello<|a|b|>"},
        {"an empty tag is removed", {4, 5, 4}, 3, "hello"},
        {"fewer logit frames than valid ones", {5, 0, 7}, 40, "hello world"},
        {"frames past the valid ones are not read", {5, 0, 7}, 2, "hello"},
        {"no valid frame", {5}, 0, ""},
    };
    // In the middle-tag case, " hello", " <|HAPPY|>" and " world" are joined. The tag goes but its
    // leading space stays, giving two spaces; only the text's start loses its space.
    for (const Case& c : cases) {
        // Each case runs on float32 logits and again on float16. 2 and -1 are exact in half
        // precision, so the argmaxes stay the same.
        EXPECT_EQ(SenseVoiceManager::decode(logitsOf(c.argmaxes, 8), c.valid, vocabulary), c.text) << c.what;
        EXPECT_EQ(SenseVoiceManager::decode(logitsOf(c.argmaxes, 8, MLMultiArrayDataType::float16), c.valid,
                                            vocabulary),
                  c.text)
            << c.what << " (fp16)";
    }
    // A tie goes to the lowest id; strided logits are read by their strides.
    EXPECT_EQ(
        SenseVoiceManager::decode(filledArray({1, 1, 8}, [](std::int64_t) { return 0.5f; }), 1, vocabulary),
        "");
    // The -1 values at offsets 8 and 9 lie between the frames and must be skipped. A dense read
    // would start frame 1 there and peak at another class.
    std::vector<float> storage{0, 9, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0};
    // Two frames of V = 8 laid out 10 apart: frame 0 peaks at 1 ("<|en|>"), frame 1 at 7.
    auto strided = MLMultiArray::make(storage.data(), {1, 2, 8}, MLMultiArrayDataType::float32, {20, 10, 1});
    // Frame 0 decodes to "<|en|>", which is dropped; frame 1 gives " world", which loses its
    // leading space.
    EXPECT_EQ(SenseVoiceManager::decode(strided, 2, vocabulary), "world");
}

TEST(SenseVoiceManager, MissingOrTooSmallOutputsFailNamingTheOutputAndItsShape) {
    struct Case {
        const char* what;
        ScriptedUtteranceModel::Outputs preprocessor, encoder;
        const char* message;
    } cases[] = {
        {"no features", {}, {}, "SenseVoice preprocessor produced no `features`"},
        {"features of rank 1",
         {{"features", filledArray({560}, [](std::int64_t) { return 0.0f; })}},
         {},
         "`features` of shape [560] has fewer than 2 dimensions"},
        {"features narrower than 560",
         {{"features", filledArray({1, 3, 100}, [](std::int64_t) { return 0.0f; })}},
         {},
         "`features` of shape [1, 3, 100] holds 300 values; 1680 needed"},
        {"no logits",
         {{"features", filledArray({1, 3, 560}, [](std::int64_t) { return 0.0f; })}},
         {},
         "SenseVoice encoder produced no `ctc_logits`"},
        {"logits of rank 2",
         {{"features", filledArray({1, 3, 560}, [](std::int64_t) { return 0.0f; })}},
         {{"ctc_logits", filledArray({7, 4}, [](std::int64_t) { return 0.0f; })}},
         "`ctc_logits` of shape [7, 4] has fewer than 3 dimensions"},
        {"logits without a batch",
         {{"features", filledArray({1, 3, 560}, [](std::int64_t) { return 0.0f; })}},
         {{"ctc_logits", filledArray({0, 7, 4}, [](std::int64_t) { return 0.0f; })}},
         "`ctc_logits` of shape [0, 7, 4] holds 0 values; 28 needed"},
    };
    for (const Case& c : cases) {
        // The vocabulary stays empty, since each case is expected to throw before any text is
        // produced.
        SenseVoiceModels models{std::make_shared<ScriptedUtteranceModel>(c.preprocessor),
                                std::make_shared<ScriptedUtteranceModel>(c.encoder),
                                {}};
        SenseVoiceManager manager(models, 0, 15);
        try {
            // The scripted preprocessor ignores these 960 samples and returns the case's outputs.
            manager.transcribe(std::vector<float>(960, 0.0f));
            ADD_FAILURE() << c.what;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << c.what;
            // This is a substring match. The traces: [1, 3, 100] holds 300 values where 3 × 560 =
            // 1680 are needed, and [0, 7, 4] holds 0 where 7 × 4 = 28 are needed.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

} // namespace
} // namespace solvane
