// Audio formats of the AVFAudio layer: linear PCM as a common sample format, a sample rate, a channel
// count and an interleaving flag, convertible to and from a Core Audio stream description.
// A format is an immutable value.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace avf {

using AVAudioFrameCount = std::uint32_t;
using AVAudioPacketCount = std::uint32_t;
using AVAudioFramePosition = std::int64_t;
using AVAudioChannelCount = std::uint32_t;
using OSStatus = std::int32_t;

enum class AVAudioCommonFormat {
    otherFormat = 0,
    pcmFormatFloat32 = 1,
    pcmFormatFloat64 = 2,
    pcmFormatInt16 = 3,
    pcmFormatInt32 = 4,
};

// Bytes of one sample of a common format; 0 for otherFormat.
std::uint32_t bytesPerSample(AVAudioCommonFormat format);

// The 40-byte Core Audio stream description.
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
    std::uint32_t mReserved = 0;
    bool operator==(const AudioStreamBasicDescription&) const = default;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D; // 'lpcm'
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// The most channels a format may have.
inline constexpr AVAudioChannelCount kMaxChannelCount = 64;

class AVAudioFormat {
public:
    // Throws std::invalid_argument for a format make() refuses.
    AVAudioFormat(AVAudioCommonFormat commonFormat, double sampleRate, AVAudioChannelCount channels, bool interleaved);
    // Float32, not interleaved (AVAudioFormat(standardFormatWithSampleRate:channels:)).
    AVAudioFormat(double sampleRate, AVAudioChannelCount channels);

    // No format unless the sample rate is finite and positive and the channel count is 1 to
    // kMaxChannelCount. otherFormat describes a file's encoded samples; no buffer holds it.
    static std::optional<AVAudioFormat> make(AVAudioCommonFormat commonFormat, double sampleRate,
                                             AVAudioChannelCount channels, bool interleaved);
    // Linear PCM descriptions with packed native-endian samples of a common format only.
    static std::optional<AVAudioFormat> make(const AudioStreamBasicDescription& description);

    AVAudioCommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    AVAudioChannelCount channelCount() const { return channelCount_; }
    bool isInterleaved() const { return interleaved_; }
    // Float32 and not interleaved.
    bool isStandard() const;
    // Bytes of one frame in one channel buffer (all channels when interleaved).
    std::uint32_t bytesPerFrame() const;
    AudioStreamBasicDescription streamDescription() const;
    // For messages: "2 ch, 44100 Hz, Float32, interleaved".
    std::string description() const;

    bool operator==(const AVAudioFormat&) const = default;

private:
    AVAudioFormat() = default;
    AVAudioCommonFormat commonFormat_ = AVAudioCommonFormat::pcmFormatFloat32;
    double sampleRate_ = 0;
    AVAudioChannelCount channelCount_ = 0;
    bool interleaved_ = false;
};

// Errors of the AVFAudio layer (files, converter), with a code in the style of an OSStatus.
class AVAudioError : public std::runtime_error {
public:
    AVAudioError(OSStatus code, const std::string& message) : std::runtime_error(message), code_(code) {}
    OSStatus code() const { return code_; }

private:
    OSStatus code_;
};

} // namespace avf
