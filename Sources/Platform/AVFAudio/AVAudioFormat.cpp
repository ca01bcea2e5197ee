/*
 * Builds and checks format values and converts them to and from Core Audio stream descriptions.
 * Both make() overloads end in the first one, which holds the validity rules, and the throwing
 * constructors are built on it. For every format except otherFormat, make(streamDescription())
 * gives back an equal format, so two formats can be compared through their descriptions.
 */
#include "Platform/AVFAudio/AVAudioFormat.hpp"

#include <cmath>
#include <sstream>

namespace avf {

// The switch covers every enumerator; the trailing return 0 handles an integer cast to the enum
// that names none.
std::uint32_t bytesPerSample(AVAudioCommonFormat format) {
    switch (format) {
    case AVAudioCommonFormat::pcmFormatFloat32: return 4;
    case AVAudioCommonFormat::pcmFormatFloat64: return 8;
    case AVAudioCommonFormat::pcmFormatInt16: return 2;
    case AVAudioCommonFormat::pcmFormatInt32: return 4;
    case AVAudioCommonFormat::otherFormat: return 0;
    }
    return 0;
}

std::optional<AVAudioFormat> AVAudioFormat::make(AVAudioCommonFormat commonFormat, double sampleRate,
                                                 AVAudioChannelCount channels, bool interleaved) {
    // NaN and infinite rates fail isfinite; a channel count of 0 or 65 is refused. There is no
    // upper limit on the rate here.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels < 1 || channels > kMaxChannelCount) return std::nullopt;
    AVAudioFormat format;
    format.commonFormat_ = commonFormat;
    format.sampleRate_ = sampleRate;
    format.channelCount_ = channels;
    // One channel has nothing to interleave; the flag is normalised so that equal layouts compare equal.
    format.interleaved_ = channels > 1 && interleaved;
    return format;
}

// The private default constructor first sets the members, then the assignment below overwrites
// them with the checked value, so an object never holds a refused format.
AVAudioFormat::AVAudioFormat(AVAudioCommonFormat commonFormat, double sampleRate, AVAudioChannelCount channels,
                             bool interleaved) {
    auto made = make(commonFormat, sampleRate, channels, interleaved);
    if (!made) throw std::invalid_argument("unsupported audio format: " + std::to_string(channels) + " ch, " +
                                           std::to_string(sampleRate) + " Hz");
    *this = *made;
}

AVAudioFormat::AVAudioFormat(double sampleRate, AVAudioChannelCount channels)
    : AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, sampleRate, channels, false) {}

// Accepts only what streamDescription() could have produced for a common format; the packed flag
// itself is not checked.
std::optional<AVAudioFormat> AVAudioFormat::make(const AudioStreamBasicDescription& d) {
    if (d.mFormatID != kAudioFormatLinearPCM || d.mFramesPerPacket != 1 || d.mChannelsPerFrame == 0) return std::nullopt;
    // Samples are used in native byte order, so big-endian layouts are refused.
    if ((d.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) return std::nullopt;
    const bool isFloat = (d.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    const bool isSigned = (d.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
    AVAudioCommonFormat common = AVAudioCommonFormat::otherFormat;
    // Only these four type and bit combinations map to a common format; 24-bit or unsigned
    // integers stay otherFormat and are refused below.
    if (isFloat && d.mBitsPerChannel == 32) common = AVAudioCommonFormat::pcmFormatFloat32;
    else if (isFloat && d.mBitsPerChannel == 64) common = AVAudioCommonFormat::pcmFormatFloat64;
    else if (!isFloat && isSigned && d.mBitsPerChannel == 16) common = AVAudioCommonFormat::pcmFormatInt16;
    else if (!isFloat && isSigned && d.mBitsPerChannel == 32) common = AVAudioCommonFormat::pcmFormatInt32;
    if (common == AVAudioCommonFormat::otherFormat) return std::nullopt;
    const bool interleaved = (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
    const std::uint32_t sampleBytes = bytesPerSample(common);
    // Stereo Int16 needs 4 bytes per frame when interleaved and 2 when not; any padded size is
    // refused on the next line.
    const std::uint32_t frameBytes = interleaved ? sampleBytes * d.mChannelsPerFrame : sampleBytes;
    if (d.mBytesPerFrame != frameBytes || d.mBytesPerPacket != frameBytes) return std::nullopt;
    // The rate and channel count still pass through the first make(), so a rate of 0 or 65
    // channels fails here.
    return make(common, d.mSampleRate, d.mChannelsPerFrame, interleaved);
}

bool AVAudioFormat::isStandard() const {
    return commonFormat_ == AVAudioCommonFormat::pcmFormatFloat32 && !interleaved_;
}

// Stereo Float32 gives 8 interleaved and 4 non-interleaved; otherFormat gives 0.
std::uint32_t AVAudioFormat::bytesPerFrame() const {
    return bytesPerSample(commonFormat_) * (interleaved_ ? channelCount_ : 1);
}

AudioStreamBasicDescription AVAudioFormat::streamDescription() const {
    AudioStreamBasicDescription d;
    d.mSampleRate = sampleRate_;
    d.mFormatID = kAudioFormatLinearPCM;
    switch (commonFormat_) {
    case AVAudioCommonFormat::pcmFormatFloat32:
    case AVAudioCommonFormat::pcmFormatFloat64: d.mFormatFlags = kAudioFormatFlagIsFloat; break;
    case AVAudioCommonFormat::pcmFormatInt16:
    case AVAudioCommonFormat::pcmFormatInt32: d.mFormatFlags = kAudioFormatFlagIsSignedInteger; break;
    // otherFormat gets no type flag and 0 bits per channel, so make(description) refuses what this
    // returns for it.
    case AVAudioCommonFormat::otherFormat: break;
    }
    d.mFormatFlags |= kAudioFormatFlagIsPacked;
    if (!interleaved_) d.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = bytesPerFrame();
    d.mBytesPerPacket = d.mBytesPerFrame;
    d.mChannelsPerFrame = channelCount_;
    d.mBitsPerChannel = bytesPerSample(commonFormat_) * 8;
    return d;
}

std::string AVAudioFormat::description() const {
    // Indexed by the enum's integer value, so the order must stay the same as the enumerators 0 to
    // 4.
    static constexpr const char* names[] = {"Other", "Float32", "Float64", "Int16", "Int32"};
    std::ostringstream out;
    out << channelCount_ << " ch, " << sampleRate_ << " Hz, " << names[static_cast<int>(commonFormat_)] << ", "
        << (interleaved_ ? "interleaved" : "deinterleaved");
    return out.str();
}

} // namespace avf
