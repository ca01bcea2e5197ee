// Core Media audio sample buffers as converter input: a format description (a stream description of
// linear PCM) and the bytes of numSamples frames. Non-interleaved data holds one channel after the
// other, each numSamples frames long. A sample buffer is an immutable value.
#pragma once

#include "Platform/AVFAudio/AVAudioFormat.hpp"
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace avf {

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kCMSampleBufferError_SampleIndexOutOfRange = -12734;
inline constexpr OSStatus kCMSampleBufferError_ArrayTooSmall = -12737;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;

class CMAudioFormatDescription {
public:
    explicit CMAudioFormatDescription(const AudioStreamBasicDescription& description) : description_(description) {}
    const AudioStreamBasicDescription* streamBasicDescription() const { return &description_; }

private:
    AudioStreamBasicDescription description_;
};

class CMSampleBuffer {
public:
    // The data is taken as given; copyPCMData() checks it against the description.
    CMSampleBuffer(std::shared_ptr<const CMAudioFormatDescription> formatDescription, std::int64_t numSamples,
                   std::vector<std::uint8_t> data);
    // The frameLength frames of a PCM buffer, with its format as the description.
    static CMSampleBuffer fromPCMBuffer(const AVAudioPCMBuffer& buffer);

    // Null when the sample buffer carries no format description.
    const CMAudioFormatDescription* formatDescription() const { return formatDescription_.get(); }
    std::int64_t numSamples() const { return numSamples_; }
    const std::vector<std::uint8_t>& data() const { return data_; }

    // Copies frames [frameOffset, frameOffset + numFrames) into the start of `into`, whose format must
    // have the description's layout (CMSampleBufferCopyPCMDataIntoAudioBufferList). Returns noErr or the
    // failure's status; on failure nothing is copied.
    OSStatus copyPCMData(std::int32_t frameOffset, std::int32_t numFrames, AVAudioPCMBuffer& into) const;

private:
    std::shared_ptr<const CMAudioFormatDescription> formatDescription_;
    std::int64_t numSamples_;
    std::vector<std::uint8_t> data_;
};

} // namespace avf
