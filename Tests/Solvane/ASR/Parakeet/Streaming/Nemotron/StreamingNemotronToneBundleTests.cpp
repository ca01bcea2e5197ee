// The English recognizer through the real runtime and the real pipeline, on the tone bundle: tone
// bursts streamed in 20 ms blocks come out as the words they spell, with timings inside the bursts.
#include "Solvane/ASR/Parakeet/AsrTypes.hpp"
#include "Solvane/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Support/ToneBundle.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using ondrel::test::ToneBundleOptions;

// Copies count samples starting at a pointer into a 16 kHz mono float buffer, so stream can feed
// slices of one vector.
avf::AVAudioPCMBuffer pcm(const float* samples, std::size_t count) {
    avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000.0, 1), static_cast<avf::AVAudioFrameCount>(count));
    std::copy(samples, samples + count, buffer.floatChannelData()[0]);
    buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(count));
    return buffer;
}

// Outputs of one streamed run. partials holds no repeats and no leading empty text, callbacks
// keeps every callback argument, and text and timings come from the final flush.
struct Streamed {
    std::vector<std::string> partials; // each change of the partial transcript
    std::vector<std::string> callbacks;
    std::string text;
    std::vector<TokenTiming> timings;
};

// Feeds 320-sample blocks (20 ms at 16 kHz, the last block possibly shorter) and reads the partial
// after each. A partial is recorded only when it differs from the last recorded one.
// finishWithTokenTimings then flushes the remainder.
Streamed stream(StreamingNemotronAsrManager& recognizer, const std::vector<float>& samples) {
    Streamed result;
    recognizer.setPartialCallback([&](const std::string& text) { result.callbacks.push_back(text); });
    for (std::size_t at = 0; at < samples.size(); at += 320) {
        recognizer.process(pcm(samples.data() + at, std::min<std::size_t>(320, samples.size() - at)));
        const std::string partial = recognizer.getPartialTranscript();
        if (result.partials.empty() ? !partial.empty() : partial != result.partials.back()) {
            result.partials.push_back(partial);
        }
    }
    std::tie(result.text, result.timings) = recognizer.finishWithTokenTimings();
    return result;
}

// Split or fused decoding, with float or fp16 outputs, must all give the same words. The partials
// grow one word at a time, and the callback fires once per change and at no other time. Each
// word's timing lies within its burst, with 1e-9 slack.
TEST(ToneBundleRecognizer, StreamsToneBurstsIntoWords) {
    struct Variant {
        const char* name;
        ToneBundleOptions options;
    };
    const Variant variants[] = {
        {"decoder and joint", {}},
        {"fused decoder-joint", {.fusedDecoderJoint = true}},
        {"fp16 outputs", {.float16Outputs = true}},
        {"fused, fp16 outputs", {.fusedDecoderJoint = true, .float16Outputs = true}},
    };
    const auto speech = ondrel::test::synthesizeToneSpeech("do re mi");
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        foundation::ScopedTemporaryDirectory dir("tone-bundle");
        ondrel::test::writeToneBundle(dir.path(), variant.options);
        StreamingNemotronAsrManager recognizer(nullptr, NemotronChunkSize::ms560);
        recognizer.loadModels(dir.path());
        EXPECT_EQ(recognizer.displayName(), "Nemotron 0.6B (560ms)");
        EXPECT_EQ(recognizer.config().chunkSamples(), ondrel::test::toneBundleChunkSamples);

        const Streamed result = stream(recognizer, speech.samples);
        EXPECT_EQ(result.partials, (std::vector<std::string>{"do", "do re", "do re mi"}));
        EXPECT_EQ(result.callbacks, result.partials);
        EXPECT_EQ(result.text, "do re mi");
        ASSERT_EQ(result.timings.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& burst = speech.bursts[i];
            EXPECT_EQ(result.timings[i].token, "\u2581" + burst.word);
            EXPECT_GE(result.timings[i].startTime, burst.startSeconds - 1e-9);
            EXPECT_LT(result.timings[i].endTime, burst.endSeconds + 1e-9);
        }
    }
}

TEST(ToneBundleRecognizer, LoudnessAndTimingOffTheFrameGrid) {
    foundation::ScopedTemporaryDirectory dir("tone-bundle");
    ondrel::test::writeToneBundle(dir.path());
    StreamingNemotronAsrManager recognizer;
    recognizer.loadModels(dir.path());
    for (const float amplitude : {0.05f, 0.3f, 1.0f}) {
        SCOPED_TRACE(amplitude);
        ondrel::test::ToneSpeechTiming timing{.leadingSilence = 0.351, .burst = 0.233, .gap = 0.117,
                                              .trailingSilence = 0.05, .amplitude = amplitude};
        const auto speech = ondrel::test::synthesizeToneSpeech("re do mi la fa ti sol", timing);
        recognizer.reset();
        const Streamed result = stream(recognizer, speech.samples);
        EXPECT_EQ(result.text, "re do mi la fa ti sol");
        ASSERT_EQ(result.timings.size(), speech.bursts.size());
        for (std::size_t i = 0; i < speech.bursts.size(); ++i) {
            // The first 80 ms frame that overlaps the burst enough.
            EXPECT_GT(result.timings[i].startTime, speech.bursts[i].startSeconds - 0.08);
            EXPECT_LT(result.timings[i].startTime, speech.bursts[i].endSeconds);
        }
    }
}

// 8960 samples of silence is 0.56 s, exactly one 560 ms chunk, and it must finish empty. After
// each reset, the next utterance's first timing equals its first burst's start.
TEST(ToneBundleRecognizer, SilenceAndResetBetweenUtterances) {
    foundation::ScopedTemporaryDirectory dir("tone-bundle");
    ondrel::test::writeToneBundle(dir.path());
    StreamingNemotronAsrManager recognizer(nullptr, NemotronChunkSize::ms560);
    recognizer.loadModels(dir.path());

    // The engine's warm-up: 0.56 s of silence decodes to nothing.
    const std::vector<float> silence(8960, 0.0f);
    recognizer.process(pcm(silence.data(), silence.size()));
    EXPECT_EQ(recognizer.finish(), "");
    recognizer.reset();

    const auto first = ondrel::test::synthesizeToneSpeech("sol la ti");
    EXPECT_EQ(stream(recognizer, first.samples).text, "sol la ti");
    recognizer.reset();
    const auto second = ondrel::test::synthesizeToneSpeech("ti fa do fa");
    const Streamed result = stream(recognizer, second.samples);
    EXPECT_EQ(result.text, "ti fa do fa");
    ASSERT_FALSE(result.timings.empty());
    EXPECT_NEAR(result.timings[0].startTime, second.bursts[0].startSeconds, 1e-9) << "timings restart after reset";
}

// Each case writes a bundle that includes a fused model, damages one part and expects loadModels
// to throw a message naming that part. A fused model does not stand in for a missing decoder, and
// removing the encoder directory is reported as encoder_int8.mlmodelc.
TEST(ToneBundleRecognizer, LoadFailures) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"fused model present, decoder missing", [](const fs::path& p) { fs::remove_all(p / "decoder.mlmodelc"); }, "decoder.mlmodelc"},
        {"no tokenizer", [](const fs::path& p) { fs::remove(p / "tokenizer.json"); }, "tokenizer.json"},
        {"no encoder", [](const fs::path& p) { fs::remove_all(p / "encoder"); }, "encoder_int8.mlmodelc"},
        {"metadata not an object", [](const fs::path& p) { std::ofstream(p / "metadata.json") << "[]"; }, "Invalid metadata.json format"},
        {"zero chunk frames", [](const fs::path& p) { std::ofstream(p / "metadata.json") << R"({"chunk_mel_frames": 0})"; }, "unusable chunk_mel_frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        foundation::ScopedTemporaryDirectory dir("tone-bundle");
        ondrel::test::writeToneBundle(dir.path(), {.fusedDecoderJoint = true});
        c.damage(dir.path());
        StreamingNemotronAsrManager recognizer;
        try {
            recognizer.loadModels(dir.path());
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace solvane
