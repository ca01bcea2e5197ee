/*
 * Turns an audio payload's raw bytes into a one-channel float PCM buffer at the engine's sample
 * rate, and scans the payload for samples the recognizer cannot use. Both read the bytes in host
 * order.
 */
#include "OndrelNemotronCore/AudioPayload.hpp"

#include "OndrelNemotronCore/EngineError.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace ondrel_nemotron {

// Both memcpy calls move wire bytes straight into floats, which matches the little-endian wire
// format only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "payload floats are copied in host order");

std::unique_ptr<PcmBuffer> audioBuffer(std::span<const std::uint8_t> payload) {
    if (payload.size() % 4 != 0) throw EngineError::payloadNotAligned();
    const auto format = avf::AVAudioFormat::make(avf::AVAudioCommonFormat::pcmFormatFloat32, engineSampleRate, 1, false);
    if (!format) throw EngineError::bufferAllocationFailed();
    const std::size_t frames = payload.size() / 4;
    // A frame count that does not fit AVAudioFrameCount cannot size the buffer, so it is reported
    // as an allocation failure.
    if (frames > std::numeric_limits<avf::AVAudioFrameCount>::max()) throw EngineError::bufferAllocationFailed();
    auto buffer = avf::AVAudioPCMBuffer::make(*format, static_cast<avf::AVAudioFrameCount>(frames));
    if (!buffer) throw EngineError::bufferAllocationFailed();
    float* const* channels = buffer->floatChannelData();
    if (channels == nullptr || buffer->bufferCount() == 0 || channels[0] == nullptr)
        throw EngineError::bufferAllocationFailed();
    // Capacity alone leaves the buffer empty; for example, 35,840 bytes give 8,960 valid frames.
    buffer->setFrameLength(static_cast<avf::AVAudioFrameCount>(frames));
    if (!payload.empty()) std::memcpy(channels[0], payload.data(), payload.size());
    return buffer;
}

SampleFault firstSampleFault(std::span<const std::uint8_t> payload) {
    // Trailing bytes short of a full sample are never read. The scan stops at the first faulty
    // sample.
    for (std::size_t at = 0; at + 4 <= payload.size(); at += 4) {
        float sample;
        std::memcpy(&sample, payload.data() + at, 4);
        // Finiteness is checked first because fabs(NaN) > 1000 is false, so NaN would pass the
        // magnitude test.
        if (!std::isfinite(sample)) return SampleFault::notFinite;
        if (std::fabs(sample) > maxSampleMagnitude) return SampleFault::tooLarge;
    }
    return SampleFault::none;
}

} // namespace ondrel_nemotron
