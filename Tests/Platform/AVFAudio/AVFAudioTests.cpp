/*
 * Checks the avf audio wrappers against known results: format validation and stream-description
 * round trips, PCM buffer layout, converter channel mixing, resampling and stream states, file
 * decoding of WAV, FLAC, Vorbis, Opus and MP3 (including damaged and joined MP3s), and
 * CMSampleBuffer copies. The converter is pull-driven. Each convert call fills the output buffer
 * and asks an input block for data. The block sets a status and returns a buffer, and the caller
 * repeats convert until it reports endOfStream. The helpers build planar float buffers, copy one
 * channel out, and drive a converter one slice per call.
 */
#include "Platform/AVFAudio/AVAudioConverter.hpp"
#include "Platform/AVFAudio/AVAudioFile.hpp"
#include "Platform/AVFAudio/AVAudioFormat.hpp"
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"
#include "Platform/AVFAudio/CMSampleBuffer.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/FixtureFile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using namespace avf;

namespace {

// Builds a planar Float32 buffer whose capacity and frame length are the first channel's size.
// Precondition: channels is non-empty and no inner vector is longer than the first, because each
// one is copied whole into storage sized from channels[0].
AVAudioPCMBuffer floatBuffer(double rate, const std::vector<std::vector<float>>& channels) {
    AVAudioPCMBuffer buffer(AVAudioFormat(rate, static_cast<AVAudioChannelCount>(channels.size())),
                            static_cast<AVAudioFrameCount>(channels[0].size()));
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer.floatChannelData()[c]);
    // The frame length is set after the samples are written. setFrameLength throws out_of_range
    // past the capacity.
    buffer.setFrameLength(static_cast<AVAudioFrameCount>(channels[0].size()));
    return buffer;
}

// Copies frames [0, frameLength) of channel c. This works only for float formats, because
// floatChannelData is null for Int16 buffers.
std::vector<float> channel(const AVAudioPCMBuffer& buffer, std::uint32_t c = 0) {
    const float* data = buffer.floatChannelData()[c];
    return {data, data + buffer.frameLength()};
}

// Feeds `input` in slices of `slice` frames, each once, then ends the stream; collects every output.
std::vector<float> convertInSlices(AVAudioConverter& converter, const AVAudioPCMBuffer& input, std::size_t slice,
                                   AVAudioFrameCount outputCapacity) {
    std::vector<float> out;
    std::size_t offset = 0;
    // The slice is owned outside the block so that the pointer it returns stays valid after the
    // block returns, until the next slice replaces it.
    std::unique_ptr<AVAudioPCMBuffer> piece;
    bool sliceGiven = false;
    const AVAudioConverterInputBlock block = [&](AVAudioPacketCount, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
        // The end check comes first, so any request after the last slice reports endOfStream, even
        // within the same convert call.
        if (offset >= input.frameLength()) {
            status = AVAudioConverterInputStatus::endOfStream;
            return nullptr;
        }
        // A second request within one convert call gets noDataNow, so each call sees at most one
        // new slice and returns with whatever output it could make.
        if (sliceGiven) {
            status = AVAudioConverterInputStatus::noDataNow;
            return nullptr;
        }
        // The last slice may be short. For 4800 frames in slices of 512, nine full slices cover
        // 4608 frames and the tenth carries 192.
        const std::size_t n = std::min(slice, input.frameLength() - offset);
        piece = AVAudioPCMBuffer::make(input.format(), static_cast<AVAudioFrameCount>(n));
        for (std::uint32_t c = 0; c < input.format().channelCount(); ++c)
            std::memcpy(piece->floatChannelData()[c], input.floatChannelData()[c] + offset, n * sizeof(float));
        piece->setFrameLength(static_cast<AVAudioFrameCount>(n));
        offset += n;
        sliceGiven = true;
        status = AVAudioConverterInputStatus::haveData;
        return piece.get();
    };
    AVAudioPCMBuffer output(converter.outputFormat(), outputCapacity);
    // The guard turns a converter that never ends the stream into a test failure instead of a
    // hang. One second at 48 kHz in 512-frame slices needs about 94 calls.
    for (int guard = 0; guard < 100000; ++guard) {
        std::optional<AVAudioError> error;
        // Resetting before each call lets the block hand out exactly one fresh slice per convert.
        sliceGiven = false;
        const auto status = converter.convert(output, error, block);
        // An error status is recorded but does not stop the loop. Only endOfStream ends it.
        EXPECT_NE(status, AVAudioConverterOutputStatus::error) << (error ? error->what() : "");
        // Only channel 0 is collected, so callers convert to mono.
        const auto got = channel(output);
        out.insert(out.end(), got.begin(), got.end());
        if (status == AVAudioConverterOutputStatus::endOfStream) return out;
    }
    ADD_FAILURE() << "the converter never ended the stream";
    return out;
}

// make returns an empty optional for a zero, negative, NaN or infinite rate, for zero channels,
// and for more than kMaxChannelCount channels. The two-argument constructor throws
// invalid_argument instead.
TEST(AVAudioFormat, MakeAcceptsOnlyUsableFormats) {
    struct Case {
        double rate;
        AVAudioChannelCount channels;
        bool ok;
    };
    for (const Case& c : {Case{16000, 1, true}, Case{44100, 2, true}, Case{0, 1, false}, Case{-1, 1, false},
                          Case{NAN, 1, false}, Case{INFINITY, 1, false}, Case{16000, 0, false},
                          Case{16000, kMaxChannelCount + 1, false}}) {
        EXPECT_EQ(AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, c.rate, c.channels, false).has_value(), c.ok)
            << c.rate << " " << c.channels;
    }
    EXPECT_THROW(AVAudioFormat(0.0, 1), std::invalid_argument);
}

// The description of each format, covering float and integer types, planar and interleaved
// layouts, and 1 to 3 channels, must be linear PCM and must rebuild an equal format.
TEST(AVAudioFormat, StreamDescriptionRoundTrip) {
    const AVAudioFormat formats[] = {
        AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, false),
        AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 44100, 2, true),
        AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat64, 8000, 1, false),
        AVAudioFormat(AVAudioCommonFormat::pcmFormatInt32, 96000, 3, true),
    };
    for (const auto& f : formats) {
        const auto d = f.streamDescription();
        EXPECT_EQ(d.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ(AVAudioFormat::make(d), f) << f.description();
    }
    // Interleaved stereo Int16 gives 2 channels × 2 bytes = 4 bytes per frame and 16 bits per
    // channel.
    const auto d = formats[1].streamDescription();
    EXPECT_EQ(d.mBytesPerFrame, 4u);
    EXPECT_EQ(d.mBitsPerChannel, 16u);
    auto bigEndian = d;
    // Big-endian samples are refused, and so is a byte count per frame that disagrees with the
    // channels and bit depth (3 instead of 4).
    bigEndian.mFormatFlags |= kAudioFormatFlagIsBigEndian;
    EXPECT_FALSE(AVAudioFormat::make(bigEndian));
    auto badSize = d;
    badSize.mBytesPerFrame = 3;
    EXPECT_FALSE(AVAudioFormat::make(badSize));
    EXPECT_EQ(formats[1].description(), "2 ch, 44100 Hz, Int16, interleaved");
}

TEST(AVAudioPCMBuffer, LayoutAccessorsAndCopies) {
    // The two-argument format is planar Float32: one buffer per channel, stride 1, and only the
    // float accessor is non-null. Channel 1 starts on a 64-byte boundary.
    AVAudioPCMBuffer planar(AVAudioFormat(48000, 2), 100);
    EXPECT_EQ(planar.bufferCount(), 2u);
    EXPECT_EQ(planar.stride(), 1u);
    ASSERT_NE(planar.floatChannelData(), nullptr);
    EXPECT_EQ(planar.int16ChannelData(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(planar.floatChannelData()[1]) % 64, 0u);
    planar.floatChannelData()[1][99] = 0.25f;
    EXPECT_THROW(planar.setFrameLength(101), std::out_of_range);
    planar.setFrameLength(100);

    // The copy is deep. Changing the source sample afterwards leaves the copy's 0.25 in place.
    AVAudioPCMBuffer copy = planar;
    planar.floatChannelData()[1][99] = 0.0f;
    EXPECT_EQ(copy.floatChannelData()[1][99], 0.25f);
    EXPECT_EQ(copy.frameLength(), 100u);

    // Interleaved stereo Int16 uses a single buffer whose stride equals the channel count, 2.
    AVAudioPCMBuffer interleaved(AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000, 2, true), 8);
    EXPECT_EQ(interleaved.bufferCount(), 1u);
    EXPECT_EQ(interleaved.stride(), 2u);
    EXPECT_NE(interleaved.int16ChannelData(), nullptr);
    EXPECT_EQ(interleaved.floatChannelData(), nullptr);

    // A capacity of zero is accepted.
    AVAudioPCMBuffer empty(AVAudioFormat(16000, 1), 0);
    EXPECT_EQ(empty.frameCapacity(), 0u);
}

TEST(AVAudioConverter, RefusesChannelMapsItCannotMake) {
    // Downmixing many channels to mono and spreading mono to stereo are supported, but 2 to 3
    // channels is refused with a null converter.
    EXPECT_NE(AVAudioConverter::make(AVAudioFormat(48000, 6), AVAudioFormat(16000, 1)), nullptr);
    EXPECT_NE(AVAudioConverter::make(AVAudioFormat(48000, 1), AVAudioFormat(16000, 2)), nullptr);
    EXPECT_EQ(AVAudioConverter::make(AVAudioFormat(48000, 2), AVAudioFormat(16000, 3)), nullptr);
}

TEST(AVAudioConverter, SameRateMapsChannelsAndSampleTypes) {
    // Stereo float to mono: the mean of the channels.
    auto stereo = floatBuffer(16000, {{1.0f, 0.5f, -1.0f}, {0.0f, 0.5f, 0.0f}});
    // Each mono sample is the mean of the two channels: (1+0)/2 = 0.5, (0.5+0.5)/2 = 0.5 and
    // (−1+0)/2 = −0.5.
    auto toMono = AVAudioConverter::make(stereo.format(), AVAudioFormat(16000, 1));
    EXPECT_EQ(convertInSlices(*toMono, stereo, 3, 16), (std::vector<float>{0.5f, 0.5f, -0.5f}));

    // Interleaved Int16 to planar float with both channels kept.
    AVAudioPCMBuffer ints(AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000, 2, true), 2);
    // Interleaved as L0, R0, L1, R1. Dividing by 32768 gives 0.5, −1, 0 and 0.25, which split into
    // left {0.5, 0} and right {−1, 0.25}.
    const std::int16_t raw[] = {16384, -32768, 0, 8192};
    std::memcpy(ints.int16ChannelData()[0], raw, sizeof raw);
    ints.setFrameLength(2);
    auto converter = AVAudioConverter::make(ints.format(), AVAudioFormat(16000, 2));
    AVAudioPCMBuffer out(AVAudioFormat(16000, 2), 8);
    std::optional<AVAudioError> error;
    bool given = false;
    // The first request gets the buffer with haveData and later ones get endOfStream. One call is
    // enough, because the 8-frame output holds both frames.
    const auto status = converter->convert(out, error, [&](AVAudioPacketCount, AVAudioConverterInputStatus& s) -> const AVAudioPCMBuffer* {
        s = given ? AVAudioConverterInputStatus::endOfStream : AVAudioConverterInputStatus::haveData;
        given = true;
        return &ints;
    });
    EXPECT_EQ(status, AVAudioConverterOutputStatus::endOfStream);
    EXPECT_EQ(channel(out, 0), (std::vector<float>{0.5f, 0.0f}));
    EXPECT_EQ(channel(out, 1), (std::vector<float>{-1.0f, 0.25f}));
}

TEST(AVAudioConverter, SlicedStreamEqualsOneBufferAndIsTimeAligned) {
    // One second of a 440 Hz tone at 48 kHz. Two converters are used because each carries its own
    // resampling state.
    const auto tone = ondrel::test::sine(440.0, 48000, 48000);
    auto whole = floatBuffer(48000, {tone});
    auto a = AVAudioConverter::make(whole.format(), AVAudioFormat(16000, 1));
    auto b = AVAudioConverter::make(whole.format(), AVAudioFormat(16000, 1));
    const auto oneGo = convertInSlices(*a, whole, 48000, 20000);
    // The output capacity of 171 is smaller than what one 512-frame slice yields (about 170.7
    // frames), so output is drained over many calls. The samples must still match the
    // single-buffer run within 1e-6.
    const auto sliced = convertInSlices(*b, whole, 512, 171); // capture-sized slices, small outputs
    ASSERT_NEAR(static_cast<double>(oneGo.size()), 16000.0, 2.0);
    ASSERT_EQ(sliced.size(), oneGo.size());
    for (std::size_t i = 0; i < sliced.size(); ++i) ASSERT_NEAR(sliced[i], oneGo[i], 1e-6) << i;
    // No priming delay: output sample i is the tone at time i / 16000.
    const auto expected = ondrel::test::sine(440.0, 16000, 16000);
    // The first and last 200 samples are left out of the comparison.
    for (std::size_t i = 200; i < 15800; ++i) ASSERT_NEAR(oneGo[i], expected[i], 1e-3) << i;
}

TEST(AVAudioConverter, InputRanDryThenResumesAndResetsForANewStream) {
    auto input = floatBuffer(48000, {ondrel::test::sine(440.0, 48000, 4800)});
    auto converter = AVAudioConverter::make(input.format(), AVAudioFormat(16000, 1));
    AVAudioPCMBuffer out(converter->outputFormat(), 4096);
    std::optional<AVAudioError> error;
    auto noData = [](AVAudioPacketCount, AVAudioConverterInputStatus& s) -> const AVAudioPCMBuffer* {
        s = AVAudioConverterInputStatus::noDataNow;
        return nullptr;
    };
    // A fresh converter with no input reports inputRanDry and leaves the output empty.
    EXPECT_EQ(converter->convert(out, error, noData), AVAudioConverterOutputStatus::inputRanDry);
    EXPECT_EQ(out.frameLength(), 0u);

    // 4800 frames at 48 kHz downsample to about 1600 at 16 kHz.
    const auto first = convertInSlices(*converter, input, 4800, 4096);
    EXPECT_NEAR(static_cast<double>(first.size()), 1600.0, 2.0);
    // Ended streams stay ended until reset.
    EXPECT_EQ(converter->convert(out, error, noData), AVAudioConverterOutputStatus::endOfStream);
    // After reset the same input must give bit-identical output, so no state from the first stream
    // survives.
    converter->reset();
    EXPECT_EQ(convertInSlices(*converter, input, 4800, 4096), first);
}

TEST(AVAudioConverter, ReportsBuffersOfTheWrongFormat) {
    auto converter = AVAudioConverter::make(AVAudioFormat(48000, 1), AVAudioFormat(16000, 1));
    std::optional<AVAudioError> error;
    // An output buffer at 22050 Hz does not match the converter's 16 kHz output format, so convert
    // reports error and the message mentions the output buffer.
    AVAudioPCMBuffer wrongOut(AVAudioFormat(22050, 1), 16);
    EXPECT_EQ(converter->convert(wrongOut, error, nullptr), AVAudioConverterOutputStatus::error);
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("output buffer"), std::string::npos);

    AVAudioPCMBuffer out(AVAudioFormat(16000, 1), 16);
    // Input at 44100 Hz does not match the converter's 48 kHz input format. The same error slot is
    // reused and must now name the input buffer.
    auto wrongIn = floatBuffer(44100, {{0.1f, 0.2f}});
    EXPECT_EQ(converter->convert(out, error, [&](AVAudioPacketCount, AVAudioConverterInputStatus& s) -> const AVAudioPCMBuffer* {
        s = AVAudioConverterInputStatus::haveData;
        return &wrongIn;
    }), AVAudioConverterOutputStatus::error);
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("input buffer"), std::string::npos);
}

TEST(AVAudioFile, ReadsWavAndFlacInTheProcessingFormat) {
    foundation::ScopedTemporaryDirectory dir("avf-file");
    // Two channels with different tones and amplitudes, 5000 frames at 22050 Hz, written as 16-bit
    // WAV, float WAV and 16-bit FLAC.
    const auto left = ondrel::test::sine(300.0, 22050, 5000, 0.5);
    const auto right = ondrel::test::sine(700.0, 22050, 5000, 0.25);
    const auto frames = ondrel::test::interleave({left, right});
    struct Case {
        const char* name;
        ondrel::test::AudioFileKind kind;
        AVAudioCommonFormat stored;
        double tolerance;
    };
    // The 16-bit tolerance of 1/16384 allows two steps of 1/32768. Float WAV must round-trip
    // exactly.
    for (const Case& c : {Case{"a.wav", ondrel::test::AudioFileKind::wav16, AVAudioCommonFormat::pcmFormatInt16, 1.0 / 16384},
                          Case{"b.wav", ondrel::test::AudioFileKind::wavFloat, AVAudioCommonFormat::pcmFormatFloat32, 0},
                          Case{"c.flac", ondrel::test::AudioFileKind::flac16, AVAudioCommonFormat::pcmFormatInt16, 1.0 / 16384}}) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / c.name;
        ondrel::test::writeAudioFile(path, frames, 2, 22050, c.kind);
        AVAudioFile file(path);
        EXPECT_EQ(file.length(), 5000);
        // fileFormat reports the stored sample type, while processingFormat is planar Float32 at
        // the file's rate and channel count.
        EXPECT_EQ(file.fileFormat().commonFormat(), c.stored);
        EXPECT_EQ(file.processingFormat(), AVAudioFormat(22050, 2));
        AVAudioPCMBuffer buffer(file.processingFormat(), 4096);
        std::vector<float> l, r;
        // read fills at most the buffer's capacity and signals the end with a frame length of 0.
        for (;;) {
            file.read(buffer);
            if (buffer.frameLength() == 0) break;
            auto a = channel(buffer, 0), b = channel(buffer, 1);
            l.insert(l.end(), a.begin(), a.end());
            r.insert(r.end(), b.begin(), b.end());
        }
        ASSERT_EQ(l.size(), 5000u);
        EXPECT_EQ(file.framePosition(), 5000);
        for (std::size_t i = 0; i < l.size(); ++i) {
            ASSERT_NEAR(l[i], left[i], c.tolerance) << i;
            ASSERT_NEAR(r[i], right[i], c.tolerance) << i;
        }
        // Seeking to frame 4990 leaves 10 frames, so a read returns 10 even though the buffer
        // holds 4096.
        file.setFramePosition(4990);
        file.read(buffer);
        EXPECT_EQ(buffer.frameLength(), 10u);
    }
}

TEST(AVAudioFile, DecodesCompressedOpusAndMp3) {
    foundation::ScopedTemporaryDirectory dir("avf-file");
    struct Case {
        const char* name;
        ondrel::test::AudioFileKind kind;
        int rate;
    };
    for (const Case& c : {Case{"a.opus", ondrel::test::AudioFileKind::oggOpus, 48000},
                          Case{"b.mp3", ondrel::test::AudioFileKind::mp3, 44100}}) {
        SCOPED_TRACE(c.name);
        // One second of mono tone at amplitude 0.5, encoded lossily. The stored type is
        // otherFormat, and the length must be within 5% of the rate.
        const auto tone = ondrel::test::sine(440.0, c.rate, static_cast<std::size_t>(c.rate), 0.5);
        ondrel::test::writeAudioFile(dir.path() / c.name, tone, 1, c.rate, c.kind);
        AVAudioFile file(dir.path() / c.name);
        EXPECT_EQ(file.fileFormat().commonFormat(), AVAudioCommonFormat::otherFormat);
        EXPECT_EQ(file.processingFormat(), AVAudioFormat(c.rate, 1));
        // Lossy codecs may pad the stream by a frame or two.
        EXPECT_NEAR(static_cast<double>(file.length()), c.rate, 0.05 * c.rate);
        // The capacity is two seconds, so one read takes the whole stream.
        AVAudioPCMBuffer buffer(file.processingFormat(), static_cast<AVAudioFrameCount>(2 * c.rate));
        file.read(buffer);
        const auto decoded = channel(buffer);
        double energy = 0;
        // Energy is summed over the middle half, samples rate/4 to 3·rate/4, which is rate/2
        // samples. A sine of amplitude 0.5 has RMS 0.5/√2 ≈ 0.354.
        for (std::size_t i = c.rate / 4; i < static_cast<std::size_t>(c.rate) * 3 / 4; ++i) energy += decoded[i] * decoded[i];
        EXPECT_NEAR(std::sqrt(energy / (c.rate / 2)), 0.5 / std::sqrt(2.0), 0.03); // RMS of the tone
    }
}

// The decoders deliver every frame a FLAC, Ogg or MP3-with-frame-count file declares; a damaged one that
// ends early is a read failure naming the file and how much of it was decoded, never a short read.
TEST(AVAudioFile, CompressedFilesReadInFullOrFailWhenTheyEndEarly) {
    foundation::ScopedTemporaryDirectory dir("avf-file");
    using Kind = ondrel::test::AudioFileKind;
    using Damage = ondrel::test::AudioDamage;
    struct Case {
        const char* name;
        Kind kind;
        int rate, channels;
        ondrel::test::AudioDamage damage;
    };
    const Case cases[] = {
        {"good.flac", Kind::flac16, 44100, 2, Damage::none},
        {"good.ogg", Kind::oggVorbis, 22050, 1, Damage::none},
        {"good-stereo.ogg", Kind::oggVorbis, 48000, 2, Damage::none},
        {"good.opus", Kind::oggOpus, 24000, 2, Damage::none},
        {"good.mp3", Kind::mp3, 22050, 1, Damage::none},
        {"good-stereo.mp3", Kind::mp3, 44100, 2, Damage::none},
        {"good-constant.mp3", Kind::mp3Constant, 32000, 2, Damage::none},
        // Without the header libsndfile's length is an estimate from the first frame's bit rate, a third of a
        // variable bit rate stream: every frame is read all the same, and the length is their count.
        {"no-frame-count.mp3", Kind::mp3Constant, 44100, 2, Damage::noFrameCount},
        {"no-frame-count-vbr.mp3", Kind::mp3, 44100, 2, Damage::noFrameCount},
        {"no-frame-count-vbr-mono.mp3", Kind::mp3, 22050, 1, Damage::noFrameCount},
        {"garbled.flac", Kind::flac16, 44100, 2, Damage::garbled},
        {"garbled.ogg", Kind::oggVorbis, 22050, 1, Damage::garbled},
        {"garbled.opus", Kind::oggOpus, 48000, 2, Damage::garbled},
        {"garbled.mp3", Kind::mp3, 22050, 1, Damage::garbled},
        {"cut.mp3", Kind::mp3, 44100, 2, Damage::cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For example, 44100 Hz gives 110250 + 1 = 110251 frames. The samples are interleaved, so
        // the vector holds frames × channels values.
        const std::size_t frames = static_cast<std::size_t>(c.rate) * 5 / 2 + 1; // 2.5 s and a frame
        const std::vector<float> samples = ondrel::test::toneOverNoise(c.rate, frames * c.channels);
        const auto path = dir.path() / c.name;
        ondrel::test::writeAudioFile(path, samples, c.channels, c.rate, c.kind);
        ondrel::test::damageAudioFile(path, c.damage);

        AVAudioFile file(path);
        AVAudioPCMBuffer buffer(file.processingFormat(), 4096);
        std::size_t total = 0;
        // Reads until an empty read. A thrown AVAudioError ends the case early, and must come from
        // a garbled or cut file, name its path and, except for FLAC, state how much of the
        // declared 2.50 s was decoded.
        try {
            do {
                file.read(buffer);
                total += buffer.frameLength();
            } while (buffer.frameLength() > 0);
        } catch (const AVAudioError& e) {
            EXPECT_NE(c.damage, Damage::none) << e.what();
            EXPECT_NE(c.damage, Damage::noFrameCount) << e.what();
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
            if (c.kind != Kind::flac16) { // the FLAC decoder names its own error
                EXPECT_NE(std::string(e.what()).find(" of the 2.50 s it declares"), std::string::npos) << e.what();
            }
            continue;
        }
        // Reaching the end without an error is allowed only for undamaged files and files without
        // a frame count.
        EXPECT_TRUE(c.damage == Damage::none || c.damage == Damage::noFrameCount) << total << " frames read";
        if (c.damage == Damage::none) {
            // An undamaged file yields exactly the written frame count, and its length agrees.
            EXPECT_EQ(total, frames);
            EXPECT_EQ(file.length(), static_cast<AVAudioFramePosition>(frames));
        }
        if (c.damage == Damage::noFrameCount) {
            // All but the cut frame (1,152 samples, 576 at MPEG 2), give or take the decoder's delay.
            EXPECT_NEAR(static_cast<double>(total), static_cast<double>(frames), 2 * 1152.0);
            EXPECT_EQ(file.length(), static_cast<AVAudioFramePosition>(total));
        }
    }
}

// An MP3 is read to the last frame its decoder finds: files joined end to end are read whole, and tags, padding
// or junk before the first frame change nothing. One with fewer frames than its Xing/Info header counts is cut
// short, wherever that header sits, and fails once its frames are read. The decoder prints nothing itself.
TEST(AVAudioFile, Mp3sJoinedEndToEndOrWithJunkBeforeTheFirstFrame) {
    foundation::ScopedTemporaryDirectory dir("avf-file");
    using Kind = ondrel::test::AudioFileKind;
    using Damage = ondrel::test::AudioDamage;
    // 150 'j' bytes, two other bytes, then 60 bytes of 0x7f, none of which forms an MP3 frame.
    const std::string junk = std::string(150, 'j') + "\xff\xfe" + std::string(60, '\x7f');
    struct Case {
        const char* name;
        Kind kind;
        int rate, channels;
        bool frameCount; // each part keeps its Xing/Info header
        std::string before; // bytes before the first part
        int parts;
        bool cut; // the whole cut in half
    };
    const Case cases[] = {
        {"two-vbr.mp3", Kind::mp3, 44100, 2, true, "", 2, false},
        {"three-cbr.mp3", Kind::mp3Constant, 32000, 2, true, "", 3, false},
        {"two-vbr-mpeg2-mono.mp3", Kind::mp3, 22050, 1, true, "", 2, false},
        {"two-cbr-no-frame-count.mp3", Kind::mp3Constant, 44100, 2, false, "", 2, false},
        {"three-vbr-no-frame-count.mp3", Kind::mp3, 44100, 1, false, "", 3, false},
        {"tag-and-two-vbr.mp3", Kind::mp3, 44100, 2, true, ondrel::test::id3Tag(100), 2, false},
        {"padded.mp3", Kind::mp3, 44100, 2, true, ondrel::test::id3Tag(100) + std::string(512, '\0'), 1, false},
        {"two-tags.mp3", Kind::mp3Constant, 44100, 2, true, ondrel::test::id3Tag(100) + ondrel::test::id3Tag(40), 1,
         false},
        {"junk.mp3", Kind::mp3, 22050, 1, true, junk, 1, false},
        {"cut.mp3", Kind::mp3, 44100, 2, true, "", 1, true},
        {"padded-cut.mp3", Kind::mp3, 44100, 2, true, ondrel::test::id3Tag(100) + std::string(512, '\0'), 1, true},
        {"two-tags-cut.mp3", Kind::mp3Constant, 44100, 2, true,
         ondrel::test::id3Tag(100) + ondrel::test::id3Tag(40), 1, true},
        {"junk-cut.mp3", Kind::mp3, 22050, 1, true, junk, 1, true},
        {"junk-cut-vbr-stereo.mp3", Kind::mp3, 48000, 2, true, std::string(700, '\0'), 1, true},
        // Without a count nothing says how long it should be: read as far as it decodes.
        {"padded-cut-no-frame-count.mp3", Kind::mp3Constant, 44100, 2, false,
         ondrel::test::id3Tag(100) + std::string(512, '\0'), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto part = dir.path() / (std::string("part-") + c.name);
        // For example, 1.5 s at 44100 Hz is 66150 frames.
        const std::size_t frames = static_cast<std::size_t>(c.rate) * 3 / 2; // 1.5 s
        ondrel::test::writeAudioFile(part, ondrel::test::toneOverNoise(c.rate, frames * c.channels), c.channels,
                                     c.rate, c.kind);
        // The count header is removed from the single part before it is repeated, so every joined
        // copy lacks it.
        if (!c.frameCount) ondrel::test::damageAudioFile(part, Damage::noFrameCount);
        // Adds every frame read to total and returns the file's length after the last read.
        const auto readAll = [](const std::filesystem::path& path, std::size_t& total) {
            AVAudioFile file(path);
            AVAudioPCMBuffer buffer(file.processingFormat(), 4096);
            do {
                file.read(buffer);
                total += buffer.frameLength();
            } while (buffer.frameLength() > 0);
            return file.length();
        };
        std::size_t partFrames = 0;
        readAll(part, partFrames);
        // A part that keeps its header must decode to exactly the written frames.
        if (c.frameCount) {
            ASSERT_EQ(partFrames, frames);
        }
        std::string whole = c.before;
        for (int i = 0; i < c.parts; ++i) whole += ondrel::test::fileBytes(part);
        // Only the parts are halved and the prefix is kept whole. For example, a 700-byte prefix
        // and 20000 bytes of parts become 700 + 10000 bytes.
        if (c.cut) whole.resize(c.before.size() + (whole.size() - c.before.size()) / 2);
        const auto path = dir.path() / c.name;
        ondrel::test::writeFixtureFile(path, whole);

        // stderr is captured so that any text the decoder prints makes the test fail.
        testing::internal::CaptureStderr();
        std::size_t total = 0;
        AVAudioFramePosition length = -1;
        std::string error;
        try {
            length = readAll(path, total);
        } catch (const AVAudioError& e) {
            error = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // A cut file that declares a count must throw once its frames are read. The message gives
        // the path, "decoded 0." and the declared 1.50 s, and total is about half the frames,
        // within frames/5.
        if (c.cut && c.frameCount) {
            EXPECT_NE(error.find(path.string() + ": decoded 0."), std::string::npos) << error;
            EXPECT_NE(error.find(" of the 1.50 s it declares"), std::string::npos) << error;
            EXPECT_NEAR(static_cast<double>(total), frames / 2.0, frames / 5.0); // its frames were read first
            continue;
        }
        // All other cases must read without error, and the reported length must equal the frames
        // actually read.
        ASSERT_EQ(error, "");
        EXPECT_EQ(length, static_cast<AVAudioFramePosition>(total));
        if (c.cut) {
            EXPECT_NEAR(static_cast<double>(total), partFrames / 2.0, partFrames / 5.0);
            continue;
        }
        // Every part whole; from the second on, each adds its header frame and the encoder's delay and padding
        // that the first part's count leaves out (under 3,456 samples of near silence).
        EXPECT_GE(static_cast<double>(total), static_cast<double>(c.parts * partFrames));
        EXPECT_LE(static_cast<double>(total), static_cast<double>(c.parts * partFrames) + (c.parts - 1) * 3456.0);
    }
}

TEST(AVAudioFile, OpenAndBufferErrors) {
    foundation::ScopedTemporaryDirectory dir("avf-file");
    // Opening fails with AVAudioError both for a missing file and for a file that is not audio.
    EXPECT_THROW(AVAudioFile(dir.path() / "missing.wav"), AVAudioError);
    std::ofstream(dir.path() / "junk.wav") << "definitely not audio";
    EXPECT_THROW(AVAudioFile(dir.path() / "junk.wav"), AVAudioError);

    ondrel::test::writeAudioFile(dir.path() / "m.wav", std::vector<float>(10, 0.0f), 1, 8000,
                                 ondrel::test::AudioFileKind::wav16);
    AVAudioFile file(dir.path() / "m.wav");
    // Reading an 8 kHz file into a 16 kHz buffer throws.
    AVAudioPCMBuffer wrong(AVAudioFormat(16000, 1), 10);
    EXPECT_THROW(file.read(wrong), AVAudioError);
}

TEST(CMSampleBuffer, CopiesPCMDataAndReportsBadRequests) {
    // Four interleaved stereo Int16 frames: (1,2), (3,4), (5,6), (7,8).
    AVAudioPCMBuffer source(AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000, 2, true), 4);
    const std::int16_t raw[] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(source.int16ChannelData()[0], raw, sizeof raw);
    source.setFrameLength(4);
    const CMSampleBuffer sample = CMSampleBuffer::fromPCMBuffer(source);
    ASSERT_NE(sample.formatDescription(), nullptr);
    // numSamples counts frames, not individual values.
    EXPECT_EQ(sample.numSamples(), 4);

    AVAudioPCMBuffer into(source.format(), 4);
    // Copying 2 frames from frame 1 places 3, 4, 5, 6 at the start of the interleaved destination.
    EXPECT_EQ(sample.copyPCMData(1, 2, into), noErr);
    EXPECT_EQ(into.int16ChannelData()[0][0], 3);
    EXPECT_EQ(into.int16ChannelData()[0][3], 6);
    // Frames 3 and 4 would run past the fourth frame, so the index is out of range.
    EXPECT_EQ(sample.copyPCMData(3, 2, into), kCMSampleBufferError_SampleIndexOutOfRange);
    AVAudioPCMBuffer otherFormat(AVAudioFormat(16000, 2), 4);
    // A planar float destination differs from the sample's Int16 format.
    EXPECT_EQ(sample.copyPCMData(0, 4, otherFormat), kCMSampleBufferError_InvalidMediaFormat);

    // Four declared frames at 4 bytes each need 16 bytes, but only 6 are supplied.
    const CMSampleBuffer truncated(std::make_shared<CMAudioFormatDescription>(source.format().streamDescription()), 4,
                                   std::vector<std::uint8_t>(6));
    EXPECT_EQ(truncated.copyPCMData(0, 4, into), kCMSampleBufferError_ArrayTooSmall);
}

} // namespace
