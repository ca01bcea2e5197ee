/*
 * Tests AudioConverter, which turns PCM buffers, raw sample vectors, audio files and sample
 * buffers into mono float samples at a target rate, 16 kHz mono by default. The suite also checks
 * the messages of AudioConverterError and the exact bytes of AudioWAV's 16-bit output. Local
 * helpers build planar float buffers and ramps. Other helpers measure signal-to-noise ratio and
 * best lag against an ideal tone, so resampled output is judged by quality where interpolation or
 * filtering rules out exact values. The WAV tests read fields back as little-endian integers.
 */
#include "Solvane/Shared/AudioConverter.hpp"
#include "Solvane/Shared/AudioWAV.hpp"

#include "Platform/AVFAudio/AVAudioFile.hpp"
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/AVFAudio/CMSampleBuffer.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/AudioFixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>

using namespace solvane;
using avf::AVAudioFormat;
using avf::AVAudioPCMBuffer;

namespace {

// Builds a planar float buffer at the given rate, one channel per vector. Every vector must be at
// least as long as the first, which sets the frame count. Setting frameLength makes the frames
// count as filled.
AVAudioPCMBuffer planar(double rate, const std::vector<std::vector<float>>& channels) {
    AVAudioPCMBuffer buffer(AVAudioFormat(rate, static_cast<avf::AVAudioChannelCount>(channels.size())),
                            static_cast<avf::AVAudioFrameCount>(channels[0].size()));
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer.floatChannelData()[c]);
    buffer.setFrameLength(static_cast<avf::AVAudioFrameCount>(channels[0].size()));
    return buffer;
}

std::vector<float> ramp(std::size_t n, float scale) {
    std::vector<float> v(n);
    // A sawtooth repeating every 97 samples, from 0 up to just below scale: sample 98 is scale/97,
    // so neighbouring samples differ.
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i % 97) / 97.0f;
    return v;
}

// Signal-to-noise ratio of `got` against `expected` over [from, to), in dB.
double snr(const std::vector<float>& got, const std::vector<float>& expected, std::size_t from, std::size_t to) {
    double signal = 0, noise = 0;
    for (std::size_t i = from; i < to; ++i) {
        signal += double(expected[i]) * expected[i];
        noise += (double(got[i]) - expected[i]) * (double(got[i]) - expected[i]);
    }
    // If got equals expected exactly, noise is 0 and the ratio is +infinity, which still passes
    // the greater-than checks.
    return 10 * std::log10(signal / noise);
}

// The lag in [-4, 4] at which `got` best matches `expected`.
int bestLag(const std::vector<float>& got, const std::vector<float>& expected) {
    int best = 0;
    double bestScore = -1e300;
    for (int lag = -4; lag <= 4; ++lag) {
        double score = 0;
        // Starting at 100 and stopping 100 before the end keeps i + lag inside both vectors for
        // every lag from -4 to 4.
        for (std::size_t i = 100; i + 100 < expected.size(); ++i) score += double(got[i + lag]) * expected[i];
        if (score > bestScore) bestScore = score, best = lag;
    }
    return best;
}

TEST(AudioConverter, BuffersInTheTargetFormatAreCopied) {
    AudioConverter converter;
    EXPECT_EQ(converter.targetFormat(), AVAudioFormat(16000, 1));
    AVAudioPCMBuffer empty(AVAudioFormat(16000, 1), 160);
    // A capacity of 160 with no frame length set yields nothing, so only filled frames are read.
    EXPECT_TRUE(converter.resampleBuffer(empty).empty());
    const auto samples = ramp(160, 0.5f);
    // Input already at 16 kHz mono comes back sample for sample.
    EXPECT_EQ(converter.resampleBuffer(planar(16000, {samples})), samples);

    // Empty input gives empty output whatever its rate.
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    EXPECT_EQ(converter.resample(samples, 16000), samples);
    EXPECT_EQ(AudioConverter(24000.0, false).targetFormat(), AVAudioFormat(24000, 1));
}

TEST(AudioConverter, ThreeOrMoreChannelsAreAveragedAndInterpolated) {
    const auto a = ramp(480, 1.0f), b = ramp(480, -0.5f), c = ramp(480, 0.25f);
    std::vector<float> mean(480);
    // The exact comparisons below need the mix computed in this form, one third times the sum.
    for (std::size_t i = 0; i < 480; ++i) mean[i] = (1.0f / 3.0f) * (a[i] + b[i] + c[i]);
    struct Case {
        double rate;
        std::size_t count;
        std::size_t step; // input frames per output sample
    };
    // 48 kHz is an exact 3:1 ratio, so output i is mix frame 3i (480 / 3 = 160 samples); 16 kHz
    // maps one to one.
    for (const Case& k : {Case{48000, 160, 3}, Case{16000, 480, 1}}) {
        SCOPED_TRACE(k.rate);
        const auto out = AudioConverter().resampleBuffer(planar(k.rate, {a, b, c}));
        ASSERT_EQ(out.size(), k.count);
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], mean[i * k.step]) << i;
    }
    // 44.1 kHz: linear interpolation between neighbouring frames of the mix.
    const auto out = AudioConverter().resampleBuffer(planar(44100, {a, b, c}));
    // 480 / 2.75625 = 174.1, so 174 samples.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(480 / (44100.0 / 16000.0)));
    // Output 5 sits at 13.78125: frames 13 and 14 weighted 0.21875 and 0.78125.
    const double pos = 5 * (44100.0 / 16000.0);
    const auto idx = static_cast<std::size_t>(pos);
    const auto frac = static_cast<float>(pos - idx);
    EXPECT_EQ(out[5], (1 - frac) * mean[idx] + mean[idx + 1] * frac);
}

TEST(AudioConverter, StereoSinesResampleCleanlyTo16kHz) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        // n equals the rate, so each input lasts one second and should give about 16000 samples.
        const std::size_t n = static_cast<std::size_t>(rate); // one second
        // Two channels of the same tone at different levels: the mono mix is their mean.
        const auto left = ondrel::test::sine(1000.0, rate, n, 0.6);
        const auto right = ondrel::test::sine(1000.0, rate, n, 0.2);
        const auto out = AudioConverter().resampleBuffer(planar(rate, {left, right}));
        EXPECT_NEAR(static_cast<double>(out.size()), n * 16000.0 / rate, 2.0);
        // 0.4 is the mean of the 0.6 and 0.2 channel amplitudes.
        const auto expected = ondrel::test::sine(1000.0, 16000, out.size(), 0.4);
        EXPECT_NEAR(bestLag(out, expected), 0, 1);
        // The first and last 200 samples are left out of the ratio.
        EXPECT_GT(snr(out, expected, 200, out.size() - 200), 80.0);
    }
}

TEST(AudioConverter, ResampleGoesThroughThePlatformConverter) {
    const auto tone = ondrel::test::sine(500.0, 22050, 22050, 0.5);
    const auto out = AudioConverter().resample(tone, 22050);
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
    EXPECT_GT(snr(out, ondrel::test::sine(500.0, 16000, out.size(), 0.5), 200, out.size() - 200), 80.0);
    // A stereo buffer with no capacity gives no output.
    EXPECT_TRUE(AudioConverter().resampleBuffer(AVAudioPCMBuffer(AVAudioFormat(48000, 2), 0)).empty());
}

TEST(AudioConverter, ReadsFilesMixedToMonoAtTheTargetRate) {
    foundation::ScopedTemporaryDirectory dir("audioconverter");
    const auto left = ondrel::test::sine(440.0, 16000, 16000, 0.5);
    const std::vector<float> right(16000, 0.25f);
    // The file is already at 16 kHz, so only mixing applies: each output sample is (left + 0.25) /
    // 2, compared with float tolerance.
    ondrel::test::writeAudioFile(dir.path() / "stereo16k.wav", ondrel::test::interleave({left, right}), 2, 16000,
                                 ondrel::test::AudioFileKind::wavFloat);
    const auto mono = AudioConverter().resampleAudioFile(dir.path() / "stereo16k.wav");
    ASSERT_EQ(mono.size(), 16000u);
    for (std::size_t i = 0; i < mono.size(); ++i) ASSERT_FLOAT_EQ(mono[i], (left[i] + 0.25f) * 0.5f) << i;

    const auto tone = ondrel::test::sine(1000.0, 48000, 96000, 0.5);
    // Two seconds at 48 kHz, which should give about 32000 samples at 16 kHz.
    ondrel::test::writeAudioFile(dir.path() / "tone.flac", tone, 1, 48000, ondrel::test::AudioFileKind::flac16);
    const auto out = AudioConverter().resampleAudioFileAtPath((dir.path() / "tone.flac").string());
    EXPECT_NEAR(static_cast<double>(out.size()), 32000.0, 2.0);
    EXPECT_GT(snr(out, ondrel::test::sine(1000.0, 16000, out.size(), 0.5), 200, out.size() - 200), 60.0); // 16-bit file

    ondrel::test::writeAudioFile(dir.path() / "empty.wav", {}, 1, 8000, ondrel::test::AudioFileKind::wav16);
    // A file with no samples gives an empty result, not an error.
    EXPECT_TRUE(AudioConverter().resampleAudioFile(dir.path() / "empty.wav").empty());
    // A missing file raises the platform's AVAudioError.
    EXPECT_THROW(AudioConverter().resampleAudioFile(dir.path() / "missing.wav"), avf::AVAudioError);
    // A file that decodes short of its declared length fails, as it does for the commands' reader.
    ondrel::test::writeAudioFile(dir.path() / "garbled.ogg", ondrel::test::toneOverNoise(48000, 96000), 1, 48000,
                                 ondrel::test::AudioFileKind::oggVorbis);
    ondrel::test::damageAudioFile(dir.path() / "garbled.ogg", ondrel::test::AudioDamage::garbled);
    EXPECT_THROW(AudioConverter().resampleAudioFile(dir.path() / "garbled.ogg"), avf::AVAudioError);
    // An Ogg stream cut short declares no length: what decodes is read, nothing is sized by the unknown length.
    ondrel::test::writeAudioFile(dir.path() / "cut.ogg", ondrel::test::toneOverNoise(48000, 96000), 1, 48000,
                                 ondrel::test::AudioFileKind::oggVorbis);
    ondrel::test::damageAudioFile(dir.path() / "cut.ogg", ondrel::test::AudioDamage::cut);
    const auto cut = AudioConverter().resampleAudioFile(dir.path() / "cut.ogg");
    EXPECT_FALSE(cut.empty());
    // Fewer than the 32000 samples the full two seconds would give.
    EXPECT_LT(cut.size(), 32000u);
}

TEST(AudioConverter, SampleBuffersAreExtractedAndConverted) {
    AVAudioPCMBuffer ints(AVAudioFormat(avf::AVAudioCommonFormat::pcmFormatInt16, 16000, 1, false), 3);
    // Scaling by 1/32768 gives 0.5, -0.5 and 0.25, the values expected below.
    const std::int16_t raw[] = {16384, -16384, 8192};
    std::memcpy(ints.int16ChannelData()[0], raw, sizeof raw);
    ints.setFrameLength(3);
    const auto sample = avf::CMSampleBuffer::fromPCMBuffer(ints);
    AudioConverter converter;
    auto extracted = converter.extractAVAudioPCMBuffer(sample);
    // Extraction keeps the int16 format and all three frames; conversion happens only in
    // resampleSampleBuffer.
    EXPECT_EQ(extracted->format(), ints.format());
    EXPECT_EQ(extracted->frameLength(), 3u);
    EXPECT_EQ(converter.resampleSampleBuffer(sample), (std::vector<float>{0.5f, -0.5f, 0.25f}));

    const avf::CMSampleBuffer noFormat(nullptr, 3, {});
    // A valid copied format that claims 3 frames but carries 2 bytes, less than the 6 that three
    // 16-bit frames need.
    const avf::CMSampleBuffer truncated(sample.formatDescription() ? std::make_shared<avf::CMAudioFormatDescription>(
                                                                         *sample.formatDescription()->streamBasicDescription())
                                                                   : nullptr,
                                        3, std::vector<std::uint8_t>(2));
    // The same description with only the format ID changed, to a compressed format for which no
    // source PCM format is made.
    auto compressed = ints.format().streamDescription();
    compressed.mFormatID = 0x61616320; // 'aac '
    const avf::CMSampleBuffer aac(std::make_shared<avf::CMAudioFormatDescription>(compressed), 3, {});
    struct Case {
        const avf::CMSampleBuffer* buffer;
        AudioConverterError::Kind kind;
        std::string text;
    };
    for (const Case& c : {Case{&noFormat, AudioConverterError::Kind::sampleBufferFormatMissing,
                               "Sample buffer is missing a valid audio format description."},
                          Case{&aac, AudioConverterError::Kind::failedToCreateSourceFormat,
                               "Failed to create a source audio format description for CMSampleBuffer."},
                          Case{&truncated, AudioConverterError::Kind::sampleBufferCopyFailed,
                               "Failed to copy samples from CMSampleBuffer (status: -12737)"}}) {
        // Each case must throw AudioConverterError with both the kind and the exact text;
        // ADD_FAILURE lets the remaining cases run.
        try {
            converter.resampleSampleBuffer(*c.buffer);
            ADD_FAILURE() << c.text;
        } catch (const AudioConverterError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(AudioConverterError, Descriptions) {
    // With no detail given, the message ends in "Unknown error".
    EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
    EXPECT_STREQ(AudioConverterError::conversionFailed("boom").what(), "Audio conversion failed: boom");
    EXPECT_STREQ(AudioConverterError(AudioConverterError::Kind::failedToCreateConverter).what(),
                 "Failed to create audio converter");
    EXPECT_STREQ(AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer).what(),
                 "Failed to create conversion buffer");
}

// Reads 32 bits little-endian; the top byte is widened to uint32 first, because shifting a
// promoted int by 24 overflows once that byte reaches 128.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
// Reads a little-endian signed 16-bit sample.
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

TEST(AudioWAV, GoldenBytes) {
    // No samples: the result is the 44-byte header alone.
    const std::vector<std::uint8_t> empty = AudioWAV::data({}, 16000, true);
    const std::vector<std::uint8_t> header = {
        'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    EXPECT_EQ(empty, header);

    struct Case {
        std::vector<float> samples;
        bool normalize;
        std::vector<std::int16_t> expected;
    };
    // Samples are scaled by 32767 and truncated toward zero, then clipped to ±32767: 0.5 gives
    // 16383, -0.25 gives -8191, and 0.999 gives 32734. Normalizing first divides by the largest
    // magnitude, so 0.5 maps to 32767 and -0.25 to -16383. All-zero input stays 0.
    for (const Case& c : {Case{{0.5f, -0.25f}, true, {32767, -16383}}, Case{{0.5f, -0.25f}, false, {16383, -8191}},
                          Case{{2.0f, -3.0f}, false, {32767, -32767}}, Case{{0.0f, 0.0f}, true, {0, 0}},
                          Case{{1.0f, -1.0f}, false, {32767, -32767}},
                          // Long enough for whole blocks of samples and a tail: every clip and rounding case there.
                          Case{{0.5f, -0.25f, 1.0f, -1.0f, 2.0f, -3.0f, 1e30f, -1e30f, 0.0f, 0.75f, -0.5f, 0.125f, 0.999f},
                               false,
                               {16383, -8191, 32767, -32767, 32767, -32767, 32767, -32767, 0, 24575, -16383, 4095, 32734}},
                          Case{{1.0f, -0.5f, 2.0f, -2.0f, 0.5f, 0.25f, -1.0f, 1.5f, -0.125f, 0.0f},
                               true,
                               {16383, -8191, 32767, -32767, 8191, 4095, -16383, 24575, -2047, 0}}}) {
        const auto bytes = AudioWAV::data(c.samples, 16000, c.normalize);
        // Two bytes per sample after the 44-byte header; the size fields at 4 and 40 follow the
        // data length.
        ASSERT_EQ(bytes.size(), 44 + 2 * c.samples.size());
        EXPECT_EQ(u32(bytes, 4), 36 + 2 * c.samples.size());
        EXPECT_EQ(u32(bytes, 40), 2 * c.samples.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(s16(bytes, 44 + 2 * i), c.expected[i]) << i;
    }
    const std::vector<float> one{0.1f};
    const auto rate24k = AudioWAV::data(one, 24000, false);
    EXPECT_EQ(u32(rate24k, 24), 24000u);
    // The field at byte 28 is the rate times two bytes per sample: 48000 at 24 kHz.
    EXPECT_EQ(u32(rate24k, 28), 48000u);
    EXPECT_THROW(AudioWAV::data({}, 3e9, false), std::invalid_argument);
    // A synthesis gone wrong is refused, not written as full-scale samples.
    for (const float bad : {NAN, INFINITY, -INFINITY}) {
        for (const std::size_t at : {1, 9}) {
            std::vector<float> samples(12, 0.1f);
            samples[at] = bad;
            for (const bool normalize : {false, true}) {
                try {
                    AudioWAV::data(samples, 16000, normalize);
                    ADD_FAILURE() << "sample " << at << " = " << bad << " accepted";
                } catch (const std::invalid_argument& error) {
                    // The message must name the offending sample's index, checked at two
                    // positions, with and without normalization.
                    EXPECT_THAT(error.what(), ::testing::HasSubstr("sample " + std::to_string(at) + " "));
                }
            }
        }
    }
}

} // namespace
