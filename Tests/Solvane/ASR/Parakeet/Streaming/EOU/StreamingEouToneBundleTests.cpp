// The end-of-utterance recognizer through the real runtime on the tone bundles of every chunk size: tone
// speech streamed in 20 ms buffers gives the growing transcript, token times inside the tones, the final
// text and one end of utterance 1,280 ms after its candidate; the fused decoder gives the same.
#include "Solvane/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Solvane/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Support/EouToneBundle.hpp"

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace solvane {
namespace {

namespace fs = std::filesystem;
using ondrel::test::ToneSpeechBurst;

avf::AVAudioPCMBuffer pcm(const float* samples, std::size_t count) {
    avf::AVAudioPCMBuffer buffer(avf::AVAudioFormat(16000.0, 1), static_cast<avf::AVAudioFrameCount>(count));
    std::copy(samples, samples + count, buffer.floatChannelData()[0]);
    buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(count));
    return buffer;
}

struct Streamed {
    std::vector<std::string> partials;
    std::vector<std::string> eouTexts;
    std::vector<std::int64_t> eouAtMs; // stream time when each callback came
    std::vector<std::int64_t> tokenTimes;
    std::vector<std::int64_t> eouTimes;
    std::string text;
};

Streamed stream(StreamingEouAsrManager& recognizer, const std::vector<float>& samples) {
    Streamed result;
    recognizer.setPartialCallback([&](const std::string& text) {
        // The callback runs inside the operation: reading the recognizer back must not deadlock.
        EXPECT_EQ(recognizer.getPartialTranscript(), text);
        result.partials.push_back(text);
    });
    recognizer.setEouCallback([&](const std::string& text) {
        result.eouTexts.push_back(text);
        result.eouAtMs.push_back(recognizer.totalSamplesProcessed() / 16);
    });
    for (std::size_t at = 0; at < samples.size(); at += 320) {
        EXPECT_EQ(
            recognizer.process(pcm(samples.data() + at, std::min<std::size_t>(320, samples.size() - at))),
            "");
    }
    result.tokenTimes = recognizer.getTokenTimestampsMs();
    result.eouTimes = recognizer.getEouTimestampsMs();
    result.text = recognizer.finish();
    return result;
}

// The transcript after each window that starts a burst: bursts whose first frame lies in the same hop
// arrive together.
std::vector<std::string> expectedPartials(const std::vector<ToneSpeechBurst>& bursts,
                                          StreamingChunkSize size) {
    std::vector<std::string> partials;
    std::int64_t lastWindow = -1;
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        const std::int64_t window = bursts[i].startFrame * 1280 / shiftSamples(size);
        const std::string text = ondrel::test::eouToneText(std::vector<ToneSpeechBurst>(
            bursts.begin(), bursts.begin() + static_cast<std::ptrdiff_t>(i) + 1));
        if (window == lastWindow) {
            partials.back() = text;
        } else {
            partials.push_back(text);
        }
        lastWindow = window;
    }
    return partials;
}

// The first hop that starts after the last burst is the candidate; the end of utterance is confirmed
// 1,280 ms (20,480 samples) of stream later.
std::int64_t expectedEouMs(const std::vector<ToneSpeechBurst>& bursts, StreamingChunkSize size) {
    const std::int64_t hop = shiftSamples(size);
    const std::int64_t end = bursts.back().endFrame * 1280;
    const std::int64_t candidate = (end + hop - 1) / hop;
    return ((candidate + 1) * hop + 20'480) * 1'000 / 16'000;
}

TEST(StreamingEouToneBundle, StreamsToneSpeechIntoTextAndOneEndOfUtterance) {
    const ondrel::test::ToneSpeechWav speech = ondrel::test::eouToneSpeech();
    const std::string text = ondrel::test::eouToneText(speech.bursts);
    ASSERT_EQ(text, "do re mi fa sol la ti. do");
    foundation::ScopedTemporaryDirectory tmp;
    for (StreamingChunkSize size : allStreamingChunkSizes) {
        SCOPED_TRACE(modelSubdirectory(size));
        const fs::path folder = tmp.path() / modelSubdirectory(size);
        ondrel::test::writeEouToneBundle(folder, size);

        Streamed reference;
        for (const char* fused : {"0", "1"}) {
            SCOPED_TRACE(std::string("SOLVA_EOU_FUSED=") + fused);
            foundation::environment::ScopedOverride env("SOLVA_EOU_FUSED", fused);
            StreamingEouAsrManager recognizer(nullptr, size, 1280, true);
            recognizer.loadModels(folder);
            ASSERT_EQ(recognizer.rnntDecoder()->usesFusedModel(), std::string(fused) == "1");
            const Streamed got = stream(recognizer, speech.samples);

            EXPECT_EQ(got.partials, expectedPartials(speech.bursts, size));
            EXPECT_EQ(got.text, text);
            ASSERT_EQ(got.tokenTimes.size(), speech.bursts.size());
            for (std::size_t i = 0; i < speech.bursts.size(); ++i) {
                EXPECT_GE(got.tokenTimes[i], speech.bursts[i].startFrame * 80) << i;
                EXPECT_LT(got.tokenTimes[i], speech.bursts[i].endFrame * 80) << i;
            }
            EXPECT_EQ(got.eouTexts, std::vector<std::string>{text});
            EXPECT_EQ(got.eouTimes, std::vector<std::int64_t>{expectedEouMs(speech.bursts, size)});
            EXPECT_EQ(got.eouAtMs, got.eouTimes);
            EXPECT_TRUE(recognizer.eouDetected());

            const fs::path dump = tmp.path() / "features.json";
            recognizer.saveDebugFeatures(dump);
            const foundation::Json features = foundation::json::parseFile(dump);
            const auto count = static_cast<std::size_t>(recognizer.processedChunks()) * 128 * melFrames(size);
            EXPECT_EQ(features["count"].get<std::size_t>(), count);
            EXPECT_EQ(features["mel_features"].size(), count);

            if (std::string(fused) == "0") {
                reference = got;
            } else {
                EXPECT_EQ(got.partials, reference.partials);
                EXPECT_EQ(got.tokenTimes, reference.tokenTimes);
                EXPECT_EQ(got.eouTimes, reference.eouTimes);
            }
        }
    }
}

} // namespace
} // namespace solvane
