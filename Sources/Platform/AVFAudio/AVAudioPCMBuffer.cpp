/*
 * Holds every channel buffer in one byte vector that allocate() splits into 64-byte-aligned parts,
 * then builds typed pointer views for the format's own sample type. Copies allocate new storage
 * and copy bytes into it. Copy assignment copies first and then moves, so a failed allocation
 * leaves the target unchanged.
 */
#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace avf {

namespace {
// Each channel buffer starts on a 64-byte boundary so vector loops over it run aligned.
constexpr std::size_t kAlignment = 64;
// 100 rounds to 128, 128 stays 128 and 0 stays 0.
std::size_t roundUp(std::size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }
} // namespace

AVAudioPCMBuffer::AVAudioPCMBuffer(const AVAudioFormat& format, AVAudioFrameCount frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    // otherFormat has 0 bytes per frame and no typed view, so it is refused before any storage is
    // allocated.
    if (format.commonFormat() == AVAudioCommonFormat::otherFormat)
        throw std::invalid_argument("a PCM buffer needs a linear PCM format, not " + format.description());
    allocate();
}

// The format is checked here and not caught, because std::invalid_argument is not among the
// exceptions caught below.
std::unique_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::make(const AVAudioFormat& format, AVAudioFrameCount frameCapacity) {
    if (format.commonFormat() == AVAudioCommonFormat::otherFormat) return nullptr;
    try {
        return std::make_unique<AVAudioPCMBuffer>(format, frameCapacity);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

void AVAudioPCMBuffer::allocate() {
    const std::uint32_t count = format_.isInterleaved() ? 1 : format_.channelCount();
    // Each buffer is rounded up so the next one also starts aligned: 100 Float32 frames are 400
    // bytes and become 448.
    const std::size_t bytesPerBuffer = roundUp(static_cast<std::size_t>(frameCapacity_) * format_.bytesPerFrame());
    // The extra kAlignment bytes leave room to move the start onto a boundary; zero fill means
    // unused frames read as silence.
    storage_.assign(bytesPerBuffer * count + kAlignment, 0);
    auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
    // With an address 10 past a boundary this skips 54; the outer modulo makes an aligned address
    // skip 0, not 64.
    const std::size_t skip = (kAlignment - base % kAlignment) % kAlignment;
    channels_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) channels_[i] = storage_.data() + skip + i * bytesPerBuffer;
    // Only the format's own type is filled; Float64 fills none, so every typed accessor returns
    // null and only bufferData() reaches its samples.
    floatChannels_.clear();
    int16Channels_.clear();
    int32Channels_.clear();
    for (std::uint8_t* p : channels_) {
        switch (format_.commonFormat()) {
        case AVAudioCommonFormat::pcmFormatFloat32: floatChannels_.push_back(reinterpret_cast<float*>(p)); break;
        case AVAudioCommonFormat::pcmFormatInt16: int16Channels_.push_back(reinterpret_cast<std::int16_t*>(p)); break;
        case AVAudioCommonFormat::pcmFormatInt32: int32Channels_.push_back(reinterpret_cast<std::int32_t*>(p)); break;
        default: break;
        }
    }
}

// Storage is allocated again and not copied, because the skip depends on the new address; the
// whole capacity is copied, not just frameLength.
AVAudioPCMBuffer::AVAudioPCMBuffer(const AVAudioPCMBuffer& other)
    : format_(other.format_), frameCapacity_(other.frameCapacity_), frameLength_(other.frameLength_) {
    allocate();
    const std::size_t bytes = static_cast<std::size_t>(frameCapacity_) * format_.bytesPerFrame();
    for (std::size_t i = 0; i < channels_.size(); ++i) std::memcpy(channels_[i], other.channels_[i], bytes);
}

// Moving storage_ hands over its heap block, so the pointers moved along in channels_ still point
// into it.
AVAudioPCMBuffer& AVAudioPCMBuffer::operator=(const AVAudioPCMBuffer& other) {
    if (this != &other) {
        AVAudioPCMBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void AVAudioPCMBuffer::setFrameLength(AVAudioFrameCount frames) {
    if (frames > frameCapacity_)
        throw std::out_of_range("frame length " + std::to_string(frames) + " exceeds the capacity of " +
                                std::to_string(frameCapacity_) + " frames");
    frameLength_ = frames;
}

float* const* AVAudioPCMBuffer::floatChannelData() { return floatChannels_.empty() ? nullptr : floatChannels_.data(); }
const float* const* AVAudioPCMBuffer::floatChannelData() const {
    return floatChannels_.empty() ? nullptr : floatChannels_.data();
}
std::int16_t* const* AVAudioPCMBuffer::int16ChannelData() {
    return int16Channels_.empty() ? nullptr : int16Channels_.data();
}
const std::int16_t* const* AVAudioPCMBuffer::int16ChannelData() const {
    return int16Channels_.empty() ? nullptr : int16Channels_.data();
}
std::int32_t* const* AVAudioPCMBuffer::int32ChannelData() {
    return int32Channels_.empty() ? nullptr : int32Channels_.data();
}
const std::int32_t* const* AVAudioPCMBuffer::int32ChannelData() const {
    return int32Channels_.empty() ? nullptr : int32Channels_.data();
}

} // namespace avf
