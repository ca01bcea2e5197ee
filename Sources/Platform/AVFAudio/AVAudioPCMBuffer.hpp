// A buffer of linear PCM audio in one format: frameCapacity frames of storage, of which the first
// frameLength hold audio. Non-interleaved formats have one buffer per channel, interleaved ones a
// single buffer (stride() samples per frame). Copies are deep. Not safe for concurrent writes.
#pragma once

#include "Platform/AVFAudio/AVAudioFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace avf {

class AVAudioPCMBuffer {
public:
    // Throws std::invalid_argument for otherFormat and std::bad_alloc when the storage cannot be had.
    AVAudioPCMBuffer(const AVAudioFormat& format, AVAudioFrameCount frameCapacity);
    // No buffer (instead of an exception) when the format has no PCM samples or storage cannot be had.
    static std::unique_ptr<AVAudioPCMBuffer> make(const AVAudioFormat& format, AVAudioFrameCount frameCapacity);

    AVAudioPCMBuffer(const AVAudioPCMBuffer& other);
    AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer& other);
    AVAudioPCMBuffer(AVAudioPCMBuffer&&) noexcept = default;
    AVAudioPCMBuffer& operator=(AVAudioPCMBuffer&&) noexcept = default;

    const AVAudioFormat& format() const { return format_; }
    AVAudioFrameCount frameCapacity() const { return frameCapacity_; }
    AVAudioFrameCount frameLength() const { return frameLength_; }
    // Throws std::out_of_range beyond frameCapacity.
    void setFrameLength(AVAudioFrameCount frames);
    // Samples between one frame and the next within a channel buffer.
    std::uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }
    // channelCount() for non-interleaved formats, 1 for interleaved ones.
    std::uint32_t bufferCount() const { return static_cast<std::uint32_t>(channels_.size()); }

    // One pointer per channel buffer, or null when the samples are not of that type.
    float* const* floatChannelData();
    const float* const* floatChannelData() const;
    std::int16_t* const* int16ChannelData();
    const std::int16_t* const* int16ChannelData() const;
    std::int32_t* const* int32ChannelData();
    const std::int32_t* const* int32ChannelData() const;
    // Raw bytes of channel buffer i (frameCapacity * format().bytesPerFrame() bytes), whatever the type.
    std::uint8_t* bufferData(std::uint32_t i) { return channels_.at(i); }
    const std::uint8_t* bufferData(std::uint32_t i) const { return channels_.at(i); }

private:
    void allocate();

    AVAudioFormat format_;
    AVAudioFrameCount frameCapacity_;
    AVAudioFrameCount frameLength_ = 0;
    std::vector<std::uint8_t> storage_;
    std::vector<std::uint8_t*> channels_;
    // Typed views of channels_, filled for the format's own sample type only.
    std::vector<float*> floatChannels_;
    std::vector<std::int16_t*> int16Channels_;
    std::vector<std::int32_t*> int32Channels_;
};

} // namespace avf
