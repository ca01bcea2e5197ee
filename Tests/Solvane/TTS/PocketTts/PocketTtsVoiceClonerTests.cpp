/*
 * Tests voice cloning, where audio samples or an audio file pass through an encoder (scripted, or
 * a generated Core ML model) and come back as a voice. The voice's prompt holds promptLength
 * frames of 1024 values each. The checks cover how the input's duration caps the kept frames, and
 * the padding or truncation of every input to a 240000-sample window. They also cover reading the
 * encoder output by its data type and strides, and the voice file format of raw 4-byte values with
 * its size limits. 48 kHz stereo input is checked to yield the same frame count as its 24 kHz
 * equivalent.
 */
#include "Platform/CoreML/Float16.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "ScriptedPocketTtsModel.hpp"
#include "Solvane/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/LogCapture.hpp"
#include "Support/PocketTtsFixtures.hpp"
#include "Support/PocketTtsModels.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace solvane;
using namespace ondrel::test;
namespace Cloner = PocketTtsVoiceCloner;
using coreml::MLMultiArrayDataType;

namespace {

// An encoder that answers [1, frames, 1024] with value f * 1000 + j, and keeps what it was given.
ScriptedPocketTtsModel scriptedEncoder(std::int64_t frames) {
    // The description declares [1, frames, 1024]; the responder ignores its inputs, but
    // ScriptedPocketTtsModel still records them in calls.
    return ScriptedPocketTtsModel(describeModel({{"conditioning", {1, frames, 1024}}}),
                                  [frames](const Arrays&) {
                                      std::vector<float> values(static_cast<std::size_t>(frames * 1024));
                                      for (std::size_t i = 0; i < values.size(); ++i)
                                          values[i] = static_cast<float>(i / 1024 * 1000 + i % 1024);
                                      return Arrays{{"conditioning", floatArray({1, frames, 1024}, values)}};
                                  });
}

// The samples numbered 0, 1, 2, ... scaled small enough for float16 not to matter where it is not used.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>(i % 1920) / 2048.0f;
    return samples;
}

void writeBytes(const std::filesystem::path& path, std::size_t bytes) {
    // Only the file's size matters to the loadVoice checks below, so every byte is 0x01.
    std::ofstream(path, std::ios::binary)
        .write(std::string(bytes, '\x01').data(), static_cast<std::streamsize>(bytes));
}

} // namespace

TEST(PocketTtsVoiceCloner, DurationDecidesTheFramesThatCount) {
    struct Case {
        std::size_t samples;
        std::int64_t encoderFrames;
        int frames;
    };
    // Each case is {samples, frames the encoder returns, frames expected}. 24000 samples are 1 s,
    // and 12.5 frames round up to 13. 36000 samples give 18.75, rounded up to 19. 300000 samples
    // exceed the window, so all 125 are kept. An encoder that returns only 5 frames caps the count
    // at 5.
    for (const auto& c :
         std::vector<Case>{{24000, 125, 13}, {24000, 5, 5}, {300000, 125, 125}, {36000, 125, 19}}) {
        SCOPED_TRACE(c.samples);
        auto encoder = scriptedEncoder(c.encoderFrames);
        LogCapture log;
        const auto voice = Cloner::cloneVoice(std::vector<float>(c.samples, 0.25f), encoder);
        EXPECT_EQ(voice.promptLength, c.frames);
        ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames) * 1024);
        // The last kept value decodes as frame frames-1, slot 1023, which shows the prompt is the
        // leading frames copied in order.
        EXPECT_EQ(voice.audioPrompt.back(), static_cast<float>((c.frames - 1) * 1000 + 1023));
        EXPECT_FALSE(voice.cacheSnapshot);
        const auto& audio = *encoder.calls.at(0).at("audio");
        // In every case the encoder receives a [1, 1, 240000] input, whatever the sample count.
        EXPECT_EQ(audio.shape(), (Shape{1, 1, 240000}));
        const auto n = std::min<std::size_t>(c.samples, 240000);
        EXPECT_EQ(audio.floatValue(static_cast<std::int64_t>(n) - 1), 0.25f);
        // Shorter input is zero-padded: the sample just past the input reads 0.
        if (n < 240000) {
            EXPECT_EQ(audio.floatValue(static_cast<std::int64_t>(n)), 0.0f);
        }
        if (c.samples == 300000) {
            EXPECT_TRUE(log.contains("Encoding 240000 samples (12.5s) padded/truncated to 240000"));
        }
    }
    auto encoder = scriptedEncoder(125);
    // 23999 samples fall just short of one second; the message rounds the duration to 1.0s, and
    // the throw happens before the encoder is called.
    EXPECT_EQ(processingFailure([&] { Cloner::cloneVoice(std::vector<float>(23999), encoder); }),
              "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    EXPECT_TRUE(encoder.calls.empty());
}

TEST(PocketTtsVoiceCloner, EncoderOutputIsReadByTypeAndStrides) {
    // Float16, frames 2048 apart and values 2 apart: only the even slots of each frame's first half count.
    std::vector<std::uint16_t> storage(3 * 2048, coreml::floatToHalf(-1.0f));
    for (int f = 0; f < 3; ++f)
        for (int j = 0; j < 1024; ++j)
            storage[static_cast<std::size_t>(f * 2048 + 2 * j)] =
                coreml::floatToHalf(static_cast<float>(f * 100 + j % 50));
    // Strides {3*2048, 2048, 2} put element [0, f, j] at storage index f*2048 + 2*j, exactly the
    // slots filled above.
    const auto strided = coreml::MLMultiArray::make(storage.data(), {1, 3, 1024},
                                                    MLMultiArrayDataType::float16, {3 * 2048, 2048, 2});
    ScriptedPocketTtsModel encoder(describeModel({}), [&](const Arrays&) {
        return Arrays{{"conditioning", strided}};
    });
    // 48000 samples are 2 s, enough for 25 frames, so the encoder's 3 frames decide promptLength.
    const auto voice = Cloner::cloneVoice(std::vector<float>(48000), encoder);
    ASSERT_EQ(voice.promptLength, 3);
    for (int f = 0; f < 3; ++f)
        for (int j = 0; j < 1024; j += 97)
            EXPECT_EQ(voice.audioPrompt[f * 1024 + j], static_cast<float>(f * 100 + j % 50));

    const auto answer = [](std::shared_ptr<coreml::MLMultiArray> array) {
        return ScriptedPocketTtsModel(describeModel({}), [array](const Arrays&) {
            return array ? Arrays{{"conditioning", array}} : Arrays{};
        });
    };
    // Three malformed answers each raise processingFailed with their own text: no conditioning
    // output, an integer type, and a last dimension other than 1024.
    auto none = answer(nullptr);
    EXPECT_EQ(processingFailure([&] { Cloner::cloneVoice(std::vector<float>(24000), none); }),
              "Failed to get conditioning output from encoder");
    auto ints = answer(coreml::MLMultiArray::make({1, 2, 1024}, MLMultiArrayDataType::int32));
    EXPECT_EQ(processingFailure([&] { Cloner::cloneVoice(std::vector<float>(24000), ints); }),
              "Encoder conditioning output is Int32, expected Float16 or Float32");
    auto narrow = answer(coreml::MLMultiArray::make({1, 2, 512}, MLMultiArrayDataType::float32));
    EXPECT_EQ(processingFailure([&] { Cloner::cloneVoice(std::vector<float>(24000), narrow); }),
              "Encoder conditioning output has shape [1, 2, 512], expected [1, frames, 1024]");
}

TEST(PocketTtsVoiceCloner, VoiceFilesRoundTripAndOddSizesAreRefusedBeforeReading) {
    foundation::ScopedTemporaryDirectory dir;
    auto encoder = scriptedEncoder(125);
    const auto voice = Cloner::cloneVoice(std::vector<float>(48000), encoder);
    // 48000 samples are 2 s, so 25 frames.
    ASSERT_EQ(voice.promptLength, 25);
    const auto file = dir.path() / "voice.bin";
    Cloner::saveVoice(voice, file);
    // 25 frames × 1024 values × 4 bytes = 102400, so the file holds just the float32 prompt
    // values.
    EXPECT_EQ(std::filesystem::file_size(file), 102400u);
    const auto loaded = Cloner::loadVoice(file);
    EXPECT_EQ(loaded.promptLength, 25);
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);

    writeBytes(dir.path() / "empty.bin", 0);
    EXPECT_EQ(processingFailure([&] { Cloner::loadVoice(dir.path() / "empty.bin"); }),
              "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)");
    // 4097 bytes hold one 4096-byte frame of 1024 floats plus one extra byte.
    writeBytes(dir.path() / "odd.bin", 4097); // the trailing byte is ignored
    EXPECT_EQ(Cloner::loadVoice(dir.path() / "odd.bin").promptLength, 1);
    // 516096 = 126 × 4096, one frame over the limit of 125.
    writeBytes(dir.path() / "big.bin", 516096);
    EXPECT_EQ(processingFailure([&] { Cloner::loadVoice(dir.path() / "big.bin"); }),
              "Voice file too large: 126 frames (max 125)");
    // A sparse 1 GiB file: refused by its size alone (reading it would take minutes and all memory).
    const auto huge = dir.path() / "huge.bin";
    writeBytes(huge, 0);
    // 2^30 bytes / 4096 = 262144 frames, the count the message reports.
    std::filesystem::resize_file(huge, std::uintmax_t{1} << 30);
    EXPECT_EQ(processingFailure([&] { Cloner::loadVoice(huge); }),
              "Voice file too large: 262144 frames (max 125)");
    // A missing file surfaces as the filesystem error, not as a PocketTTSError.
    EXPECT_THROW(Cloner::loadVoice(dir.path() / "missing.bin"), std::filesystem::filesystem_error);
}

TEST(PocketTtsVoiceCloner, AudioFilesThroughTheRealEncoder) {
    foundation::ScopedTemporaryDirectory dir;
    // Both precisions of the generated encoder must give the same values for the same audio.
    for (const std::string dtype : {"fp32", "fp16"}) {
        SCOPED_TRACE(dtype);
        const auto encoder = CoreMLPocketTtsModel::load(
            writePocketTtsMimiEncoderModel(dir.path() / ("mimi_encoderv2_" + dtype + ".mlmodelc"), dtype));
        // 1.5 s at 24 kHz: 19 frames, the last one mostly padding.
        const auto samples = ramp(36000);
        writeAudioFile(dir.path() / "voice24.wav", samples, 1, 24000, AudioFileKind::wavFloat);
        const auto voice = Cloner::cloneVoice(dir.path() / "voice24.wav", *encoder);
        ASSERT_EQ(voice.promptLength, 19);
        for (int f = 0; f < 19; ++f)
            for (int j = 0; j < 1024; j += 111) {
                // The generated model's value at frame f, slot j is the sample at f*1920 + j, so
                // positions past the 36000 samples must read as zero padding.
                const std::size_t sample = static_cast<std::size_t>(f) * 1920 + static_cast<std::size_t>(j);
                EXPECT_EQ(voice.audioPrompt[static_cast<std::size_t>(f * 1024 + j)],
                          sample < samples.size() ? samples[sample] : 0.0f);
            }
    }
    // Reloads the fp32 model written on the loop's first pass.
    const auto encoder = CoreMLPocketTtsModel::load(dir.path() / "mimi_encoderv2_fp32.mlmodelc");
    // 2 s of 48 kHz stereo: 48,000 samples at 24 kHz, 25 frames.
    const auto tone = sine(440, 48000, 96000, 0.3);
    writeAudioFile(dir.path() / "voice48.wav", interleave({tone, tone}), 2, 48000, AudioFileKind::wav16);
    EXPECT_EQ(Cloner::cloneVoice(dir.path() / "voice48.wav", *encoder).promptLength, 25);

    // An empty WAV fails while loading, and the loader's own processingFailed description is
    // nested in the outer message.
    writeAudioFile(dir.path() / "silent.wav", {}, 1, 24000, AudioFileKind::wav16);
    EXPECT_EQ(processingFailure([&] { Cloner::cloneVoice(dir.path() / "silent.wav", *encoder); }),
              "Failed to load audio file: Processing failed: Audio file contains no samples");
}
