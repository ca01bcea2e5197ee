/*
 * Packs a PCM buffer into one contiguous byte block, with channel buffers back to back and each
 * frameLength frames long, plus a shared description of its format. copyPCMData() reads from the
 * block using the same offsets.
 */
#include "Platform/AVFAudio/CMSampleBuffer.hpp"

#include <cstring>

namespace avf {

// A negative sample count is stored as 0.
CMSampleBuffer::CMSampleBuffer(std::shared_ptr<const CMAudioFormatDescription> formatDescription,
                               std::int64_t numSamples, std::vector<std::uint8_t> data)
    : formatDescription_(std::move(formatDescription)), numSamples_(numSamples < 0 ? 0 : numSamples),
      data_(std::move(data)) {}

CMSampleBuffer CMSampleBuffer::fromPCMBuffer(const AVAudioPCMBuffer& buffer) {
    const AVAudioFormat& format = buffer.format();
    // Only frameLength frames are packed: 10 stereo non-interleaved Float32 frames give 40 bytes
    // per buffer, 80 in total, with channel 1 at offset 40.
    const std::size_t bytes = static_cast<std::size_t>(buffer.frameLength()) * format.bytesPerFrame();
    std::vector<std::uint8_t> data(bytes * buffer.bufferCount());
    for (std::uint32_t i = 0; i < buffer.bufferCount(); ++i)
        if (bytes > 0) std::memcpy(data.data() + i * bytes, buffer.bufferData(i), bytes);
    return CMSampleBuffer(std::make_shared<CMAudioFormatDescription>(format.streamDescription()), buffer.frameLength(),
                          std::move(data));
}

OSStatus CMSampleBuffer::copyPCMData(std::int32_t frameOffset, std::int32_t numFrames, AVAudioPCMBuffer& into) const {
    if (!formatDescription_) return kCMSampleBufferError_InvalidMediaFormat;
    // Formats are compared through their stream descriptions, so the target must match in sample
    // type, rate, channel count and interleaving.
    const auto format = AVAudioFormat::make(*formatDescription_->streamBasicDescription());
    if (!format || format->streamDescription() != into.format().streamDescription())
        return kCMSampleBufferError_InvalidMediaFormat;
    // The sum is widened to 64 bits so that it cannot overflow; with 10 samples, offset 8 plus 3
    // frames is 11 and is refused.
    if (frameOffset < 0 || numFrames < 0 || frameOffset + static_cast<std::int64_t>(numFrames) > numSamples_)
        return kCMSampleBufferError_SampleIndexOutOfRange;
    if (static_cast<std::uint32_t>(numFrames) > into.frameCapacity()) return kCMSampleBufferError_ArrayTooSmall;
    const std::size_t frameBytes = format->bytesPerFrame();
    const std::size_t bufferBytes = static_cast<std::size_t>(numSamples_) * frameBytes;
    const std::uint32_t buffers = format->isInterleaved() ? 1 : format->channelCount();
    // A block shorter than the declared sample count needs is refused before anything is copied.
    if (data_.size() < bufferBytes * buffers) return kCMSampleBufferError_ArrayTooSmall;
    // Frames are written to the start of each target buffer; the target's frameLength is left for
    // the caller to set.
    for (std::uint32_t i = 0; i < buffers; ++i)
        if (numFrames > 0)
            std::memcpy(into.bufferData(i), data_.data() + i * bufferBytes + frameOffset * frameBytes,
                        static_cast<std::size_t>(numFrames) * frameBytes);
    return noErr;
}

} // namespace avf
