// The PCM buffer the engine hands to its recognizer: 32-bit float samples, 16 kHz, one channel, not
// interleaved, with a frame capacity and a frame length (both 32-bit frame counts).
// This is the engine's own small buffer until the platform audio layer's AVAudioPCMBuffer is in the
// build; only AudioPayload.cpp creates buffers and only `pcmSamples` reads them, so the switch is local.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace ondrel_nemotron {

class PcmBuffer {
public:
    static constexpr double sampleRate = 16000.0;

    // A buffer with room for `frameCapacity` frames and a frame length of 0; none when the storage
    // cannot be allocated.
    static std::unique_ptr<PcmBuffer> make(std::uint32_t frameCapacity);

    std::uint32_t frameCapacity() const { return capacity_; }
    std::uint32_t frameLength() const { return length_; }
    void setFrameLength(std::uint32_t frames) { length_ = frames <= capacity_ ? frames : capacity_; }
    float* floatChannelData() { return samples_.get(); }
    const float* floatChannelData() const { return samples_.get(); }

private:
    explicit PcmBuffer(std::uint32_t capacity);
    std::uint32_t capacity_ = 0;
    std::uint32_t length_ = 0;
    std::unique_ptr<float[]> samples_;
};

// The buffer's valid samples (its frame length).
inline std::span<const float> pcmSamples(const PcmBuffer& buffer) {
    return {buffer.floatChannelData(), buffer.frameLength()};
}

} // namespace ondrel_nemotron
