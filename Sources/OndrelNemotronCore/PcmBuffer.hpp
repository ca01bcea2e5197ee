// The PCM buffer the engine hands to its recognizer: the platform audio layer's buffer, built by
// `audioBuffer(from:)` as 32-bit float samples, 16 kHz, one channel, not interleaved.
#pragma once

#include "Platform/AVFAudio/AVAudioPCMBuffer.hpp"

#include <span>

namespace ondrel_nemotron {

using PcmBuffer = avf::AVAudioPCMBuffer;

inline constexpr double engineSampleRate = 16000.0;

// The valid samples of channel 0 of a float buffer (empty for any other kind of buffer).
inline std::span<const float> pcmSamples(const PcmBuffer& buffer) {
    const float* const* channels = buffer.floatChannelData();
    if (channels == nullptr || buffer.bufferCount() == 0 || channels[0] == nullptr) return {};
    return {channels[0], buffer.frameLength()};
}

} // namespace ondrel_nemotron
